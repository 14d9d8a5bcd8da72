// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/canvas.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr TColor White = 0x00FFFFFF;
constexpr TColor Black = 0x00000000;
constexpr TColor Blue = 0x00FF0000;
constexpr TColor Red = 0x000000FF;

// A white image with a canvas on it, counting the change notifications.
struct Surface {
  QImage Image{40, 40, QImage::Format_RGB32};
  int Changes = 0;
  TCanvas Canvas{Image, [this] { ++Changes; }};
  Surface() { Image.fill(Qt::white); }

  // Bounding box of the pixels that are not white; empty rect when all are.
  TRect Painted() const {
    TRect box{Image.width(), Image.height(), 0, 0};
    for (int y = 0; y < Image.height(); ++y)
      for (int x = 0; x < Image.width(); ++x)
        if (Canvas.Pixel(x, y) != White) {
          box.Left = std::min(box.Left, x);
          box.Top = std::min(box.Top, y);
          box.Right = std::max(box.Right, x + 1);
          box.Bottom = std::max(box.Bottom, y + 1);
        }
    return box.Right == 0 ? TRect{} : box;
  }
  int Count(TColor c) const {
    int n = 0;
    for (int y = 0; y < Image.height(); ++y)
      for (int x = 0; x < Image.width(); ++x) n += Canvas.Pixel(x, y) == c;
    return n;
  }
};

TEST(Canvas, ColourValuesAreBgr) {
  EXPECT_EQ(ToQRgb(Red), qRgb(255, 0, 0));
  EXPECT_EQ(ToQRgb(0x00804020), qRgb(0x20, 0x40, 0x80));
  EXPECT_EQ(FromQRgb(qRgb(0, 0, 255)), Blue);
}

TEST(Canvas, FillRectExcludesRightAndBottom) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  s.Canvas.FillRect({1, 2, 10, 12});
  EXPECT_EQ(s.Painted(), (TRect{1, 2, 10, 12}));
  EXPECT_EQ(s.Count(Red), 9 * 10);
  EXPECT_EQ(s.Changes, 1);
}

TEST(Canvas, FillRectClipsToTheImageAndIgnoresEmptyRects) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  s.Canvas.FillRect({5, 5, 5, 9});
  s.Canvas.FillRect({9, 9, 3, 3});
  EXPECT_EQ(s.Count(Red), 0);
  s.Canvas.FillRect({-5, -5, 100, 2});
  EXPECT_EQ(s.Painted(), (TRect{0, 0, 40, 2}));
}

TEST(Canvas, FrameRectIsOnePixelAlongTheInside) {
  Surface s;
  s.Canvas.Brush.Color = Black;
  s.Canvas.FrameRect({0, 0, 34, 34});
  EXPECT_EQ(s.Painted(), (TRect{0, 0, 34, 34}));
  EXPECT_EQ(s.Count(Black), 4 * 33);
  EXPECT_EQ(s.Canvas.Pixel(33, 33), Black);
  EXPECT_EQ(s.Canvas.Pixel(1, 1), White);
  EXPECT_EQ(s.Canvas.Pixel(32, 32), White);
}

TEST(Canvas, EllipseStaysInsideItsRectAndWhiteFillRemovesIt) {
  for (TRect r : {TRect{1, 1, 10, 10}, TRect{161, 1, 169, 10}, TRect{3, 4, 12, 12},
                  TRect{0, 0, 2, 2}, TRect{5, 5, 6, 6}}) {
    Surface s;
    s.Image = QImage(200, 20, QImage::Format_RGB32);
    s.Image.fill(Qt::white);
    s.Canvas.Brush.Color = Blue;
    s.Canvas.Pen = {Black, 1};
    s.Canvas.Ellipse(r);
    const TRect painted = s.Painted();
    EXPECT_GE(painted.Left, r.Left);
    EXPECT_GE(painted.Top, r.Top);
    EXPECT_LE(painted.Right, r.Right);
    EXPECT_LE(painted.Bottom, r.Bottom);
    s.Canvas.Brush.Color = White;
    s.Canvas.FillRect(r);
    EXPECT_EQ(s.Painted(), TRect{}) << r.Left << "," << r.Top;
  }
}

TEST(Canvas, EllipseOfACellIsFilledWithTheBrushAndOutlinedWithThePen) {
  Surface s;
  s.Canvas.Brush.Color = Blue;
  s.Canvas.Pen = {Black, 1};
  s.Canvas.Ellipse({1, 1, 10, 10});
  // The middle row and column reach all four sides of the 9 × 9 cell.
  EXPECT_EQ(s.Painted(), (TRect{1, 1, 10, 10}));
  EXPECT_EQ(s.Canvas.Pixel(5, 5), Blue);
  EXPECT_EQ(s.Canvas.Pixel(1, 5), Black);
  EXPECT_EQ(s.Canvas.Pixel(9, 5), Black);
  EXPECT_EQ(s.Canvas.Pixel(5, 1), Black);
  EXPECT_EQ(s.Canvas.Pixel(5, 9), Black);
  // Corners stay white: it is round.
  EXPECT_EQ(s.Canvas.Pixel(1, 1), White);
  EXPECT_EQ(s.Canvas.Pixel(9, 9), White);
  // Symmetric left-right and top-bottom.
  for (int y = 1; y < 10; ++y)
    for (int x = 1; x < 10; ++x) {
      EXPECT_EQ(s.Canvas.Pixel(x, y), s.Canvas.Pixel(10 - x, y));
      EXPECT_EQ(s.Canvas.Pixel(x, y), s.Canvas.Pixel(x, 10 - y));
    }
}

