// SPDX-License-Identifier: GPL-2.0-or-later
// The window on a screen of LUMIGRID_TEST_SCALE device pixels to the pixel, offscreen: the board,
// the thumbnails and the swatches drawn at the device's resolution (whole device pixels, lines
// not doubled below 2, ellipses at full resolution), the toolbar's images taken from their
// larger drawings, and the window showing these pictures pixel for pixel. At 2 the board is
// compared with testdata/board-2x.png, drawn by tools/draw_images.py from the board's rules.

#include <QDir>
#include <QtTest>
#include <cmath>

#include "model/palette.h"
#include "testsupport/window_test.h"

namespace {

constexpr qreal Scale = LUMIGRID_TEST_SCALE;

// The colour of a device pixel of an image.
TColor At(const QImage& image, int x, int y) {
  return FromQRgb(image.pixel(x, y));
}

// The runs [first, last) of device row y of `image` that have colour c.
std::vector<std::pair<int, int>> Runs(const QImage& image, int y, TColor c) {
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < image.width(); ++x)
    if (At(image, x, y) == c) {
      if (!runs.empty() && runs.back().second == x)
        ++runs.back().second;
      else
        runs.push_back({x, x + 1});
    }
  return runs;
}

// Where `part` lies in `whole`, pixel for pixel, if anywhere.
bool Contains(const QImage& whole, const QImage& part, QPoint at) {
  const QImage w = whole.convertToFormat(QImage::Format_RGB32);
  const QImage p = part.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      if (w.pixel(at.x() + x, at.y() + y) != p.pixel(x, y)) return false;
  return true;
}

}  // namespace

class THiDpiTest : public TWindowTest {
  Q_OBJECT

  // The cells and the playhead's column of testdata/board-2x.png (tools/draw_images.py).
  void DrawTheReferencePattern() {
    struct TCell {
      int Row, Column, Colour;
    };
    const TCell cells[] = {{0, 0, 1},  {31, 31, 8}, {16, 16, 5}, {15, 15, 3}, {0, 16, 2},
                           {16, 0, 4}, {10, 20, 6}, {20, 10, 7}, {5, 15, 2}};
    const std::array<TStaticText*, 8> swatches = {
        Form->StaticText1, Form->StaticText2, Form->StaticText3, Form->StaticText4,
        Form->StaticText5, Form->StaticText6, Form->StaticText7, Form->StaticText8};
    for (const TCell& c : cells) {
      Form->StaticText1Click(swatches[size_t(c.Colour - 1)]);
      const TRect r = Form->CellRect(c.Column, c.Row);
      Form->Image1MouseUp(Qt::LeftButton, Qt::NoModifier, r.Left, r.Top);
    }
    TMessage column(WmApp, 16, 0);
    Form->OnPlayColumn(column);
  }

