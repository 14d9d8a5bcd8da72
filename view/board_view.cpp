// SPDX-License-Identifier: GPL-2.0-or-later
#include "view/board_view.h"

#include "model/palette.h"
#include "platform/realtime/monotonic_clock.h"

// The initialisers depend on the order in which the header declares the fields: the cell sizes
// come first because the counts divide by them. A board 320 pixels wide gives cells of 10, 32
// columns and middle column 16; below 32 pixels the cell size would be 0 and the next division by
// zero.
TBoardView::TBoardView(TImage& board, TPanel& thumbPanel, std::span<TImage* const> thumbnails,
                       TSessionSet& sessions, TStaticText& initialSwatch,
                       std::function<void()> resetOutput)
    : CellHeight(board.height() / BoardCells),
      CellWidth(board.width() / BoardCells),
      Columns(board.width() / CellWidth),
      Rows(board.height() / CellHeight),
      MidColumn(Columns / 2),
      MidRow(Rows / 2),
      SelectedSwatch(&initialSwatch),
      Board(board),
      ThumbPanel(thumbPanel),
      Sessions(sessions),
      ResetOutput(std::move(resetOutput)),
      BoardMeaning(*this, board) {
  for (size_t i = 0; i < Thumbnails.size() && i < thumbnails.size(); ++i) {
    Thumbnails[i] = thumbnails[i];
    // This view owns the meaning and the image holds only a raw pointer to it, which the
    // destructor clears.
    ThumbMeanings[i] = std::make_unique<TThumbnailMeaning>(*this, *thumbnails[i]);
    thumbnails[i]->Meaning = ThumbMeanings[i].get();
  }
  board.Meaning = &BoardMeaning;
  // The handler captures this view, so it must not outlive it; the destructor removes it.
  board.OnRatioChanged = [this] { RedrawCellsOnScreen(); };
}

// Each lit cell is drawn again on the screen image alone, in the look the bitmap shows: the
// playing look fills the cell's corner, the lit look leaves it white, and a cell that shows empty
// (the board redrawn without its cells) stays so. The screen image, just made from the bitmap
// pixel by pixel, so gets its ellipses at its own resolution.
void TBoardView::RedrawCellsOnScreen() {
  TCanvas& canvas = Board.Canvas;
  canvas.ScreenOnly = true;
  const TGridItem& grid = CurrentGrid();
  for (int32_t r = 0; r < grid.Height; ++r)
    for (int32_t c = 0; c < grid.Width; ++c) {
      const int32_t v = grid.Get(r, c);
      if (v == 0) continue;
      const TRect rect = CellRect(c, r);
      // A centre in the empty colour means the cell is not drawn at the moment, whatever the grid
      // holds.
      if (canvas.Pixel((rect.Left + rect.Right) / 2, (rect.Top + rect.Bottom) / 2) == Palette[0])
        continue;
      const bool lit = canvas.Pixel(rect.Left, rect.Top) == Palette[0];
      canvas.Brush.Color = lit ? Palette[0] : Palette[size_t(v)];
      // The fill is the whole playing look; for the lit look it clears the old ellipse before the
      // new one is drawn.
      canvas.FillRect(rect);
      if (lit) DrawLitCell(c, r, v);
    }
  canvas.ScreenOnly = false;
}

// Writes to the board and the thumbnails, so they must still exist: destroy the view before the
// window that holds them.
TBoardView::~TBoardView() {
  Board.Meaning = nullptr;
  Board.OnRatioChanged = nullptr;
  for (TImage* t : Thumbnails)
    if (t != nullptr) t->Meaning = nullptr;
}

void TBoardView::AnnounceCells() {
  const TGridItem& grid = CurrentGrid();
  // Also bounded by BoardCells, the size of Announced, so a larger grid cannot write past it.
  // Announced starts at zero, so cells that are empty from the start are not reported.
  for (int32_t r = 0; r < grid.Height && r < BoardCells; ++r)
    for (int32_t c = 0; c < grid.Width && c < BoardCells; ++c) {
      const int32_t v = grid.Get(r, c);
      int32_t& told = Announced[size_t(r)][size_t(c)];
      if (v == told) continue;
      // Stored before the notification goes out, so a nested call finds this cell already told.
      told = v;
      NotifyCellChanged(Board, r, c);
    }
}

