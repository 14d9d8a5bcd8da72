// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Draws into `image` the ellipse inscribed in the rectangle left, top, w × h (image pixels, which
// may reach outside it): a pixel belongs to the ellipse when its centre does, and the outline is
// the ring of those within `pw` steps of one that does not. Pixel centres outside the rectangle
// are never inside, which keeps the figure within it. The test is symmetric about the middle, so
// each row of the ellipse is the one run [lo[y], w - lo[y]) of the rectangle's columns.
void DrawEllipse(QImage& image, int left, int top, int w, int h, int pw, QRgb pen, QRgb brush) {
  if (w <= 0 || h <= 0) return;
  const double rx = w / 2.0, ry = h / 2.0;
  std::vector<int> lo(static_cast<size_t>(h));
  // Finds the first column inside the ellipse for each row. With w = h = 4, row 0 has dy = -0.75:
  // column 0 gives 0.5625 + 0.5625 > 1, column 1 gives 0.0625 + 0.5625, so lo[0] = 1 and the run
  // is columns 1 and 2. A row with no centre inside gets lo = w, an empty run.
  for (int y = 0; y < h; ++y) {
    const double dy = (y + 0.5 - ry) / ry;
    int x = 0;
    for (; x < w; ++x) {
      const double dx = (x + 0.5 - rx) / rx;
      if (dx * dx + dy * dy <= 1.0) break;
    }
    lo[size_t(y)] = x;
  }
  auto inside = [&](int x, int y) {
    return y >= 0 && y < h && x >= lo[size_t(y)] && x < w - lo[size_t(y)];
  };
  pw = std::max(pw, 1);
  auto onOutline = [&](int x, int y) {
    for (int d = 1; d <= pw; ++d)
      if (!inside(x - d, y) || !inside(x + d, y) || !inside(x, y - d) || !inside(x, y + d))
        return true;
    return false;
  };
  // The rows are written below as 32-bit QRgb values, so an image of another depth is converted
  // first.
  if (image.depth() != 32) image.convertTo(QImage::Format_RGB32);
  for (int y = std::max(0, -top); y < h && top + y < image.height(); ++y) {
    // x counts from the rectangle's left edge, so image column 0 is x = -left; both ends are cut
    // to the image because the raw row pointer checks nothing.
    const int first = std::max(lo[size_t(y)], -left);
    const int last = std::min(w - lo[size_t(y)], image.width() - left);
    if (first >= last) continue;
    QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(top + y));
    for (int x = first; x < last; ++x) row[left + x] = onOutline(x, y) ? pen : brush;
  }
}

}  // namespace

// TColor keeps red in the lowest byte, QRgb keeps blue there: 0x0000FF becomes opaque red,
// 0xFFFF0000.
QRgb ToQRgb(TColor color) {
  return qRgb(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

TColor FromQRgb(QRgb rgb) {
  return TColor(qRed(rgb)) | TColor(qGreen(rgb)) << 8 | TColor(qBlue(rgb)) << 16;
}

TCanvas::TCanvas(QImage& image, std::function<void()> changed)
    : Image(image), OnChanged(std::move(changed)) {}

void TCanvas::SetScreen(QImage* screen, qreal ratio) {
  if (screen == nullptr || ratio <= 1.0) {
    Screen = nullptr;
    ScreenRatio = 1.0;
    return;
  }
  Screen = screen;
  ScreenRatio = ratio;
  const int W = Image.width(), H = Image.height();
  *Screen = QImage(DeviceEdge(W, W, ratio), DeviceEdge(H, H, ratio), QImage::Format_RGB32);
  // The assignment above replaced the whole image, its pixel ratio included, so the ratio is set
  // after it.
  Screen->setDevicePixelRatio(ratio);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) FillScreen({x, y, x + 1, y + 1}, Image.pixel(x, y));
}

// Neighbouring pixels share an edge, so their device blocks meet without gap or overlap: size 3 at
// ratio 1.5 gives edges 0, 1, 3, 5. The last edge rounds up, which is also the size SetScreen
// allocates; 1e-9 absorbs floating-point error near whole numbers.
int TCanvas::DeviceEdge(int x, int size, qreal ratio) {
  if (x <= 0) return 0;
  if (x >= size) return int(std::ceil(size * ratio - 1e-9));
  return int(std::floor(x * ratio + 1e-9));
}

void TCanvas::FillScreen(const TRect& r, QRgb c) {
  const int W = Image.width(), H = Image.height();
  const int left = DeviceEdge(std::max(r.Left, 0), W, ScreenRatio);
  const int right = DeviceEdge(std::min(r.Right, W), W, ScreenRatio);
  const int top = DeviceEdge(std::max(r.Top, 0), H, ScreenRatio);
  const int bottom = DeviceEdge(std::min(r.Bottom, H), H, ScreenRatio);
  for (int y = top; y < bottom && left < right; ++y)
    std::fill_n(reinterpret_cast<QRgb*>(Screen->scanLine(y)) + left, right - left, c);
}

// Leaves reporting to the caller: FrameRect and LineTo call Changed once, after all their pixels.
void TCanvas::SetPixel(int x, int y, TColor color) {
  if (x < 0 || y < 0 || x >= Image.width() || y >= Image.height()) return;
  if (!ScreenOnly) Image.setPixel(x, y, ToQRgb(color));
  if (Screen != nullptr) FillScreen({x, y, x + 1, y + 1}, ToQRgb(color));
}

// Reads Image alone, so what was drawn under ScreenOnly is not seen; outside the image the answer
// is white.
TColor TCanvas::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= Image.width() || y >= Image.height()) return 0x00FFFFFF;
  return FromQRgb(Image.pixel(x, y));
}

