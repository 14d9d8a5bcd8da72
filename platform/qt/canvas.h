// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A drawing surface over a persistent bitmap, with the rules of the classic GDI canvas: a brush
// and a pen that persist between calls, rectangles whose right and bottom edges are exclusive,
// ellipses inscribed wholly inside their rectangle, lines whose end point is not drawn. No
// antialiasing: every call sets whole pixels of one colour, so results are pixel-exact.
//
// On a screen with more device pixels to the pixel (a device pixel ratio above 1) the canvas
// draws every call a second time into a screen image of the device's resolution: pixel x of the
// bitmap covers the device columns floor(x × ratio) .. floor((x + 1) × ratio) − 1 (the last one
// reaching the image's edge), so rectangles, frames and lines cover exactly the device pixels of
// the bitmap pixels they cover, and a one-pixel line stays one device pixel wide below a ratio
// of 2. Ellipses are drawn anew at the device's resolution, inscribed in the device pixels of
// their rectangle, their outline floor(pen width × ratio) device pixels wide (at least one).

#include <QImage>
#include <cstdint>
#include <functional>

// A colour as 0x00BBGGRR: red in the low byte, black is 0.
using TColor = uint32_t;

// A rectangle in pixels; Right and Bottom are exclusive.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// The fill colour of FillRect, FrameRect and Ellipse.
struct TBrush {
  TColor Color = 0x00FFFFFF;
};

// The colour and width (pixels, 1 or more) of lines and ellipse outlines.
struct TPen {
  TColor Color = 0x00000000;
  int Width = 1;
};

// Converts between 0x00BBGGRR and Qt's 0xAARRGGBB.
QRgb ToQRgb(TColor color);
TColor FromQRgb(QRgb rgb);

// Draws into an image that the caller owns (an image control's bitmap). After every drawing call
// `changed` runs so that the owner can repaint itself. Window thread.
class TCanvas {
 public:
  TCanvas(QImage& image, std::function<void()> changed = {});

  // Draws from now on into `screen` too, an image of the bitmap drawn at `ratio` device pixels
  // to the pixel, which this call makes of the right size and fills with the bitmap's pixels as
  // they are; a ratio of 1 (or less) or a null image stops that.
  void SetScreen(QImage* screen, qreal ratio);
  // The ratio drawn at; 1 when there is no screen image.
  qreal Ratio() const { return Screen != nullptr ? ScreenRatio : 1.0; }
  // The device pixel edge of bitmap coordinate `x` along an image side of `size` pixels.
  static int DeviceEdge(int x, int size, qreal ratio);

  TBrush Brush;
  TPen Pen;
  // While true, calls draw into the screen image alone: for drawing a picture again at the
  // screen's resolution without changing the bitmap.
  bool ScreenOnly = false;

  // Fills the rectangle with the brush.
  void FillRect(const TRect& r);
  // Paints a border one pixel wide with the brush along the inside of the rectangle.
  void FrameRect(const TRect& r);
  // Fills the ellipse inscribed in the rectangle with the brush and outlines it with the pen;
  // every pixel set lies inside the rectangle.
  void Ellipse(const TRect& r);
  // Sets the current position for the next LineTo.
  void MoveTo(int x, int y);
  // Draws a line with the pen from the current position to (x, y), that point itself not
  // included, and makes (x, y) the current position. A pen w pixels wide covers, around each
  // point of the line, the w × w square reaching w / 2 pixels left of and above it.
  void LineTo(int x, int y);
  // The colour of one pixel; white outside the image.
  TColor Pixel(int x, int y) const;

 private:
  void SetPixel(int x, int y, TColor color);
  // Fills the screen image's device pixels of bitmap rectangle r (clipped to the bitmap).
  void FillScreen(const TRect& r, QRgb c);
  // Row y of the image (inside it) for writing whole pixels; the image is made 32 bits per pixel
  // first if it is not, so that filling a run costs one detach check, not one per pixel.
  QRgb* Row(int y);
  void Changed();

  QImage& Image;
  std::function<void()> OnChanged;
  int PenX = 0;  // current position, pixels
  int PenY = 0;
  QImage* Screen = nullptr;  // the device-resolution image, or null
  qreal ScreenRatio = 1.0;   // device pixels per bitmap pixel
};