TGridItem& TBoardView::CurrentGrid() const {
  return Sessions.CurrentGrid();
}

TRect TBoardView::CellRect(int32_t c, int32_t r) const {
  // With cells of 10 pixels, column 0 runs from 1 up to but not including 10, leaving pixel 0 to
  // the grid line. Column 16, the middle one, runs from 161 to 169 and is one pixel narrower.
  return {c * CellWidth + 1, r * CellHeight + 1, (c + 1) * CellWidth - (c == MidColumn ? 1 : 0),
          (r + 1) * CellHeight - (r == MidRow ? 1 : 0)};
}

// Must run before the board is redrawn, a cell toggled or a session selected, since all of these
// draw through ThumbCanvas. The tags must cover every session number, because the second loop
// dereferences each entry.
void TBoardView::InitThumbnails() {
  for (TImage* t : Thumbnails)
    if (t->Tag >= 0 && t->Tag < SessionCount) ThumbCanvas[size_t(t->Tag)] = &t->Canvas;
  const TImage& first = *Thumbnails[0];
  for (TCanvas* canvas : ThumbCanvas) {
    canvas->Brush.Color = ClWhite;
    // Inset by one pixel on each side, which leaves the outer ring to DrawSessionFrame.
    canvas->FillRect({1, 1, first.width() - 1, first.height() - 1});
  }
}

void TBoardView::RedrawBoard(bool withCells) {
  TCanvas& canvas = Board.Canvas;
  const int width = Board.width(), height = Board.height();
  canvas.Brush.Color = Palette[0];
  canvas.FillRect({0, 0, width, height});
  canvas.Pen = {ClBlack, 1};
  // The middle lines are twice as wide so that the board reads in quarters.
  for (int32_t i = 0; i < Columns; ++i) {
    canvas.Pen.Width = i == MidColumn ? 2 : 1;
    canvas.MoveTo(i * CellWidth, 0);
    canvas.LineTo(i * CellWidth, height);
  }
  for (int32_t j = 0; j < Rows; ++j) {
    canvas.Pen.Width = j == MidRow ? 2 : 1;
    canvas.MoveTo(0, j * CellHeight);
    canvas.LineTo(width, j * CellHeight);
  }
  // Back to one pixel, as the same pen outlines the ellipses.
  canvas.Pen.Width = 1;

  TCanvas& thumb = *ThumbCanvas[size_t(Sessions.CurrentSession())];
  const TImage& first = *Thumbnails[0];
  thumb.Brush.Color = ClWhite;
  thumb.FillRect({1, 1, first.width() - 1, first.height() - 1});
  // Leaves before AnnounceCells too: the values last told stay as they were, and the next full
  // redraw reports against them.
  if (!withCells) return;

  const TGridItem& grid = CurrentGrid();
  for (int32_t r = 0; r < grid.Height; ++r)
    for (int32_t c = 0; c < grid.Width; ++c) {
      const int32_t v = grid.Get(r, c);
      if (v == 0) continue;
      DrawLitCell(c, r, v);
      thumb.Pen.Color = Palette[size_t(v)];
      // The offset of 1 steps over the frame ring: cell (0, 0) starts at (1, 1).
      thumb.MoveTo(c + 1, r + 1);
      thumb.LineTo(c + 2, r + 2);
    }
  AnnounceCells();
}

void TBoardView::DrawLitCell(int32_t c, int32_t r, int32_t colour) {
  Board.Canvas.Brush.Color = Palette[size_t(colour)];
  Board.Canvas.Ellipse(CellRect(c, r));
}

void TBoardView::DrawSessionFrame(TCanvas& canvas, bool erase) {
  const TImage& first = *Thumbnails[0];
  canvas.Brush.Color = erase ? ThumbPanel.Color() : ClBlack;
  canvas.FrameRect({0, 0, first.width(), first.height()});
}