// y is not checked here; FillRect clips it first. Writes through the pointer reach neither Screen
// nor OnChanged.
QRgb* TCanvas::Row(int y) {
  if (Image.depth() != 32) Image.convertTo(QImage::Format_RGB32);
  return reinterpret_cast<QRgb*>(Image.scanLine(y));
}

void TCanvas::Changed() {
  if (OnChanged) OnChanged();
}

void TCanvas::FillRect(const TRect& r) {
  const int left = std::max(r.Left, 0), right = std::min(r.Right, Image.width());
  const int top = std::max(r.Top, 0), bottom = std::min(r.Bottom, Image.height());
  const QRgb c = ToQRgb(Brush.Color);
  for (int y = top; y < bottom && left < right && !ScreenOnly; ++y)
    std::fill_n(Row(y) + left, right - left, c);
  if (Screen != nullptr && left < right && top < bottom) FillScreen({left, top, right, bottom}, c);
  Changed();
}

void TCanvas::FrameRect(const TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  // Right and Bottom are exclusive: Right = 5 puts the right side in column 4.
  for (int x = r.Left; x < r.Right; ++x) {
    SetPixel(x, r.Top, Brush.Color);
    SetPixel(x, r.Bottom - 1, Brush.Color);
  }
  for (int y = r.Top; y < r.Bottom; ++y) {
    SetPixel(r.Left, y, Brush.Color);
    SetPixel(r.Right - 1, y, Brush.Color);
  }
  Changed();
}

void TCanvas::Ellipse(const TRect& r) {
  const int w = r.Right - r.Left, h = r.Bottom - r.Top;
  if (w <= 0 || h <= 0) return;
  const QRgb pen = ToQRgb(Pen.Color), brush = ToQRgb(Brush.Color);
  if (!ScreenOnly) DrawEllipse(Image, r.Left, r.Top, w, h, Pen.Width, pen, brush);
  if (Screen != nullptr) {
    const int W = Image.width(), H = Image.height();
    const int left = DeviceEdge(r.Left, W, ScreenRatio), top = DeviceEdge(r.Top, H, ScreenRatio);
    // Scales the pen, rounding down but never below 1: width 3 at ratio 1.5 gives 4.
    const int pw = std::max(1, int(std::floor(std::max(Pen.Width, 1) * ScreenRatio + 1e-9)));
    DrawEllipse(*Screen, left, top, DeviceEdge(r.Right, W, ScreenRatio) - left,
                DeviceEdge(r.Bottom, H, ScreenRatio) - top, pw, pen, brush);
  }
  Changed();
}

void TCanvas::MoveTo(int x, int y) {
  PenX = x;
  PenY = y;
}

void TCanvas::LineTo(int x, int y) {
  // Bresenham from the current position, stopping before the end point.
  const int dx = std::abs(x - PenX), sx = PenX < x ? 1 : -1;
  const int dy = -std::abs(y - PenY), sy = PenY < y ? 1 : -1;
  const int pw = std::max(Pen.Width, 1);
  // dy is negative, so err starts as the difference of the distances. From (0, 0) to (3, 1) it
  // starts at 2, and the loop paints (0, 0), (1, 0) and (2, 1).
  int cx = PenX, cy = PenY, err = dx + dy;
  while (cx != x || cy != y) {
    // The pen is a square about the current point: width 3 covers cx - 1 to cx + 1, width 2 covers
    // cx - 1 and cx.
    for (int oy = 0; oy < pw; ++oy)
      for (int ox = 0; ox < pw; ++ox) SetPixel(cx - pw / 2 + ox, cy - pw / 2 + oy, Pen.Color);
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      cx += sx;
    }
    if (e2 <= dx) {
      err += dx;
      cy += sy;
    }
  }
  // The unpainted end point becomes the new start, so a following LineTo to another point paints
  // it.
  PenX = x;
  PenY = y;
  Changed();
}
