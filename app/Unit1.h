// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Unit1 is the main window, TMainForm, named as the form designer named it: the layout of every
// control, the program's state (the sessions; the engine
// with its device, timer and recording; the board view with its geometry and editing state),
// construction and teardown in order, and the routing of the tick's column message.

#include <QIcon>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>

#include "engine/sync_driver.h"
#include "engine/tick_engine.h"
#include "platform/qt/accessibility.h"
#include "platform/qt/application.h"
#include "platform/qt/canvas.h"
#include "platform/qt/controls.h"
#include "platform/qt/dialogs.h"
#include "platform/timer/timed_delivery.h"
#include "view/board_view.h"

class TFile;

class TMainForm : public QWidget, public IColumnSink, public ISyncView {
 public:
  // Builds the layout, brings the state up, opens the output and starts the timer, last; then,
  // when `leader` is given, the follower that reads a leader from it. The column messages are
  // timed on `clock`. Window thread.
  TMainForm(IMidiOutApi& midi, ITimerApi& timer, IDeliveryClock& clock = MonotonicDeliveryClock(),
            ILeaderInput* leader = nullptr, QWidget* parent = nullptr);
  // Tears down in the one order the program keeps (stated at the definition). Window thread.
  ~TMainForm() override;
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // The layout; the window owns every control. The numbered names are the form designer's.
  TImageList ImageList1;  // the seven 16 × 16 toolbar images
  TToolBar* ToolBar1;
  TToolButton* ToolButton1;  // New
  TToolButton* ToolButton2;  // Open
  TToolButton* ToolButton3;  // Save
  TToolSeparator* ToolButton4;
  TToolButton* ToolButtonRecording;  // Record, then Stop while recording
  TToolSeparator* ToolButton10;
  TToolButton* ToolButton5;  // Tools, always disabled
  TToolSeparator* ToolButton6;
  TToolButton* ToolButton7;  // Exit
  TImage* Image1;            // the board, 320 × 320 pixels
  TPanel* Panel1;            // the colour swatches
  // The eight colour swatches: StaticTextN selects colour (instrument) N.
  TStaticText* StaticText1;
  TStaticText* StaticText2;
  TStaticText* StaticText3;
  TStaticText* StaticText4;
  TStaticText* StaticText5;
  TStaticText* StaticText6;
  TStaticText* StaticText7;
  TStaticText* StaticText8;
  TTrackBar* TrackBar;  // speed, -100 (fast) .. 100 (slow)
  TPanel* Panel2;       // the session thumbnails
  // The eight session thumbnails: ImageSN shows session N − 1 (its Tag); a click selects it.
  TImage* ImageS1;
  TImage* ImageS2;
  TImage* ImageS3;
  TImage* ImageS4;
  TImage* ImageS5;
  TImage* ImageS6;
  TImage* ImageS7;
  TImage* ImageS8;
  TStatusBar* StatusBar1;
  // Tells a screen reader what each of the user's changes did; owned by the window.
  TAnnouncer* Announcer;
  TAction* ActionFileNew;
  TAction* ActionFileOpen;
  TAction* ActionFileSave;
  TAction* ActionExit;
  TAction* ActionRecording;
  TAction* ActionRecStop;
  TFileDialog OpenDialog{TFileDialog::TKind::Open};
  TFileDialog SaveDialog{TFileDialog::TKind::Save};

  // The eight patterns and the current one; declared before the engine, which plays them, so
  // that they outlive it.
  TSessionSet Sessions;
  // The tick's counters, the device, the timer and the recording.
  TEngine Engine;
  // The follower of a leader, when the window was given one to read.
  std::unique_ptr<TSyncDriver> Sync;
  // Board geometry, thumbnails, CurrentColor and SelectedSwatch; made by the constructor once
  // the layout exists.
  std::unique_ptr<TBoardView> View;

  // The session shown, edited and played, 0..7.
  int32_t CurrentSession() const { return Sessions.CurrentSession(); }

  // Board drawing, window thread (see TBoardView).
  TRect CellRect(int32_t c, int32_t r) const { return View->CellRect(c, r); }
  void InitThumbnails() { View->InitThumbnails(); }
  void RedrawBoard(bool withCells) { View->RedrawBoard(withCells); }
  void DrawSessionFrame(TCanvas& canvas, bool erase) { View->DrawSessionFrame(canvas, erase); }
  // The tick's column message: WParam is the column just played.
  void OnPlayColumn(TMessage& message);

  // Event handlers, window thread; the board view does the work: Image1MouseUp toggles the cell
  // at a point, StaticText1Click (all eight swatches) selects a colour, ActionCanvasChangedExecute
  // (all eight thumbnails) selects a session.
  void Image1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void StaticText1Click(TStaticText* sender);
  void ActionCanvasChangedExecute(TImage* sender);
  // Every change of the slider's position replaces the timer with one of the new period.
  void TrackBarChange();
  // Closes the window as the system menu's close does; nothing is asked or saved.
  void ActionExitExecute();
  // File commands and recording (Unit1_files.cpp).
  void ActionFileNewExecute();
  void ActionFileOpenExecute();
  void ActionFileSaveExecute();
  void ActionRecordingExecute();
  void ActionRecStopExecute();
  // Writes the current session as a Standard MIDI File to an open file.
  void WriteMidiFile(TFile& file);

  // Posts the column just played to the window as message WM_APP at the moment its notes are
  // heard: its tick's due time (`time`) plus the output's latency (at once when the output has
  // none). The thread that runs the ticks.
  void PostColumn(int32_t column, const TTickTime& time) override;
  // The follower's state changed: posts a message that brings it to the slider and the status
  // bar. Follower's thread.
  void SyncChanged() override;
  // Shows the follower's state: while a leader is there the slider is disabled at the position
  // nearest the followed period and the status bar, when no hint shows, names the leader and its
  // tempo; once it has gone, the slider is back at the position it had. Window thread.
  void OnSyncChanged();

 protected:
  // Routes WM_APP to OnPlayColumn; every other event takes the standard path.
  bool event(QEvent* e) override;
  // The slider takes the focus whenever the window is activated.
  void changeEvent(QEvent* e) override;

 private:
  void CreateLayout();
  // Tells a screen reader the tick period (ms) beside the slider's position.
  void ShowTickPeriod(int32_t periodMs);
  THintTracker* Hints = nullptr;  // shows the long hints in StatusBar1
  IMidiOutApi& Midi;              // the output whose latency delays the column messages
  // Holds each column message until its notes are heard; stopped before the timer.
  TTimedDelivery ColumnDelivery;
  bool Led = false;          // a leader is shown
  int SliderBeforeLead = 0;  // the slider's position when a leader came
};

// The one main window, created by the program entry.
extern TMainForm* MainForm;

// The program's icon, 32 × 32 and 16 × 16: the window's and the application's.
QIcon LumigridIcon();
