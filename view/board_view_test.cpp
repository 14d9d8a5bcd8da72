// SPDX-License-Identifier: GPL-2.0-or-later
// The board view on its own: a board, swatches and thumbnails laid out as the window lays them
// out, no window, no engine. Window (test) thread.
#include "view/board_view.h"

#include <QApplication>
#include <QtTest>
#include <array>
#include <memory>

#include "model/palette.h"

namespace {

class TBoardViewTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QWidget> Window;
  TImage* Board = nullptr;
  TPanel* ThumbPanel = nullptr;
  std::array<TImage*, SessionCount> Thumbs{};
  std::array<TStaticText*, 8> Swatches{};
  std::unique_ptr<TSessionSet> Sessions;
  std::unique_ptr<TBoardView> View;
  int Resets = 0;  // calls of the view's output reset

 private slots:
  void init() {
    Window = std::make_unique<QWidget>();
    Board = new TImage(Window.get(), 72, 40, 320, 320);
    ThumbPanel = new TPanel(Window.get(), 8, 40, 49, 329);
    for (int k = 0; k < SessionCount; ++k) {
      Thumbs[size_t(k)] = new TImage(ThumbPanel, 8, 8 + 40 * k, 34, 34);
      Thumbs[size_t(k)]->Tag = k;
    }
    for (int i = 0; i < 8; ++i)
      Swatches[size_t(i)] =
          new TStaticText(Window.get(), 408, 40 + 32 * i, 25, 25, Palette[size_t(i + 1)]);
    Sessions = std::make_unique<TSessionSet>();
    Resets = 0;
    View = std::make_unique<TBoardView>(*Board, *ThumbPanel, Thumbs, *Sessions, *Swatches[0],
                                        [this] { ++Resets; });
    View->InitThumbnails();
  }
  void cleanup() {
    View.reset();
    Sessions.reset();
    Window.reset();
  }

  // A release of the left button over a cell switches it between empty and the current colour;
  // any other button, and any point off the board, changes nothing.
  void ToggleCellAtTogglesOnlyTheCellUnderTheLeftButton() {
    struct TCase {
      Qt::MouseButton Button;
      int X, Y;
      int Row, Column;  // the cell toggled; -1 for none
    };
    const TCase cases[] = {
        {Qt::LeftButton, 0, 0, 0, 0},     {Qt::LeftButton, 319, 319, 31, 31},
        {Qt::LeftButton, 125, 38, 3, 12}, {Qt::RightButton, 125, 38, -1, -1},
        {Qt::MiddleButton, 5, 5, -1, -1}, {Qt::LeftButton, -1, 5, -1, -1},
        {Qt::LeftButton, 5, -1, -1, -1},  {Qt::LeftButton, 320, 5, -1, -1},
        {Qt::LeftButton, 5, 320, -1, -1},
    };
    for (const TCase& c : cases) {
      TGridItem& grid = Sessions->CurrentGrid();
      grid.Clear();
      View->ToggleCellAt(c.Button, c.X, c.Y);
      int lit = 0;
      for (int i = 0; i < grid.Size(); ++i) lit += grid.Get(i) != 0;
      QCOMPARE(lit, c.Row < 0 ? 0 : 1);
      if (c.Row < 0) continue;
      QCOMPARE(grid.Get(c.Row, c.Column), 1);
      View->ToggleCellAt(c.Button, c.X, c.Y);
      QCOMPARE(grid.Get(c.Row, c.Column), 0);
    }
  }

  // A swatch makes its colour current: the next toggle lights the cell in it.
  void SelectColourMakesTheSwatchColourCurrent() {
    View->SelectColour(*Swatches[4]);
    QCOMPARE(View->CurrentColor, 5);
    QCOMPARE(View->SelectedSwatch, Swatches[4]);
    View->ToggleCellAt(Qt::LeftButton, 15, 25);
    QCOMPARE(Sessions->CurrentGrid().Get(2, 1), 5);
  }

  // A thumbnail makes its session (Tag) current and silences the output once; the current
  // session's own thumbnail does nothing.
  void SelectSessionSwitchesTheEditedSession() {
    View->SelectSession(*Thumbs[0]);
    QCOMPARE(Resets, 0);
    View->SelectSession(*Thumbs[6]);
    QCOMPARE(Sessions->CurrentSession(), 6);
    QCOMPARE(Resets, 1);
    View->ToggleCellAt(Qt::LeftButton, 0, 0);
    QCOMPARE((*Sessions)[6].Get(0, 0), 1);
    QCOMPARE((*Sessions)[0].Get(0, 0), 0);
  }
};

}  // namespace

QTEST_MAIN(TBoardViewTest)
#include "board_view_test.moc"
