// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The board and the thumbnails: cell geometry, drawing the board, the thumbnails and the session
// frame, the playhead's step from column to column, and the three editing gestures (toggling a
// cell, choosing a colour, choosing a session). Window thread only; the tick reads the same
// cells and CurrentSession on the timer thread without a lock.

#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "model/session_set.h"
#include "platform/qt/canvas.h"
#include "platform/qt/controls.h"
#include "view/board_accessibility.h"

// Divisor of the board size into cells; belongs to the geometry, not to the grids.
inline constexpr int32_t BoardCells = 32;

class TBoardView {
 public:
  // Computes the geometry from the board's size (which must be at least 32 × 32 pixels) and
  // makes `initialSwatch` the selected swatch and colour 1 current. `thumbnails` are the eight
  // thumbnails in any order, ImageS1 first: every thumbnail operation takes its rectangle from
  // ImageS1, and InitThumbnails files them by Tag. `resetOutput` silences the MIDI output when
  // the session changes.
  TBoardView(TImage& board, TPanel& thumbPanel, std::span<TImage* const> thumbnails,
             TSessionSet& sessions, TStaticText& initialSwatch, std::function<void()> resetOutput);
  // Takes the board's and the thumbnails' meaning back from the screen reader.
  ~TBoardView();
  TBoardView(const TBoardView&) = delete;
  TBoardView& operator=(const TBoardView&) = delete;

  // Board geometry, pixels and counts, fixed at construction.
  const int32_t CellHeight;
  const int32_t CellWidth;
  const int32_t Columns;    // vertical grid lines drawn
  const int32_t Rows;       // horizontal grid lines drawn
  const int32_t MidColumn;  // the vertical line drawn two pixels wide
  const int32_t MidRow;     // the horizontal line drawn two pixels wide

  // Editing state: the value a cell takes when switched on (1..8) and the swatch shown sunken.
  int32_t CurrentColor = 1;
  TStaticText* SelectedSwatch;

  // Tells a screen reader what the user just did: the cell toggled (its new name), the colour or
  // the session chosen (its name); nothing when empty.
  std::function<void(const QString&)> OnAnnounce;
  // Now, ms, on the program's clock (MonotonicNs); when cells are toggled.
  std::function<int64_t()> NowMs = MonotonicMs;
  static int64_t MonotonicMs();

  // Thumbnail canvases by session number; set by InitThumbnails.
  std::array<TCanvas*, SessionCount> ThumbCanvas{};

  // Pixel rectangle of cell (column c, row r), right and bottom exclusive; never covers the grid
  // line on its left or above it.
  TRect CellRect(int32_t c, int32_t r) const;

  // Points ThumbCanvas at the thumbnails by Tag and clears the inside of each to white.
  void InitThumbnails();
  // Repaints the ruled board and clears the current session's thumbnail; with `withCells` also
  // draws the current session's lit cells (ellipses, thumbnail pixels).
  void RedrawBoard(bool withCells);
  // Paints the one-pixel frame ring of a thumbnail: black, or Panel2's colour of this moment when
  // `erase`.
  void DrawSessionFrame(TCanvas& canvas, bool erase);
  // The playhead moved to `column`: the previous column's lit cells get their ellipse back and
  // the column's lit cells become solid squares. A column outside the grid is ignored.
  void OnPlayColumn(int32_t column);

  // A mouse button released over the board at (x, y), board pixels: the left button toggles the
  // cell under that point between empty and CurrentColor; anything else, or a point off the
  // board, does nothing. A click no hand made (the board's MachineClick) on a cell toggled less
  // than OneGestureMs before is that toggle's gesture seen again and does nothing either: one
  // flat-review click of a screen reader can arrive as a pointer click, a second click when the
  // reader did not see the pointer move, and the cell's action.
  void ToggleCellAt(Qt::MouseButton button, int x, int y);
  static constexpr int64_t OneGestureMs = 500;
  // A swatch clicked: its colour becomes CurrentColor and it is shown sunken.
  void SelectColour(TStaticText& swatch);
  // A thumbnail clicked: its session (Tag) becomes current, the frames move, the output is
  // silenced and the board shows the session.
  void SelectSession(const TImage& thumbnail);

  // The current grid's size and one of its cells (row, column), for the screen reader.
  int32_t CurrentGridWidth() const { return CurrentGrid().Width; }
  int32_t CurrentGridHeight() const { return CurrentGrid().Height; }
  int32_t CellValue(int32_t r, int32_t c) const { return CurrentGrid().Get(r, c); }
  int32_t CurrentSession() const { return Sessions.CurrentSession(); }

 private:
  TGridItem& CurrentGrid() const;
  // Draws a cell's resting look, an ellipse in `colour` outlined by the board's pen.
  void DrawLitCell(int32_t c, int32_t r, int32_t colour);

  TImage& Board;
  TPanel& ThumbPanel;
  std::array<TImage*, SessionCount> Thumbnails{};  // in the order given
  TSessionSet& Sessions;
  std::function<void()> ResetOutput;

  // Tells the screen reader of every cell whose value differs from what it was last told, and
  // remembers the values told. The playhead changes no value, so it is never announced.
  void AnnounceCells();
  // Draws the lit cells again after the board's screen image was made anew for another device
  // pixel ratio, so that their ellipses are at its resolution.
  void RedrawCellsOnScreen();
  TBoardMeaning BoardMeaning;
  std::array<std::unique_ptr<TThumbnailMeaning>, SessionCount> ThumbMeanings;
  std::array<std::array<int32_t, BoardCells>, BoardCells> Announced{};  // [row][column]
  // The cell toggled last and when (NowMs); none at first.
  int32_t LastToggledRow = -1;
  int32_t LastToggledColumn = -1;
  int64_t LastToggledMs = 0;
  // Says `text` through OnAnnounce, if set.
  void Announce(const QString& text);
};