void TBoardView::OnPlayColumn(int32_t column) {
  const TGridItem& grid = CurrentGrid();
  // The tick only posts columns of the grid; anything else is not ours to draw.
  if (column < 0 || column >= grid.Width) return;
  // The loop wraps: in a grid 32 wide, column 0 follows column 31.
  const int32_t previous = column == 0 ? grid.Width - 1 : column - 1;
  TCanvas& canvas = Board.Canvas;
  for (int32_t r = 0; r < grid.Height; ++r) {
    if (const int32_t v = grid.Get(r, previous); v != 0) {
      canvas.Brush.Color = Palette[0];
      // Clears the solid square first, otherwise its corners would show around the ellipse.
      canvas.FillRect(CellRect(previous, r));
      DrawLitCell(previous, r, v);
    }
    // Done after the previous column is restored, so in a grid one column wide, where both are the
    // same, the playing look wins.
    if (const int32_t w = grid.Get(r, column); w != 0) {
      canvas.Brush.Color = Palette[size_t(w)];
      canvas.FillRect(CellRect(column, r));
    }
  }
}

void TBoardView::ToggleCellAt(Qt::MouseButton button, int x, int y) {
  if (button != Qt::LeftButton) return;
  TGridItem& grid = CurrentGrid();
  const int32_t r = y / CellHeight, c = x / CellWidth;
  // -1 / 10 truncates to 0, so the sign is tested on the pixel, not on the cell.
  if (x < 0 || y < 0 || c >= grid.Width || r >= grid.Height) return;
  const int64_t at = NowMs();
  // The time is measured from the last toggle that took effect, because a dropped click returns
  // before the fields below are updated. After a toggle at 1000 ms, a machine click on that cell
  // at 1499 is dropped and one at 1500 toggles. A click by hand is never dropped, but it is
  // recorded and so can suppress a machine click that follows.
  if (Board.MachineClick && r == LastToggledRow && c == LastToggledColumn &&
      at - LastToggledMs < OneGestureMs)
    return;
  LastToggledRow = r;
  LastToggledColumn = c;
  LastToggledMs = at;
  const int32_t old = grid.Get(r, c);
  // A lit cell is emptied whatever its colour: with colour 5 current, a cell holding 3 becomes 0,
  // and only the next toggle makes it 5.
  const int32_t now = old != 0 ? 0 : CurrentColor;
  grid.Set(r, c, now);

  TCanvas& canvas = Board.Canvas;
  canvas.Brush.Color = Palette[size_t(now)];
  // Emptying fills the whole rectangle, so it also removes the solid square of a cell being
  // played.
  if (old != 0)
    canvas.FillRect(CellRect(c, r));
  else
    canvas.Ellipse(CellRect(c, r));

  TCanvas& thumb = *ThumbCanvas[size_t(Sessions.CurrentSession())];
  thumb.Pen.Color = Palette[size_t(now)];
  thumb.MoveTo(c + 1, r + 1);
  thumb.LineTo(c + 2, r + 2);
  AnnounceCells();
  Announce(BoardMeaning.CellName(r, c));
}

void TBoardView::SelectColour(TStaticText& swatch) {
  const int i = PaletteIndexOf(swatch.Color);
  // Choosing the current colour again must stop here: the two border calls below would sink the
  // swatch and then raise it.
  if (i < 0 || i == CurrentColor) return;
  swatch.SetBorderStyle(TStaticBorderStyle::Sunken);
  SelectedSwatch->SetBorderStyle(TStaticBorderStyle::None);
  CurrentColor = i;
  SelectedSwatch = &swatch;
  Announce(SwatchName(i));
}

void TBoardView::SelectSession(const TImage& thumbnail) {
  const int32_t k = thumbnail.Tag;
  const int32_t current = Sessions.CurrentSession();
  if (k == current || k < 0 || k >= SessionCount) return;
  // The old frame is erased through the number saved above, since Sessions no longer gives it
  // after the switch.
  DrawSessionFrame(*ThumbCanvas[size_t(current)], true);
  Sessions.SelectSession(k);
  DrawSessionFrame(*ThumbCanvas[size_t(k)], false);
  for (TImage* t : Thumbnails)
    if (t->Tag == current || t->Tag == k) NotifyCheckedChanged(t);
  if (ResetOutput) ResetOutput();
  // Needs the new session in place: it reads the current grid and clears and redraws the current
  // thumbnail.
  RedrawBoard(true);
  Announce(SessionName(k));
}

void TBoardView::Announce(const QString& text) {
  if (OnAnnounce) OnAnnounce(text);
}

int64_t TBoardView::MonotonicMs() {
  return MonotonicNs() / 1000000;
}