// The exact pixels of the cell ellipses ('.' untouched, 'B' brush, 'o' pen), a wider pen and an
// ellipse cut by the image's edge, row by row over the part of the rectangle inside the image.
TEST(Canvas, EllipsePixelsAreExact) {
  struct Case {
    TRect R;
    int PenWidth;
    std::vector<const char*> Rows;
  };
  const Case cases[] = {
      {{1, 1, 10, 10},
       1,
       {"..ooooo..", ".oBBBBBo.", "oBBBBBBBo", "oBBBBBBBo", "oBBBBBBBo", "oBBBBBBBo", "oBBBBBBBo",
        ".oBBBBBo.", "..ooooo.."}},
      {{3, 1, 11, 10},
       1,
       {"..oooo..", ".oBBBBo.", "oBBBBBBo", "oBBBBBBo", "oBBBBBBo", "oBBBBBBo", "oBBBBBBo",
        ".oBBBBo.", "..oooo.."}},
      {{1, 3, 10, 11},
       1,
       {"..ooooo..", ".oBBBBBo.", "oBBBBBBBo", "oBBBBBBBo", "oBBBBBBBo", "oBBBBBBBo", ".oBBBBBo.",
        "..ooooo.."}},
      {{0, 0, 12, 7},
       2,
       {"...oooooo...", ".oooooooooo.", "oooBBBBBBooo", "ooBBBBBBBBoo", "oooBBBBBBooo",
        ".oooooooooo.", "...oooooo..."}},
      {{-3, -2, 6, 5}, 1, {"BBBBBo", "BBBBBo", "BBBBBo", "BBBBo.", "oooo.."}},
  };
  for (const Case& c : cases) {
    Surface s;
    s.Canvas.Brush.Color = Blue;
    s.Canvas.Pen = {Black, c.PenWidth};
    s.Canvas.Ellipse(c.R);
    const int left = std::max(c.R.Left, 0), top = std::max(c.R.Top, 0);
    for (size_t row = 0; row < c.Rows.size(); ++row)
      for (int x = left; x < c.R.Right; ++x) {
        const TColor p = s.Canvas.Pixel(x, top + int(row));
        const char got = p == White ? '.' : p == Black ? 'o' : p == Blue ? 'B' : '?';
        EXPECT_EQ(got, c.Rows[row][x - left])
            << "rect " << c.R.Left << "," << c.R.Top << " pixel " << x << "," << top + int(row);
      }
    EXPECT_EQ(s.Painted().Bottom, top + int(c.Rows.size()));
    EXPECT_EQ(s.Changes, 1);
  }
}

TEST(Canvas, LineLeavesItsEndPointUndrawn) {
  Surface s;
  s.Canvas.Pen = {Red, 1};
  s.Canvas.MoveTo(3, 0);
  s.Canvas.LineTo(3, 10);
  EXPECT_EQ(s.Painted(), (TRect{3, 0, 4, 10}));
  s.Canvas.LineTo(8, 10);  // continues from (3, 10), which is now drawn
  EXPECT_EQ(s.Canvas.Pixel(3, 10), Red);
  EXPECT_EQ(s.Canvas.Pixel(8, 10), White);
  EXPECT_EQ(s.Count(Red), 10 + 5);
}

TEST(Canvas, DiagonalStepSetsExactlyOnePixel) {
  Surface s;
  s.Canvas.Pen = {Red, 1};
  s.Canvas.MoveTo(1, 1);
  s.Canvas.LineTo(2, 2);
  EXPECT_EQ(s.Painted(), (TRect{1, 1, 2, 2}));
}

TEST(Canvas, TwoPixelPenCoversThePixelBeforeTheLine) {
  Surface s;
  s.Canvas.Pen = {Black, 2};
  s.Canvas.MoveTo(16, 0);
  s.Canvas.LineTo(16, 40);
  EXPECT_EQ(s.Painted(), (TRect{15, 0, 17, 40}));
  Surface h;
  h.Canvas.Pen = {Black, 2};
  h.Canvas.MoveTo(0, 16);
  h.Canvas.LineTo(40, 16);
  EXPECT_EQ(h.Painted(), (TRect{0, 15, 40, 17}));
}

TEST(Canvas, BrushAndPenPersistBetweenCalls) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  s.Canvas.Pen = {Blue, 2};
  s.Canvas.FillRect({0, 0, 2, 2});
  s.Canvas.MoveTo(10, 10);
  s.Canvas.LineTo(10, 12);
  s.Canvas.FillRect({20, 20, 21, 21});
  EXPECT_EQ(s.Canvas.Pixel(20, 20), Red);
  EXPECT_EQ(s.Canvas.Pen.Width, 2);
  EXPECT_EQ(s.Canvas.Pixel(9, 10), Blue);
}

}  // namespace
