// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/Unit1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>
#include <limits>

#include "model/palette.h"
#include "platform/qt/accessibility.h"
#include "view/board_accessibility.h"

TMainForm* MainForm = nullptr;

namespace {

// The follower's message to the window: its state changed.
constexpr uint32_t WmSync = WmApp + 1;

// Client area of the window, pixels.
constexpr int ClientWidth = 487;
constexpr int ClientHeight = 429;

// The window font, drawn with the Japanese gothic face that the system has.
const QString FormFontFamily = QStringLiteral("ＭＳ Ｐゴシック");
const QString FormFontSubstitute = QStringLiteral("IPAPGothic");
constexpr int FormFontPixels = 12;

// The toolbar images, by their index in ImageList1.
constexpr std::array<const char*, 7> ToolImages = {
    ":/images/new.png",  ":/images/open.png",      ":/images/save.png",   ":/images/tools.png",
    ":/images/exit.png", ":/images/recording.png", ":/images/recstop.png"};

}  // namespace

// The images are compiled into this library, whose resource initialiser the linker would
// otherwise drop.
static void LoadResources() {
  Q_INIT_RESOURCE(lumigrid);
}

QIcon LumigridIcon() {
  LoadResources();
  QIcon icon;
  icon.addFile(QStringLiteral(":/images/icon32.png"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/images/icon16.png"), QSize(16, 16));
  return icon;
}

TMainForm::TMainForm(IMidiOutApi& midi, ITimerApi& timer, IDeliveryClock& clock,
                     ILeaderInput* leader, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      Engine(midi, timer, *this, Sessions),
      Midi(midi),
      ColumnDelivery(clock) {
  CreateLayout();

  // The state the tick reads (the sessions, counters, TickPeriod 180, the record lock) starts
  // with the members; the geometry follows the board's size.
  View = std::make_unique<TBoardView>(
      *Image1, *Panel2,
      std::array<TImage*, SessionCount>{ImageS1, ImageS2, ImageS3, ImageS4, ImageS6, ImageS5,
                                        ImageS7, ImageS8},
      Sessions, *StaticText1, [this] { Engine.ResetMidiOut(); });
  View->OnAnnounce = [this](const QString& text) { Announcer->Announce(text); };
  InitThumbnails();
  RedrawBoard(false);
  DrawSessionFrame(ImageS1->Canvas, false);
  // This object receives the tick's column messages from now on; the timer starts last.
  Engine.OpenMidiOut();
  Engine.StartTimer();
  if (leader != nullptr) {
    Sync = std::make_unique<TSyncDriver>(Engine, midi, *leader, this);
    Sync->Start();
  }
}

// The teardown order: drop the column messages still waiting for their moment (a tick still
// running until StopTimer returns has its column dropped, so none reaches the window once the
// timer has stopped), stop the timer (no tick runs afterwards), close the output, then free what
// the tick read: the view here, a recording still running and the lock with the engine, the
// sessions after it (members go in reverse order of declaration), the controls with QWidget.
TMainForm::~TMainForm() {
  ColumnDelivery.Stop();
  // The follower runs ticks too, and could give them back to the timer: it stops first.
  if (Sync != nullptr) Sync->Stop();
  Engine.StopTimer();
  Engine.CloseMidiOut();
  delete Hints;
  Hints = nullptr;
  View.reset();
}

void TMainForm::CreateLayout() {
  InstallAccessibleControls();
  setWindowTitle(QStringLiteral("LUMIGRID"));
  setWindowIcon(LumigridIcon());
  setFixedSize(ClientWidth, ClientHeight);
  QFont::insertSubstitution(FormFontFamily, FormFontSubstitute);
  QFont font(FormFontFamily);
  font.setPixelSize(FormFontPixels);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(ToQRgb(ClBtnFace())));
  setPalette(pal);
  setAutoFillBackground(true);
  setFocusPolicy(Qt::NoFocus);

  // Each image at 16 pixels and at 1.5, 2 and 3 times that, drawn from the same design, so
  // that a screen of more device pixels to the pixel shows it sharp rather than enlarged.
  for (const char* path : ToolImages) {
    const QString one = QString::fromLatin1(path);
    QIcon icon;
    icon.addFile(one, QSize(16, 16));
    icon.addFile(QString(one).replace(QStringLiteral(".png"), QStringLiteral("@1.5x.png")),
                 QSize(24, 24));
    icon.addFile(QString(one).replace(QStringLiteral(".png"), QStringLiteral("@2x.png")),
                 QSize(32, 32));
    icon.addFile(QString(one).replace(QStringLiteral(".png"), QStringLiteral("@3x.png")),
                 QSize(48, 48));
    ImageList1.push_back(icon);
  }

  auto action = [this](const char* category, const char* caption, const char* hint, int image,
                       void (TMainForm::*handler)()) {
    auto* a = new TAction(this);
    a->Category = QString::fromUtf8(category);
    a->Caption = QString::fromUtf8(caption);
    a->Hint = QString::fromUtf8(hint);
    a->ImageIndex = image;
    a->OnExecute = [this, handler] { (this->*handler)(); };
    return a;
  };
  ActionFileNew = action("File", "新規作成(&N)", "新規|新しいファイルをつくる", 0,
                         &TMainForm::ActionFileNewExecute);
  ActionFileOpen =
      action("File", "開く(&O)", "開く|ファイルを開く", 1, &TMainForm::ActionFileOpenExecute);
  ActionFileSave = action("File", "上書き保存(&S)", "保存|現在のファイルを保存", 2,
                          &TMainForm::ActionFileSaveExecute);
  ActionExit =
      action("", "終了(&X)", "終了|アプリケーションの終了", 4, &TMainForm::ActionExitExecute);
  ActionRecording =
      action("", "録音(&R)", "録音|セッションを録音", 5, &TMainForm::ActionRecordingExecute);
  ActionRecStop =
      action("", "停止(&T)", "停止|録音を停止して保存", 6, &TMainForm::ActionRecStopExecute);

  ToolBar1 = new TToolBar(this, ClientWidth, 33);
  ToolBar1->setAccessibleName(QStringLiteral("ツールバー"));
  ToolButton1 = new TToolButton(ToolBar1, 0, ImageList1);
  ToolButton1->SetAction(ActionFileNew);
  ToolButton1->SetOwnHint(QStringLiteral("新規|新しいセッションをつくる"));
  ToolButton2 = new TToolButton(ToolBar1, 25, ImageList1);
  ToolButton2->SetAction(ActionFileOpen);
  ToolButton3 = new TToolButton(ToolBar1, 50, ImageList1);
  ToolButton3->SetAction(ActionFileSave);
  ToolButton3->SetOwnHint(QStringLiteral("保存|現在のセッションを保存"));
  ToolButton4 = new TToolSeparator(ToolBar1, 75);
  ToolButtonRecording = new TToolButton(ToolBar1, 83, ImageList1);
  ToolButtonRecording->SetAction(ActionRecording);
  ToolButton10 = new TToolSeparator(ToolBar1, 108);
  ToolButton5 = new TToolButton(ToolBar1, 116, ImageList1);
  ToolButton5->SetImageIndex(3);
  ToolButton5->setEnabled(false);
  // It has no hint, but a screen reader still names what it shows.
  ToolButton5->setAccessibleName(QStringLiteral("ツール"));
  ToolButton6 = new TToolSeparator(ToolBar1, 141);
  ToolButton7 = new TToolButton(ToolBar1, 149, ImageList1);
  ToolButton7->SetAction(ActionExit);

  Image1 = new TImage(this, 72, 40, 320, 320);
  Image1->OnMouseUp = [this](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
    Image1MouseUp(b, s, x, y);
  };

  Panel1 = new TPanel(this, 408, 40, 73, 137);
  SetHint(Panel1, QStringLiteral("音色|音色を変更"));
  std::array<TStaticText**, 8> swatches = {&StaticText1, &StaticText2, &StaticText3, &StaticText4,
                                           &StaticText5, &StaticText6, &StaticText7, &StaticText8};
  for (int i = 0; i < 8; ++i) {
    auto* s =
        new TStaticText(Panel1, 8 + 32 * (i % 2), 8 + 32 * (i / 2), 25, 25, Palette[size_t(i + 1)]);
    s->OnClick = [this, s] { StaticText1Click(s); };
    s->setAccessibleName(SwatchName(i + 1));
    *swatches[size_t(i)] = s;
  }
  StaticText1->SetBorderStyle(TStaticBorderStyle::Sunken);

  TrackBar = new TTrackBar(this, 64, 368, 337, 25);
  TrackBar->setRange(SpeedMin, SpeedMax);
  TrackBar->setSingleStep(5);
  TrackBar->setPageStep(10);
  TrackBar->setTickPosition(QSlider::TicksBelow);
  TrackBar->setTickInterval(10);
  TrackBar->setFocusPolicy(Qt::StrongFocus);
  TrackBar->setToolTip(QStringLiteral("速度"));
  SetHint(TrackBar, QStringLiteral("速度|速度を変更"));
  TrackBar->setAccessibleName(QStringLiteral("速度"));
  // A reader speaks the tick period, in milliseconds, as the slider's value.
  TrackBar->SpokenOffset = BasePeriod;
  ShowTickPeriod(Engine.TickPeriod);
  connect(TrackBar, &QSlider::valueChanged, this, [this] { TrackBarChange(); });

  Panel2 = new TPanel(this, 8, 40, 49, 329);
  SetHint(Panel2, QStringLiteral("セッション|セッションを変更"));
  // Created in the designer's order; the Tag, not the order, names the session.
  const std::array<std::pair<TImage**, int>, 8> thumbnails = {{{&ImageS1, 0},
                                                               {&ImageS2, 1},
                                                               {&ImageS3, 2},
                                                               {&ImageS4, 3},
                                                               {&ImageS6, 5},
                                                               {&ImageS5, 4},
                                                               {&ImageS7, 6},
                                                               {&ImageS8, 7}}};
  for (const auto& [field, tag] : thumbnails) {
    auto* t = new TImage(Panel2, 8, 8 + 40 * tag, 34, 34);
    t->Tag = tag;
    t->OnClick = [this, t] { ActionCanvasChangedExecute(t); };
    *field = t;
  }

  StatusBar1 = new TStatusBar(this, 0, 404, ClientWidth, 25);
  Announcer = new TAnnouncer(this);
  Hints = new THintTracker(this, StatusBar1);

  OpenDialog.DefaultExt = QStringLiteral("LGR");
  OpenDialog.Filter = QStringLiteral("LUMIGRID File|*.LGR|全てのファイル|*.*");
  OpenDialog.FileMustExist = true;
  SaveDialog.DefaultExt = QStringLiteral("LGR");
  SaveDialog.Filter = QStringLiteral("LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*");
  SaveDialog.OverwritePrompt = true;
}

void TMainForm::OnPlayColumn(TMessage& message) {
  if (message.WParam > uintptr_t(std::numeric_limits<int32_t>::max())) return;
  View->OnPlayColumn(int32_t(message.WParam));
}

void TMainForm::Image1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  View->ToggleCellAt(button, x, y);
}

void TMainForm::StaticText1Click(TStaticText* sender) {
  View->SelectColour(*sender);
}

void TMainForm::ActionCanvasChangedExecute(TImage* sender) {
  View->SelectSession(*sender);
}

void TMainForm::TrackBarChange() {
  Engine.SetTickPeriod(TrackBar->Position());
  ShowTickPeriod(Engine.TickPeriod);
}

void TMainForm::ShowTickPeriod(int32_t periodMs) {
  const QString text = QStringLiteral("ティック周期 %1 ミリ秒").arg(periodMs);
  if (TrackBar->accessibleDescription() != text) TrackBar->setAccessibleDescription(text);
}

void TMainForm::ActionExitExecute() {
  close();
}

// The notes are stamped at the tick's due time and heard one output latency later; the column is
// shown then, so the playhead does not run ahead of the music.
void TMainForm::PostColumn(int32_t column, const TTickTime& time) {
  const int64_t due = time.DueNs != 0 ? time.DueNs : MonotonicNs();
  ColumnDelivery.Post(due + Midi.OutputLatencyNs(), [this, column] {
    QCoreApplication::postEvent(this, new TMessage(WmApp, uintptr_t(column), 0));
  });
}

void TMainForm::SyncChanged() {
  QCoreApplication::postEvent(this, new TMessage(WmSync, 0, 0));
}

void TMainForm::OnSyncChanged() {
  if (Sync == nullptr) return;
  const TSyncState state = Sync->State();
  if (state.Source == TLeaderSource::None) {
    if (!Led) return;
    Led = false;
    {
      const QSignalBlocker quiet(TrackBar);
      TrackBar->SetPosition(SliderBeforeLead);
    }
    ShowTickPeriod(Engine.TickPeriod);
    TrackBar->setEnabled(true);
    StatusBar1->SetRestText(QString());
    if (isActiveWindow() && QApplication::focusWidget() == nullptr) TrackBar->setFocus();
    return;
  }
  if (!Led) {
    Led = true;
    SliderBeforeLead = TrackBar->Position();
    // Disabled, the slider can take neither the focus nor a change.
    TrackBar->setEnabled(false);
  }
  if (state.PeriodNs > 0) {
    // The period is the slider's own until the leader goes: the position only shows.
    const QSignalBlocker quiet(TrackBar);
    TrackBar->SetPosition(std::clamp(int(std::llround(double(state.PeriodNs) / 1e6)) - BasePeriod,
                                     int(SpeedMin), int(SpeedMax)));
    ShowTickPeriod(int32_t(std::llround(double(state.PeriodNs) / 1e6)));
  }
  QString text = state.Source == TLeaderSource::MidiClock
                     ? QStringLiteral("同期: MIDIクロック")
                     : QStringLiteral("同期: JACKトランスポート");
  if (state.Bpm > 0) text += QStringLiteral(" %1 BPM").arg(state.Bpm, 0, 'f', 1);
  // A leader that stands holds LUMIGRID with it, which the user is told, so that a master
  // waiting to be started (a DAW's own transport, stopped) is not taken for a fault.
  if (state.Held)
    text += QStringLiteral("（位置を読めないため直前の拍で継続）");
  else if (!state.Playing)
    text += QStringLiteral("（停止中: リーダーの再生待ち）");
  StatusBar1->SetRestText(text);
}

bool TMainForm::event(QEvent* e) {
  if (e->type() == QEvent::Type(WmSync)) {
    OnSyncChanged();
    return true;
  }
  if (e->type() == QEvent::Type(WmApp))
    if (auto* message = dynamic_cast<TMessage*>(e)) {
      OnPlayColumn(*message);
      return true;
    }
  return QWidget::event(e);
}

void TMainForm::changeEvent(QEvent* e) {
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) TrackBar->setFocus();
  QWidget::changeEvent(e);
}
