// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/canvas.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Checks TCanvas by drawing on a small white image and reading the pixels back, so a result that
// is off by one pixel fails. The first group works on the bitmap alone through Surface, which
// measures a drawing by its bounding box, by counts of a colour and by change notifications. The
// second group uses ScaledSurface, which attaches a screen image at a device pixel ratio and reads
// its rows as runs of one colour. White stands for "untouched" throughout, so drawing in white
// counts as erasing.
constexpr TColor White = 0x00FFFFFF;
constexpr TColor Black = 0x00000000;
constexpr TColor Blue = 0x00FF0000;
constexpr TColor Red = 0x000000FF;

// A white image with a canvas on it, counting the change notifications.
struct Surface {
  // Declared before Canvas because Canvas keeps a reference to it and members are built in
  // declaration order. Copying a Surface would leave the copy's canvas drawing into the first
  // one's image.
  QImage Image{40, 40, QImage::Format_RGB32};
  int Changes = 0;
  TCanvas Canvas{Image, [this] { ++Changes; }};
  Surface() { Image.fill(Qt::white); }

  // Bounding box of the pixels that are not white; empty rect when all are.
  TRect Painted() const {
    // Starts inside out, with the left and top edges at the far end, so that the first painted
    // pixel sets all four edges.
    TRect box{Image.width(), Image.height(), 0, 0};
    for (int y = 0; y < Image.height(); ++y)
      for (int x = 0; x < Image.width(); ++x)
        if (Canvas.Pixel(x, y) != White) {
          box.Left = std::min(box.Left, x);
          box.Top = std::min(box.Top, y);
          // One past the pixel, since Right and Bottom are exclusive: a lone pixel at x = 3 gives
          // 3 to 4.
          box.Right = std::max(box.Right, x + 1);
          box.Bottom = std::max(box.Bottom, y + 1);
        }
    // A painted pixel makes Right at least 1, so 0 means that none was found.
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
  // Three different channel values show up a swap: 0x80 is blue, 0x40 green and 0x20 red.
  EXPECT_EQ(ToQRgb(0x00804020), qRgb(0x20, 0x40, 0x80));
  EXPECT_EQ(FromQRgb(qRgb(0, 0, 255)), Blue);
}

TEST(Canvas, FillRectExcludesRightAndBottom) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  s.Canvas.FillRect({1, 2, 10, 12});
  EXPECT_EQ(s.Painted(), (TRect{1, 2, 10, 12}));
  // Columns 1 to 9 and rows 2 to 11 are filled, 90 pixels.
  EXPECT_EQ(s.Count(Red), 9 * 10);
  EXPECT_EQ(s.Changes, 1);
}

TEST(Canvas, FillRectClipsToTheImageAndIgnoresEmptyRects) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  // Empty because left equals right; the next rectangle is inside out, with right and bottom
  // before left and top.
  s.Canvas.FillRect({5, 5, 5, 9});
  s.Canvas.FillRect({9, 9, 3, 3});
  EXPECT_EQ(s.Count(Red), 0);
  // Cut to columns 0 to 39 and rows 0 and 1.
  s.Canvas.FillRect({-5, -5, 100, 2});
  EXPECT_EQ(s.Painted(), (TRect{0, 0, 40, 2}));
}

TEST(Canvas, FrameRectIsOnePixelAlongTheInside) {
  Surface s;
  s.Canvas.Brush.Color = Black;
  s.Canvas.FrameRect({0, 0, 34, 34});
  EXPECT_EQ(s.Painted(), (TRect{0, 0, 34, 34}));
  // Four sides of 34 pixels share four corners: 4 × 34 − 4 = 132 = 4 × 33.
  EXPECT_EQ(s.Count(Black), 4 * 33);
  EXPECT_EQ(s.Canvas.Pixel(33, 33), Black);
  EXPECT_EQ(s.Canvas.Pixel(1, 1), White);
  EXPECT_EQ(s.Canvas.Pixel(32, 32), White);
}