 private slots:
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }

  void ImagesAreDrawnAtTheDeviceResolution() {
    QCOMPARE(Form->devicePixelRatioF(), Scale);
    QCOMPARE(Form->Image1->Canvas.Ratio(), Scale);
    // The one-pixel pictures are what they are at 1: the program's own state.
    QCOMPARE(Form->Image1->Bitmap.size(), QSize(320, 320));
    const int board = int(std::ceil(320 * Scale));
    QCOMPARE(Form->Image1->Screen.size(), QSize(board, board));
    QCOMPARE(Form->ImageS1->Screen.size(),
             QSize(int(std::ceil(34 * Scale)), int(std::ceil(34 * Scale))));
  }

  // Every grid line is whole device pixels, a thin one floor(scale) wide and the middle one the
  // device pixels of its two pixels, the same all along: no line is doubled where another is not.
  void GridLinesKeepOneWidth() {
    const QImage& screen = Form->Image1->Screen;
    const int thin = int(std::floor(Scale));
    const int wide = TCanvas::DeviceEdge(161, 320, Scale) - TCanvas::DeviceEdge(159, 320, Scale);
    for (int y = 0; y < screen.height(); y += 3) {
      const auto lines = Runs(screen, y, ClBlack);
      if (lines.size() == 1) continue;  // along a horizontal line
      QCOMPARE(int(lines.size()), 32);
      for (size_t i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i].second - lines[i].first, i == 16 ? wide : thin);
    }
  }

  void BoardAtTwoIsTheReference() {
    if (Scale != 2) QSKIP("the reference is drawn at 2");
    DrawTheReferencePattern();
    const QImage reference = QImage(QStringLiteral(LUMIGRID_TESTDATA "/board-2x.png"))
                                 .convertToFormat(QImage::Format_RGB32);
    QVERIFY(!reference.isNull());
    QImage drawn = Form->Image1->Screen.convertToFormat(QImage::Format_RGB32);
    drawn.setDevicePixelRatio(1);
    if (drawn != reference) {
      const QString out = QDir(QDir::tempPath()).filePath("lumigrid-board-2x.png");
      drawn.save(out);
      QFAIL(qPrintable("the board differs from testdata/board-2x.png; see " + out));
    }
    // The window moved to a screen of another ratio and back: the screen image is made again
    // from the bitmap, and the view draws its ellipses anew.
    TImage& board = *Form->Image1;
    board.Canvas.SetScreen(&board.Screen, 1);
    board.Canvas.SetScreen(&board.Screen, Scale);
    QVERIFY(board.Screen.convertToFormat(QImage::Format_RGB32) != reference);
    board.OnRatioChanged();
    drawn = board.Screen.convertToFormat(QImage::Format_RGB32);
    drawn.setDevicePixelRatio(1);
    QCOMPARE(drawn, reference);
  }

  // The window shows the device pictures as they are (not enlarged or smoothed), and the
  // toolbar's images at this scale are their larger drawings.
  void WindowShowsThePicturesPixelForPixel() {
    DrawTheReferencePattern();
    Form->StaticText1Click(Form->StaticText5);
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
    const QImage window = Form->grab().toImage();
    QCOMPARE(window.devicePixelRatio(), Scale);
    auto device = [](QWidget* w, QWidget* root) {
      const QPoint p = w->mapTo(root, QPoint(0, 0));
      return QPoint(int(std::lround(p.x() * Scale)), int(std::lround(p.y() * Scale)));
    };
    QVERIFY(Contains(window, Form->Image1->Screen, device(Form->Image1, Form.get())));
    QVERIFY(Contains(window, Form->ImageS1->Screen, device(Form->ImageS1, Form.get())));
    // The sunken swatch: its edge is floor(scale) device pixels of shadow, then its colour.
    const QPoint swatch = device(Form->StaticText5, Form.get());
    const int edge = int(std::floor(Scale));
    const QPoint middle = swatch + QPoint(int(12 * Scale), int(12 * Scale));
    const TColor colour = Palette[5];
    QCOMPARE(At(window, middle.x(), middle.y()), colour);
    QCOMPARE(At(window, swatch.x() + edge, middle.y()), colour);
    QVERIFY(At(window, swatch.x() + edge - 1, middle.y()) != colour);
    QVERIFY(At(window, middle.x(), swatch.y() + edge - 1) != colour);

    const QString larger = Scale == 1.5 ? QStringLiteral("@1.5x") : QStringLiteral("@2x");
    QImage drawnIcon = QImage(":/images/new" + larger + ".png")
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage shown = Form->ToolButton1->icon()
                       .pixmap(QSize(16, 16), Scale)
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (Scale == 2 || Scale == 1.5) {
      shown.setDevicePixelRatio(1);
      drawnIcon.setDevicePixelRatio(1);
      QCOMPARE(shown, drawnIcon);
    } else {
      QVERIFY(shown.width() >= int(16 * Scale));
    }
  }
};

int main(int argc, char** argv) {
  // The screen's scale is this test's own, whatever the environment asks.
  for (const char* name : {"QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                           "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_USE_PHYSICAL_DPI"})
    qunsetenv(name);
  qputenv("QT_SCALE_FACTOR", QByteArray::number(Scale));
  qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough");
  QApplication app(argc, argv);
  THiDpiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "hidpi_test.moc"