TEST(Canvas, EllipseStaysInsideItsRectAndWhiteFillRemovesIt) {
  for (TRect r : {TRect{1, 1, 10, 10}, TRect{161, 1, 169, 10}, TRect{3, 4, 12, 12},
                  TRect{0, 0, 2, 2}, TRect{5, 5, 6, 6}}) {
    Surface s;
    // The canvas refers to this QImage object, so assigning a new image to it redirects the
    // drawing without a new canvas. The rectangle starting at x = 161 needs the greater width, and
    // a new QImage has undefined pixels until it is filled.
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
    // Erases just the rectangle, so a pixel that the ellipse had set outside it would survive and
    // show in the bounding box.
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
      // The cell covers 1 to 9 with its middle at 5, so x mirrors to 10 − x: 1 pairs with 9.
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
  // The sizes mix odd and even sides (9 × 9, 8 × 9, 9 × 8), then a pen of 2 on 12 × 7. The last
  // rectangle is 9 × 7 but begins at (-3, -2), so 6 columns and 5 rows of it are left to compare.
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
    // Where the visible part begins; the row strings start here, not at the rectangle's own
    // corner.
    const int left = std::max(c.R.Left, 0), top = std::max(c.R.Top, 0);
    for (size_t row = 0; row < c.Rows.size(); ++row)
      for (int x = left; x < c.R.Right; ++x) {
        const TColor p = s.Canvas.Pixel(x, top + int(row));
        // The '?' occurs in no expected row, so a colour that is neither white, pen nor brush
        // fails the comparison.
        const char got = p == White ? '.' : p == Black ? 'o' : p == Blue ? 'B' : '?';
        EXPECT_EQ(got, c.Rows[row][x - left])
            << "rect " << c.R.Left << "," << c.R.Top << " pixel " << x << "," << top + int(row);
      }
    // The last expected row is painted and nothing lies below it.
    EXPECT_EQ(s.Painted().Bottom, top + int(c.Rows.size()));
    // Fill and outline together raise a single notification.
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
  // Rows 0 to 9 of the vertical line, then columns 3 to 7 of the horizontal one. The corner (3,
  // 10) belongs to the second line, so no pixel is counted twice.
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
  // A width of 2 reaches 2 / 2 = 1 pixel to the left, giving columns 15 and 16. The row it would
  // reach above the image is cut off.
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
  // Comes after a line in another colour, to show that the pen has not disturbed the brush.
  s.Canvas.FillRect({20, 20, 21, 21});
  EXPECT_EQ(s.Canvas.Pixel(20, 20), Red);
  EXPECT_EQ(s.Canvas.Pen.Width, 2);
  EXPECT_EQ(s.Canvas.Pixel(9, 10), Blue);
}

// A 40 × 40 surface drawn at a device pixel ratio as well.
struct ScaledSurface : Surface {
  QImage Screen;
  // Attached in the constructor's body because Screen, a member of the derived struct, does not
  // exist yet while the base builds Canvas.
  explicit ScaledSurface(qreal ratio) { Canvas.SetScreen(&Screen, ratio); }
  TColor At(int x, int y) const { return FromQRgb(Screen.pixel(x, y)); }
  // The device columns of row y that have colour c, as [first, last) runs.
  std::vector<std::pair<int, int>> Runs(int y, TColor c) const {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < Screen.width(); ++x)
      if (At(x, y) == c) {
        // A run ends one past its last column, so an end equal to x means that this pixel
        // continues it.
        if (!runs.empty() && runs.back().second == x)
          ++runs.back().second;
        else
          runs.push_back({x, x + 1});
      }
    return runs;
  }
};

TEST(ScaledCanvas, DeviceEdgesRoundDownAndTheLastReachesTheImageEdge) {
  struct Case {
    qreal Ratio;
    int X, Size, Edge;
  };
  // At 1.25, pixel 10 starts at 12 (12.5 rounded down) and pixel 11 at 13, so pixel 10 has one
  // device column. The far edge of 34 pixels gives 43, where rounding 42.5 down would give 42 and
  // leave a column uncovered. A coordinate before the image gives 0.
  const Case cases[] = {{1.25, 10, 320, 12}, {1.25, 11, 320, 13},  {1.25, 34, 34, 43},
                        {1.25, 33, 34, 41},  {1.5, 161, 320, 241}, {1.5, 320, 320, 480},
                        {2, 17, 40, 34},     {2, 40, 40, 80},      {1.5, -3, 40, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(TCanvas::DeviceEdge(c.X, c.Size, c.Ratio), c.Edge) << c.Ratio << " " << c.X;
  ScaledSurface s(1.25);
  EXPECT_EQ(s.Screen.size(), QSize(50, 50));
  EXPECT_EQ(s.Screen.devicePixelRatio(), 1.25);
  EXPECT_EQ(s.Canvas.Ratio(), 1.25);
}

TEST(ScaledCanvas, ARatioOfOneDrawsNoScreenImage) {
  ScaledSurface s(1.0);
  // SetScreen leaves the image null at this ratio, and drawing into the bitmap goes on as usual.
  EXPECT_TRUE(s.Screen.isNull());
  EXPECT_EQ(s.Canvas.Ratio(), 1.0);
  s.Canvas.Brush.Color = Red;
  s.Canvas.FillRect({1, 2, 10, 12});
  EXPECT_EQ(s.Count(Red), 90);
}

// One-pixel lines stay one device pixel wide below a ratio of 2 and take two at 2; the two-pixel
// line takes the device pixels of its two pixels; cells between lines meet them without a gap.
TEST(ScaledCanvas, LinesAreWholeDevicePixelsWithoutDoubling) {
  struct Case {
    qreal Ratio;
    int Thin, Wide;  // device widths of a 1- and a 2-pixel line
  };
  // At 1.25 the line at 10 takes column 12 alone, while the wide line at 20 covers pixels 19 and
  // 20, which are device columns 23 to 25.
  for (const Case& c : {Case{1.25, 1, 3}, Case{1.5, 1, 3}, Case{2, 2, 4}}) {
    ScaledSurface s(c.Ratio);
    s.Canvas.Pen = {Black, 1};
    for (int x : {0, 10, 30}) {
      s.Canvas.MoveTo(x, 0);
      s.Canvas.LineTo(x, 40);
    }
    s.Canvas.Pen.Width = 2;
    s.Canvas.MoveTo(20, 0);
    s.Canvas.LineTo(20, 40);
    s.Canvas.Brush.Color = Red;
    s.Canvas.FillRect({11, 5, 19, 9});  // a cell between the lines at 10 and 20
    for (int y = 0; y < s.Screen.height(); ++y) {
      const auto lines = s.Runs(y, Black);
      // Stops the test on a mismatch, because the checks below index the runs. From left to right
      // they are the lines at 0, 10, 20 and 30, so index 2 is the wide one.
      ASSERT_EQ(lines.size(), 4u) << c.Ratio << " row " << y;
      for (size_t i : {0u, 1u, 3u})
        EXPECT_EQ(lines[i].second - lines[i].first, c.Thin) << c.Ratio << " row " << y;
      EXPECT_EQ(lines[2].second - lines[2].first, c.Wide) << c.Ratio << " row " << y;
      EXPECT_EQ(lines[1].first, TCanvas::DeviceEdge(10, 40, c.Ratio));
    }
    // Bitmap row 6 lies inside the cell's rows 5 to 8, so its first device row crosses the cell at
    // all three ratios.
    const int y = TCanvas::DeviceEdge(6, 40, c.Ratio);
    const auto cell = s.Runs(y, Red);
    ASSERT_EQ(cell.size(), 1u);
    EXPECT_EQ(cell[0].first, s.Runs(y, Black)[1].second) << "the cell meets the line on its left";
    EXPECT_EQ(cell[0].second, s.Runs(y, Black)[2].first) << "and the line on its right";
  }
}

// At 2 the ellipse is drawn at the device's resolution: its outline has single-pixel steps, so
// it is not the one-pixel ellipse enlarged; it stays inside its rectangle's device pixels, and
// filling that rectangle white removes it.
TEST(ScaledCanvas, EllipsesAreDrawnAtTheDeviceResolution) {
  for (qreal ratio : {1.25, 1.5, 2.0}) {
    ScaledSurface s(ratio);
    s.Canvas.Brush.Color = Red;
    s.Canvas.Pen = {Black, 1};
    const TRect cell{11, 11, 20, 20};
    s.Canvas.Ellipse(cell);
    // The cell is square and starts at the same x and y, so these two edges serve for rows as well
    // as columns. At 1.5 they are 16 and 30.
    const int l = TCanvas::DeviceEdge(cell.Left, 40, ratio), r = TCanvas::DeviceEdge(20, 40, ratio);
    bool oddStep = false;
    int previous = -1;
    for (int y = 0; y < s.Screen.height(); ++y) {
      const auto fill = s.Runs(y, Red), line = s.Runs(y, Black);
      for (const auto& run : line) {
        EXPECT_GE(run.first, l);
        EXPECT_LE(run.second, r);
      }
      if (y < l || y >= r) {
        EXPECT_TRUE(fill.empty() && line.empty()) << ratio << " row " << y;
        continue;
      }
      if (!line.empty()) {
        // An ellipse enlarged from the bitmap at ratio 2 would shift its left side by even
        // amounts, so one odd shift between rows shows finer drawing. Comparing with 0 also
        // accepts negative odd steps, whose remainder is -1.
        if (previous >= 0 && (line.front().first - previous) % 2 != 0) oddStep = true;
        previous = line.front().first;
      }
    }
    EXPECT_TRUE(oddStep) << ratio << ": the outline moves by single device pixels";
    // Has no screen image; its default pen, black and one pixel wide, equals the one set above, so
    // the bitmaps can be compared whole.
    Surface plain;
    plain.Canvas.Brush.Color = Red;
    plain.Canvas.Ellipse(cell);
    EXPECT_EQ(s.Image, plain.Image) << "the bitmap's own ellipse is unchanged";
    s.Canvas.Brush.Color = White;
    s.Canvas.FillRect(cell);
    for (int y = 0; y < s.Screen.height(); ++y)
      EXPECT_TRUE(s.Runs(y, Red).empty() && s.Runs(y, Black).empty()) << ratio << " row " << y;
  }
}

TEST(ScaledCanvas, ANewScreenImageStartsFromTheBitmap) {
  Surface s;
  s.Canvas.Brush.Color = Red;
  // Drawn before the screen image is attached, so the red can reach it just through the copy that
  // SetScreen makes.
  s.Canvas.FillRect({3, 4, 5, 6});
  QImage screen;
  s.Canvas.SetScreen(&screen, 2);
  EXPECT_EQ(screen.size(), QSize(80, 80));
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      EXPECT_EQ(FromQRgb(screen.pixel(x, y)), x >= 6 && x < 10 && y >= 8 && y < 12 ? Red : White);
}

}  // namespace
