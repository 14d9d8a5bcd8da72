// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the real main window offscreen with a scripted MIDI output and a timer whose ticks the
// test fires by hand.

#include "app/Unit1.h"

#include <QScopeGuard>
#include <QtTest>
#include <string>
#include <vector>

#include "model/palette.h"
#include "model/tables.h"
#include "platform/qt/application.h"
#include "platform/timer/periodic_timer.h"
#include "smf/record_buffer.h"
#include "testsupport/fake_delivery_clock.h"
#include "testsupport/window_test.h"

namespace {

// Gives the centre of w in root's coordinates, the form in which LongHintAt takes its point. For
// ToolButton1, at (0, 2) in a toolbar at (0, 0) and 25 by 23 pixels, the centre (12, 11) becomes
// (12, 13).
QPoint CentreIn(QWidget* w, QWidget* root) {
  return w->mapTo(root, w->rect().center());
}

// Notes the column of every column message its object handles, in order.
class TColumnSpy : public QObject {
 public:
  std::vector<uintptr_t> Columns;

 protected:
  // Returning false lets the event go on to its receiver, so the window still lights the column
  // while the spy notes it. The cast is unchecked and rests on WmApp events being TMessage
  // objects.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Type(WmApp)) Columns.push_back(static_cast<TMessage*>(e)->WParam);
    return false;
  }
};

}  // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

  TCallLog Log;
  // The declaration order matters: members are destroyed in reverse, so the window goes before the
  // timer and output it holds references to, and the log outlives the fakes that write to it.
  std::unique_ptr<TFakeMidi> Midi;
  std::unique_ptr<TFakeTimer> Timer;
  std::unique_ptr<TMainForm> Form;

  void Make(uint32_t openResult = MmSysErrNoError) {
    // The old window must go first, because its teardown still calls the old fakes, which the
    // assignments below destroy. Clearing the log only afterwards keeps those teardown calls out
    // of the new test's record.
    Form.reset();
    Log.clear();
    Midi = std::make_unique<TFakeMidi>(&Log);
    // Set before the window is built, since the constructor already opens the output. Any value
    // but MmSysErrNoError lets a test run without a device.
    Midi->OpenResult = openResult;
    Timer = std::make_unique<TFakeTimer>(&Log);
    Form = std::make_unique<TMainForm>(*Midi, *Timer);
  }
  // Reads the control's own canvas, not the screen, so the window need not be shown.
  TColor Board(int x, int y) const { return Form->Image1->Canvas.Pixel(x, y); }
  // A thumbnail shows one pixel per cell inside a one-pixel ring, 32 + 2 = 34 pixels across. Cell
  // (c, r) is therefore at pixel (c + 1, r + 1).
  TColor Thumb(int session, int x, int y) const {
    return Form->View->ThumbCanvas[size_t(session)]->Pixel(x, y);
  }
  // Takes the row before the column, while CellRect and LooksLit take the column first. Swapped
  // arguments would still compile.
  int32_t Cell(int session, int r, int c) const { return Form->Sessions[session].Get(r, c); }
  // Whether every pixel of `rect` on the board has `color`.
  bool BoardFilled(const TRect& rect, TColor color) const {
    // Right and Bottom are exclusive, as in CellRect, and the first wrong pixel ends the scan.
    for (int y = rect.Top; y < rect.Bottom; ++y)
      for (int x = rect.Left; x < rect.Right; ++x)
        if (Board(x, y) != color) return false;
    return true;
  }
  // Whether the thumbnail's outer ring is all `color`.
  bool RingIs(TImage* thumb, TColor color) const {
    for (int i = 0; i < 34; ++i)
      for (QPoint p : {QPoint(i, 0), QPoint(i, 33), QPoint(0, i), QPoint(33, i)})
        if (thumb->Canvas.Pixel(p.x(), p.y()) != color) return false;
    return true;
  }
  // The lit look: colour in the middle, black outline on the sides, a white corner.
  bool LooksLit(int32_t c, int32_t r, TColor color) const {
    // For cell (0, 0) the rectangle is {1, 1, 10, 10}: the middle (5, 5) must have the colour, (1,
    // 5) and (5, 9) must be black and the corner (1, 1) white. A cell under the playhead is filled
    // to its edges with the colour, so it fails here and passes BoardFilled instead.
    const TRect rc = Form->CellRect(c, r);
    const int mx = (rc.Left + rc.Right) / 2, my = (rc.Top + rc.Bottom) / 2;
    return Board(mx, my) == color && Board(rc.Left, my) == ClBlack &&
           Board(mx, rc.Bottom - 1) == ClBlack && Board(rc.Left, rc.Top) == ClWhite;
  }
  // Fires ticks until `columns` note ticks have run, then handles the column messages.
  void Play(int columns) {
    for (int i = 0; i < columns; ++i) {
      // A note tick starts from Phase 0. When the last one left another phase, one more tick is
      // fired first to come back to it, so each round of the loop plays one column.
      if (Form->Engine.Phase != 0) Timer->Fire();
      Timer->Fire();
    }
    // PostColumn only queues its message, and no event loop runs here, so the queue is emptied by
    // hand. With an output latency the columns may still be waiting in the delivery and not yet be
    // in this queue.
    QCoreApplication::sendPostedEvents(Form.get());
  }
  void Release(Qt::MouseButton button, int x, int y) {
    // Calls the handler directly, with no press before it, so that a test can also pass points
    // outside the image.
    Form->Image1MouseUp(button, Qt::NoModifier, x, y);
  }

 private slots:
  // Qt Test calls init() before each test function and cleanup() after it, also when a check has
  // failed.
  void init() { Make(); }
  void cleanup() {
    Form.reset();
    // The hook is static and may hold a lambda that refers to a finished test's locals, so it must
    // not survive into the next test.
    TApplication::ExceptionShower = nullptr;
  }

  void LayoutGeometry() {
    QCOMPARE(Form->size(), QSize(487, 429));
    // A fixed size shows as equal minimum and maximum sizes.
    QCOMPARE(Form->minimumSize(), Form->maximumSize());
    QVERIFY(!(Form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(Form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(Form->windowTitle(), QStringLiteral("LUMIGRID"));
    struct TPlace {
      QWidget* Control;
      QWidget* Parent;
      QRect Geometry;
    };
    TMainForm& f = *Form;
    // Positions are relative to the parent control. Swatch 4 has index 3, so x = 8 + 32 * (3 % 2)
    // = 40 and y = 8 + 32 * (3 / 2) = 40. ImageS6 has Tag 5, so y = 8 + 40 * 5 = 208.
    const std::vector<TPlace> places = {
        {f.ToolBar1, &f, {0, 0, 487, 33}},
        {f.ToolButton1, f.ToolBar1, {0, 2, 25, 23}},
        {f.ToolButton2, f.ToolBar1, {25, 2, 25, 23}},
        {f.ToolButton3, f.ToolBar1, {50, 2, 25, 23}},
        {f.ToolButton4, f.ToolBar1, {75, 2, 8, 23}},
        {f.ToolButtonRecording, f.ToolBar1, {83, 2, 25, 23}},
        {f.ToolButton10, f.ToolBar1, {108, 2, 8, 23}},
        {f.ToolButton5, f.ToolBar1, {116, 2, 25, 23}},
        {f.ToolButton6, f.ToolBar1, {141, 2, 8, 23}},
        {f.ToolButton7, f.ToolBar1, {149, 2, 25, 23}},
        {f.Image1, &f, {72, 40, 320, 320}},
        {f.Panel1, &f, {408, 40, 73, 137}},
        {f.StaticText1, f.Panel1, {8, 8, 25, 25}},
        {f.StaticText2, f.Panel1, {40, 8, 25, 25}},
        {f.StaticText3, f.Panel1, {8, 40, 25, 25}},
        {f.StaticText4, f.Panel1, {40, 40, 25, 25}},
        {f.StaticText5, f.Panel1, {8, 72, 25, 25}},
        {f.StaticText6, f.Panel1, {40, 72, 25, 25}},
        {f.StaticText7, f.Panel1, {8, 104, 25, 25}},
        {f.StaticText8, f.Panel1, {40, 104, 25, 25}},
        {f.TrackBar, &f, {64, 368, 337, 25}},
        {f.Panel2, &f, {8, 40, 49, 329}},
        {f.ImageS1, f.Panel2, {8, 8, 34, 34}},
        {f.ImageS2, f.Panel2, {8, 48, 34, 34}},
        {f.ImageS3, f.Panel2, {8, 88, 34, 34}},
        {f.ImageS4, f.Panel2, {8, 128, 34, 34}},
        {f.ImageS5, f.Panel2, {8, 168, 34, 34}},
        {f.ImageS6, f.Panel2, {8, 208, 34, 34}},
        {f.ImageS7, f.Panel2, {8, 248, 34, 34}},
        {f.ImageS8, f.Panel2, {8, 288, 34, 34}},
        {f.StatusBar1, &f, {0, 404, 487, 25}},
    };
    for (const TPlace& p : places) {
      QCOMPARE(p.Control->parentWidget(), p.Parent);
      QCOMPARE(p.Control->geometry(), p.Geometry);
    }
    const std::array<TImage*, 8> thumbs = {f.ImageS1, f.ImageS2, f.ImageS3, f.ImageS4,
                                           f.ImageS5, f.ImageS6, f.ImageS7, f.ImageS8};
    for (int k = 0; k < 8; ++k) {
      // The Tag decides which session a click selects, so it must follow the control's number and
      // not the order of creation.
      QCOMPARE(thumbs[size_t(k)]->Tag, k);
      QCOMPARE(thumbs[size_t(k)]->Bitmap.size(), QSize(34, 34));
    }
    QCOMPARE(f.Image1->Bitmap.size(), QSize(320, 320));
    // ImageS6 is created before ImageS5.
    const QObjectList order = f.Panel2->children();
    // QObject lists children in the order they were added, so their indexes give the order of
    // creation.
    QVERIFY(order.indexOf(f.ImageS6) < order.indexOf(f.ImageS5));
    const std::array<TStaticText*, 8> swatches = {f.StaticText1, f.StaticText2, f.StaticText3,
                                                  f.StaticText4, f.StaticText5, f.StaticText6,
                                                  f.StaticText7, f.StaticText8};
    // Swatch i carries palette entry i + 1, since cell value 0 means an empty cell and is no
    // colour to choose.
    for (int i = 0; i < 8; ++i) QCOMPARE(swatches[size_t(i)]->Color, Palette[size_t(i + 1)]);
  }

  void LayoutSettings() {
    TMainForm& f = *Form;
    QCOMPARE(f.TrackBar->minimum(), -100);
    QCOMPARE(f.TrackBar->maximum(), 100);
    QCOMPARE(f.TrackBar->singleStep(), 5);
    QCOMPARE(f.TrackBar->pageStep(), 10);
    QCOMPARE(f.TrackBar->tickInterval(), 10);
    QCOMPARE(f.TrackBar->tickPosition(), QSlider::TicksBelow);
    QCOMPARE(f.TrackBar->orientation(), Qt::Horizontal);
    // The slider is the one control that takes the focus.
    for (QWidget* w : f.findChildren<QWidget*>())
      if (w != f.TrackBar) QCOMPARE(w->focusPolicy(), Qt::NoFocus);
    // With focus refused by the other controls, a click on a button or the board cannot take the
    // arrow keys away from the slider.
    QVERIFY(f.TrackBar->focusPolicy() != Qt::NoFocus);
    QVERIFY(!f.ToolButton5->isEnabled());
    // This button has an image but no action, so there is nothing that could enable it or give it
    // a hint.
    QCOMPARE(f.ToolButton5->Action(), nullptr);
    QCOMPARE(f.ToolButton1->Action(), f.ActionFileNew);
    QCOMPARE(f.ToolButton2->Action(), f.ActionFileOpen);
    QCOMPARE(f.ToolButton3->Action(), f.ActionFileSave);
    QCOMPARE(f.ToolButtonRecording->Action(), f.ActionRecording);
    QCOMPARE(f.ToolButton7->Action(), f.ActionExit);
    // Copies of a QIcon share their cache key, so equal keys show that the button uses the very
    // entry of ImageList1 and not just a similar picture.
    QCOMPARE(f.ToolButtonRecording->icon().cacheKey(), f.ImageList1[5].cacheKey());
    QCOMPARE(int(f.ImageList1.size()), 7);
    // A resource path that cannot be loaded would give a null pixmap here, for instance when the
    // compiled-in images were not initialised.
    for (const QIcon& icon : f.ImageList1) QVERIFY(!icon.pixmap(16, 16).isNull());
    // QFont reports the family that was asked for, not the substitute that draws it, so this holds
    // on systems without that font.
    QCOMPARE(f.font().family(), QStringLiteral("ＭＳ Ｐゴシック"));
    QCOMPARE(f.font().pixelSize(), 12);
    QCOMPARE(f.OpenDialog.Kind, TFileDialog::TKind::Open);
    QCOMPARE(f.OpenDialog.DefaultExt, QStringLiteral("LGR"));
    QCOMPARE(f.OpenDialog.Filter, QStringLiteral("LUMIGRID File|*.LGR|全てのファイル|*.*"));
    QVERIFY(f.OpenDialog.FileMustExist);
    QCOMPARE(f.SaveDialog.Kind, TFileDialog::TKind::Save);
    QCOMPARE(f.SaveDialog.DefaultExt, QStringLiteral("LGR"));
    QCOMPARE(f.SaveDialog.Filter,
             QStringLiteral("LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*"));
    QVERIFY(f.SaveDialog.OverwritePrompt);
    QCOMPARE(f.ActionFileNew->Caption, QStringLiteral("新規作成(&N)"));
    QCOMPARE(f.ActionFileNew->Category, QStringLiteral("File"));
    QCOMPARE(f.ActionRecStop->Hint, QStringLiteral("停止|録音を停止して保存"));
    QCOMPARE(f.ActionRecStop->ImageIndex, 6);
    QCOMPARE(f.ActionExit->Category, QString());
  }

  // A hint has the form short|long: the long half goes to the status bar, the short half to the
  // tool tip of a button. Swatches and thumbnails have no hint of their own and answer with their
  // panel's long half. The expected text for ToolButton1 and ToolButton3 is their own hint, which
  // takes precedence over the action's.
  void HintTable() {
    TMainForm& f = *Form;
    struct THintCase {
      QWidget* Control;
      QString Status;
      QString Tooltip;
    };
    const std::vector<THintCase> cases = {
        {f.ToolButton1, "新しいセッションをつくる", "新規"},
        {f.ToolButton2, "ファイルを開く", "開く"},
        {f.ToolButton3, "現在のセッションを保存", "保存"},
        {f.ToolButtonRecording, "セッションを録音", "録音"},
        {f.ToolButton7, "アプリケーションの終了", "終了"},
        {f.ToolButton5, "", ""},
        {f.ToolButton4, "", ""},
        {f.ToolButton10, "", ""},
        {f.ToolButton6, "", ""},
        {f.StaticText1, "音色を変更", ""},
        {f.StaticText8, "音色を変更", ""},
        {f.Panel1, "音色を変更", ""},
        {f.ImageS1, "セッションを変更", ""},
        {f.ImageS5, "セッションを変更", ""},
        {f.Panel2, "セッションを変更", ""},
        {f.TrackBar, "速度を変更", "速度"},
        {f.Image1, "", ""},
        {f.StatusBar1, "", ""},
    };
    for (const THintCase& c : cases) {
      // Panels are probed in a corner that no child covers.
      const QPoint at = dynamic_cast<TPanel*>(c.Control) != nullptr
                            ? c.Control->mapTo(&f, QPoint(2, 2))
                            : CentreIn(c.Control, &f);
      // The long hint is looked up by position in the window, the tool tip on the control itself,
      // so a hint inherited from a panel shows only in the first check.
      QCOMPARE(LongHintAt(&f, at), c.Status);
      QCOMPARE(c.Control->toolTip(), c.Tooltip);
    }
    // The last tool button ends at x = 149 + 25 = 174, so x = 300 lies on the toolbar but on no
    // button.
    QCOMPARE(LongHintAt(&f, QPoint(300, 20)), QString());  // bare toolbar
    // The slider starts at x = 64, so this is its leftmost pixel column. The point of the next
    // check lies left of it and below Panel2, which ends at y = 40 + 329 = 369.
    QCOMPARE(LongHintAt(&f, QPoint(64, 380)), QStringLiteral("速度を変更"));
    QCOMPARE(LongHintAt(&f, QPoint(2, 380)), QString());  // window background
    QVERIFY(f.toolTip().isEmpty() && f.Panel1->toolTip().isEmpty() &&
            f.Image1->toolTip().isEmpty());

    // Swaps the action as the start of a recording does, but without starting one. Hint, tool tip
    // and image must all follow the action, in both directions.
    f.ToolButtonRecording->SetAction(f.ActionRecStop);
    QCOMPARE(LongHintAt(&f, CentreIn(f.ToolButtonRecording, &f)),
             QStringLiteral("録音を停止して保存"));
    QCOMPARE(f.ToolButtonRecording->toolTip(), QStringLiteral("停止"));
    QCOMPARE(f.ToolButtonRecording->icon().cacheKey(), f.ImageList1[6].cacheKey());
    f.ToolButtonRecording->SetAction(f.ActionRecording);
    QCOMPARE(f.ToolButtonRecording->toolTip(), QStringLiteral("録音"));
  }

  void StatusBarFollowsThePointer() {
    TMainForm& f = *Form;
    f.show();
    // The pointer moves below need a window that is really exposed. The status text follows while
    // events are handled, so those checks poll with QTRY_COMPARE.
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTest::mouseMove(f.ToolButton1);
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QStringLiteral("新しいセッションをつくる"));
    QTest::mouseMove(f.Image1);
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QString());
    QTest::mouseMove(f.StaticText3);
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QStringLiteral("音色を変更"));
    QTest::mouseMove(f.ToolButton5);  // disabled, no hint of its own
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QString());
    QTest::mouseMove(f.ImageS7);
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QStringLiteral("セッションを変更"));
    // A change of the button's action shows at once under a resting pointer.
    QTest::mouseMove(f.ToolButtonRecording);
    QTRY_COMPARE(f.StatusBar1->SimpleText(), QStringLiteral("セッションを録音"));
    f.ToolButtonRecording->SetAction(f.ActionRecStop);
    // A plain compare on purpose: no events are handled after SetAction, so the new text must
    // already be there when it returns.
    QCOMPARE(f.StatusBar1->SimpleText(), QStringLiteral("録音を停止して保存"));
  }

  void StartState() {
    TMainForm& f = *Form;
    QCOMPARE(f.CurrentSession(), 0);
    QCOMPARE(f.View->CurrentColor, 1);
    QCOMPARE(f.View->SelectedSwatch, f.StaticText1);
    QCOMPARE(f.StaticText1->BorderStyle(), TStaticBorderStyle::Sunken);
    for (TStaticText* s : {f.StaticText2, f.StaticText3, f.StaticText4, f.StaticText5,
                           f.StaticText6, f.StaticText7, f.StaticText8})
      QCOMPARE(s->BorderStyle(), TStaticBorderStyle::None);
    // The period in the middle position of the slider. It equals 180 plus the position, as
    // SliderSetsThePeriod shows at other positions.
    QCOMPARE(f.Engine.TickPeriod, 180);
    QCOMPARE(f.TrackBar->Position(), 0);
    QCOMPARE(f.Engine.PlayColumn, 0);
    QCOMPARE(f.Engine.BarTick, 0);
    QCOMPARE(f.Engine.Phase, 0);
    QCOMPARE(f.Engine.RecordBuffer.load(), nullptr);
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 1024; ++i) QCOMPARE(f.Sessions[k].Get(i), 0);
    QCOMPARE(f.View->CellHeight, 10);
    QCOMPARE(f.View->CellWidth, 10);
    QCOMPARE(f.View->Columns, 32);
    QCOMPARE(f.View->Rows, 32);
    QCOMPARE(f.View->MidColumn, 16);
    QCOMPARE(f.View->MidRow, 16);

    // Black frame on ImageS1 only; the other rings keep a new bitmap's white.
    QVERIFY(RingIs(f.ImageS1, ClBlack));
    for (TImage* t : {f.ImageS2, f.ImageS3, f.ImageS4, f.ImageS5, f.ImageS6, f.ImageS7, f.ImageS8})
      QVERIFY(RingIs(t, ClWhite));
    for (TImage* t : f.Panel2->findChildren<TImage*>())
      QCOMPARE(f.View->ThumbCanvas[size_t(t->Tag)], &t->Canvas);
    // The constructor passes ImageS6 ahead of ImageS5, so entry 4 is ImageS5 only if the view
    // places its canvases by Tag.
    QCOMPARE(f.View->ThumbCanvas[4], &f.ImageS5->Canvas);

    // The output has received the program setup and nothing else, since no tick has been fired
    // yet.
    QCOMPARE(std::vector<uint32_t>(ProgramSetup.begin(), ProgramSetup.end()), Midi->Messages);
    QCOMPARE(Timer->LastDelay, 180u);
    // The output is opened before the timer is set, so even the first tick finds the device ready.
    QCOMPARE(Log, (TCallLog{"open", "begin", "set"}));
  }

  void TimerStartsLastOnADrawnWindow() {
    // Built by hand instead of with Make(), because the hook has to be in the timer before the
    // constructor runs.
    Form.reset();
    Log.clear();
    Midi = std::make_unique<TFakeMidi>(&Log);
    Timer = std::make_unique<TFakeTimer>(&Log);
    // When the timer starts, the window under construction is complete: setup sent, board
    // ruled, frame drawn, sessions there.
    bool ready = false;
    // The hook runs inside the constructor, before Form is assigned, so the window is found among
    // the application's widgets. The dynamic_cast already works there, because the constructor's
    // body runs with the object's type being TMainForm.
    Timer->OnSetEvent = [&] {
      for (QWidget* w : QApplication::allWidgets())
        if (auto* form = dynamic_cast<TMainForm*>(w))
          ready = Midi->Messages.size() == ProgramSetup.size() &&
                  form->Image1->Canvas.Pixel(0, 5) == ClBlack && RingIs(form->ImageS1, ClBlack) &&
                  form->Sessions[7].Size() == GridColumns * GridRows;
    };
    Form = std::make_unique<TMainForm>(*Midi, *Timer);
    QVERIFY(ready);
    Play(1);
    QCOMPARE(Form->Engine.PlayColumn, 1);
  }

  void CellRects() {
    struct TCase {
      int C, R;
      TRect Rect;
    };
    // Right and bottom are exclusive. Cell 0 covers pixels 1 to 9 and is 9 wide; cell 16 starts
    // after the double middle line, covers 161 to 168 and is only 8 wide.
    for (const TCase& c : std::vector<TCase>{{0, 0, {1, 1, 10, 10}},
                                             {15, 0, {151, 1, 160, 10}},
                                             {16, 0, {161, 1, 169, 10}},
                                             {0, 16, {1, 161, 10, 169}},
                                             {16, 16, {161, 161, 169, 169}},
                                             {31, 31, {311, 311, 320, 320}}})
      QCOMPARE(Form->CellRect(c.C, c.R), c.Rect);
  }

  void EmptyBoardIsRuled() {
    // Lines at every tenth pixel, 32 each way, the middle ones two pixels wide, none on the
    // right or bottom edge.
    for (int x = 0; x < 320; ++x) {
      // The scan runs along y = 5 and x = 5, through the first row and column of cells, so it
      // meets only the lines that cross it. The double middle line covers pixels 159 and 160.
      const bool line = x % 10 == 0 || x == 159;
      QCOMPARE(Board(x, 5) == ClBlack, line);
      QCOMPARE(Board(5, x) == ClBlack, line);
    }
    QCOMPARE(Board(319, 319), ClWhite);
    for (int y = 0; y < 320; ++y) QCOMPARE(Board(160, y), ClBlack);
  }

  void ReleasesToggleTheCellUnderThePoint() {
    struct TCase {
      int X, Y, Column, Row;
    };
    // A point belongs to the cell at its coordinate divided by 10, so a pixel on a grid line
    // counts for the cell to its right or below: 9 gives column 0, 10 gives column 1 and 160 gives
    // column 16.
    for (const TCase& c : std::vector<TCase>{{9, 0, 0, 0},
                                             {10, 0, 1, 0},
                                             {319, 319, 31, 31},
                                             {160, 160, 16, 16},
                                             {150, 5, 15, 0}}) {
      Release(Qt::LeftButton, c.X, c.Y);
      QCOMPARE(Cell(0, c.Row, c.Column), 1);
      QVERIFY(LooksLit(c.Column, c.Row, Palette[1]));
      QCOMPARE(Thumb(0, c.Column + 1, c.Row + 1), Palette[1]);
      // The same release on a lit cell clears it, both in the grid and in the two pictures.
      Release(Qt::LeftButton, c.X, c.Y);
      QCOMPARE(Cell(0, c.Row, c.Column), 0);
      QVERIFY(BoardFilled(Form->CellRect(c.Column, c.Row), ClWhite));
      QCOMPARE(Thumb(0, c.Column + 1, c.Row + 1), ClWhite);
    }
    // The grid lines left of and above an erased cell are untouched.
    QCOMPARE(Board(160, 165), ClBlack);
    QCOMPARE(Board(165, 160), ClBlack);
  }

  void ReleasesOffTheBoardOrOfOtherButtonsDoNothing() {
    // QImage shares its data until one copy is changed, so this stays a snapshot while the board
    // is painted. The negative points matter because integer division rounds toward zero: -9 / 10
    // is 0, which would pass for column 0 if the range were tested only after dividing.
    const QImage before = Form->Image1->Bitmap;
    for (QPoint p : {QPoint(-1, 5), QPoint(5, -1), QPoint(320, 5), QPoint(5, 320), QPoint(-9, -9)})
      Release(Qt::LeftButton, p.x(), p.y());
    Release(Qt::RightButton, 5, 5);
    Release(Qt::MiddleButton, 5, 5);
    // The calls above enter at the handler; this one also takes the path through the control's own
    // mouse events.
    QTest::mouseClick(Form->Image1, Qt::RightButton, {}, QPoint(5, 5));
    QCOMPARE(Form->Image1->Bitmap, before);
    for (int i = 0; i < 1024; ++i) QCOMPARE(Form->Sessions[0].Get(i), 0);
  }

  void MouseGestures() {
    TMainForm& f = *Form;
    // A click lights; a double click lights and clears again.
    QTest::mouseClick(f.Image1, Qt::LeftButton, Qt::ShiftModifier, QPoint(25, 35));
    // The point (25, 35) is column 2, row 3, and the Shift key makes no difference.
    QCOMPARE(Cell(0, 3, 2), 1);
    QTest::mouseDClick(f.Image1, Qt::LeftButton, {}, QPoint(45, 35));
    // A double click reaches the board as press, release, double-click press, release.
    QCOMPARE(Cell(0, 3, 4), 0);
    // A drag changes only the cell under the release.
    QTest::mousePress(f.Image1, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(f.Image1, QPoint(50, 50));
    QTest::mouseRelease(f.Image1, Qt::LeftButton, {}, QPoint(95, 95));
    QCOMPARE(Cell(0, 0, 0), 0);
    // The release at (95, 95) decides: column 9, row 9. With the cell lit by the first click, the
    // count below must be 2, so the cells passed on the way stayed empty.
    QCOMPARE(Cell(0, 9, 9), 1);
    int lit = 0;
    for (int i = 0; i < 1024; ++i) lit += Form->Sessions[0].Get(i) != 0;
    QCOMPARE(lit, 2);
  }

  void ColoursAndRecolouring() {
    TMainForm& f = *Form;
    QTest::mouseClick(f.StaticText3, Qt::LeftButton);
    Release(Qt::LeftButton, 55, 55);
    QCOMPARE(Cell(0, 5, 5), 3);
    QVERIFY(LooksLit(5, 5, Palette[3]));
    QTest::mouseClick(f.StaticText5, Qt::LeftButton);
    const QImage before = f.Image1->Bitmap;
    QCOMPARE(f.View->CurrentColor, 5);
    QCOMPARE(f.StaticText5->BorderStyle(), TStaticBorderStyle::Sunken);
    QCOMPARE(f.StaticText3->BorderStyle(), TStaticBorderStyle::None);
    QCOMPARE(f.StaticText1->BorderStyle(), TStaticBorderStyle::None);
    QCOMPARE(f.View->SelectedSwatch, f.StaticText5);
    QCOMPARE(f.Image1->Bitmap, before);  // choosing a colour draws nothing
    // The cell holds colour 3 while colour 5 is chosen. A release on a lit cell clears it whatever
    // its colour, so recolouring takes two releases.
    Release(Qt::LeftButton, 55, 55);
    QCOMPARE(Cell(0, 5, 5), 0);
    Release(Qt::LeftButton, 55, 55);
    QCOMPARE(Cell(0, 5, 5), 5);
    QCOMPARE(Thumb(0, 6, 6), Palette[5]);
    // The sunken swatch again changes nothing.
    QTest::mouseClick(f.StaticText5, Qt::LeftButton);
    QCOMPARE(f.StaticText5->BorderStyle(), TStaticBorderStyle::Sunken);
    QCOMPARE(f.View->CurrentColor, 5);
    // Every swatch maps back to its palette entry.
    for (TStaticText* s : {f.StaticText1, f.StaticText2, f.StaticText3, f.StaticText4,
                           f.StaticText5, f.StaticText6, f.StaticText7, f.StaticText8}) {
      // Calls the handler itself, so the loop also covers a swatch that is already sunken, and
      // exactly one must be sunken after each call.
      f.StaticText1Click(s);
      QCOMPARE(Palette[size_t(f.View->CurrentColor)], s->Color);
      int sunken = 0;
      for (TStaticText* o : f.Panel1->findChildren<TStaticText*>())
        sunken += o->BorderStyle() == TStaticBorderStyle::Sunken;
      QCOMPARE(sunken, 1);
    }
  }

  void PlayheadSteps() {
    TMainForm& f = *Form;
    // Colour 2 makes the squares differ from the colour chosen at the start. The cells lie in the
    // first and last columns, for the wrap-around, and in column 16, whose squares are narrower.
    f.StaticText1Click(f.StaticText2);
    Release(Qt::LeftButton, 315, 5);    // column 31, row 0
    Release(Qt::LeftButton, 5, 5);      // column 0, row 0
    Release(Qt::LeftButton, 5, 15);     // column 0, row 1
    Release(Qt::LeftButton, 165, 165);  // column 16, row 16
    Release(Qt::LeftButton, 165, 5);    // column 16, row 0
    // First note tick: column 0 plays, column 31 is drawn lit again.
    Play(1);
    QVERIFY(BoardFilled(f.CellRect(0, 0), Palette[2]));
    QVERIFY(BoardFilled(f.CellRect(0, 1), Palette[2]));
    // The column before column 0 is column 31, as the playhead wraps, so that one is redrawn in
    // its resting look.
    QVERIFY(LooksLit(31, 0, Palette[2]));
    QCOMPARE(Board(0, 5), ClBlack);  // the line left of the square stays
    QCOMPARE(Board(5, 0), ClBlack);
    // Next column: column 0 rests again, nothing lights in the empty column 1.
    const QImage before = f.Image1->Bitmap;
    Play(1);
    QVERIFY(LooksLit(0, 0, Palette[2]));
    QVERIFY(LooksLit(0, 1, Palette[2]));
    for (int y = 0; y < 320; ++y)
      for (int x = 10; x < 320; ++x) QCOMPARE(f.Image1->Bitmap.pixel(x, y), before.pixel(x, y));
    // Column 16 plays squares of exactly their CellRect: 8 wide, and 8 high in row 16.
    Play(15);
    // Two columns were played before, so these fifteen are columns 2 to 16, and PlayColumn already
    // names the next one.
    QCOMPARE(f.Engine.PlayColumn, 17);
    QVERIFY(BoardFilled({161, 161, 169, 169}, Palette[2]));
    QVERIFY(BoardFilled({161, 1, 169, 10}, Palette[2]));
    // Column 16 ends at pixel 168, so a square drawn 9 wide would spill onto this white pixel.
    QCOMPARE(Board(169, 165), ClWhite);
    QCOMPARE(Board(165, 169), ClWhite);
    QCOMPARE(Board(160, 165), ClBlack);
    QCOMPARE(Board(165, 160), ClBlack);
    QCOMPARE(Board(170, 165), ClBlack);
    // A cell switched on after its column was played shows the lit look, not the playing one.
    Release(Qt::LeftButton, 165, 25);
    QVERIFY(LooksLit(16, 2, Palette[2]));
    // The thumbnails never show the playhead.
    QCOMPARE(Thumb(0, 17, 17), Palette[2]);
  }

  void ColumnsOutsideTheGridAreIgnored() {
    // Columns 0 and 31 are lit so that a number wrapped or clamped into the grid could show as a
    // changed picture. The values 32 and 1000 fit in an int32_t and reach the view; the two larger
    // ones are dropped in OnPlayColumn before the narrowing cast, which would make them negative.
    Release(Qt::LeftButton, 5, 5);
    Release(Qt::LeftButton, 315, 5);
    const QImage before = Form->Image1->Bitmap;
    for (uintptr_t column :
         {uintptr_t(32), uintptr_t(1000), uintptr_t(-1), uintptr_t(0x80000000)}) {
      TMessage m(WmApp, column, 0);
      // sendEvent handles the message before it returns and does not take ownership, so an object
      // on the stack will do.
      QCoreApplication::sendEvent(Form.get(), &m);
    }
    QCOMPARE(Form->Image1->Bitmap, before);
  }

  void MessageRouting() {
    Release(Qt::LeftButton, 5, 5);
    const QImage before = Form->Image1->Bitmap;
    // These are the numbers on either side of WM_APP, so a range test in place of an exact match
    // would be noticed.
    for (uint32_t other : {0x7FFFu, 0x8001u}) {
      TMessage m(other, 0, 0);
      QCoreApplication::sendEvent(Form.get(), &m);
      QCOMPARE(m.Result, intptr_t(0));
    }
    QCOMPARE(Form->Image1->Bitmap, before);
    // A posted event belongs to Qt's queue, which deletes it after delivery, so it must come from
    // new.
    QCoreApplication::postEvent(Form.get(), new TMessage(WmApp, 0, 0));
    QCoreApplication::sendPostedEvents(Form.get());
    QVERIFY(BoardFilled(Form->CellRect(0, 0), Palette[1]));
  }

  void SessionSwitch() {
    TMainForm& f = *Form;
    Release(Qt::LeftButton, 5, 5);
    Release(Qt::LeftButton, 25, 5);
    // Plays columns 0, 1 and 2, so column 2 is in its playing look when the session is switched.
    Play(3);
    const QImage thumb0 = f.ImageS1->Bitmap;
    const int32_t column = f.Engine.PlayColumn;
    const int resets = Midi->Resets;
    // The erased frame takes Panel2's colour at the moment of the switch.
    QPalette pal = f.Panel2->palette();
    pal.setColor(QPalette::Window, QColor(10, 20, 30));
    f.Panel2->setPalette(pal);
    QTest::mouseClick(f.ImageS4, Qt::LeftButton);
    QCOMPARE(f.CurrentSession(), 3);
    // A TColor keeps red in the lowest byte: red 10, green 20 and blue 30 are 0x0A, 0x14 and 0x1E,
    // which gives 0x001E140A.
    QVERIFY(RingIs(f.ImageS1, 0x001E140A));
    QVERIFY(RingIs(f.ImageS4, ClBlack));
    QCOMPARE(Midi->Resets, resets + 1);
    // A switch silences the output but leaves the playhead where it is, so the new session goes on
    // from the same column.
    QCOMPARE(f.Engine.PlayColumn, column);
    QVERIFY(BoardFilled(f.CellRect(0, 0), ClWhite));  // session 3 is empty
    QCOMPARE(Board(0, 5), ClBlack);

    // The current thumbnail again: nothing at all.
    f.Image1->Canvas.Brush.Color = 0x00123456;
    // Paints a mark inside an empty cell. A redraw of the board would wipe it, so finding it
    // afterwards shows that nothing was drawn.
    f.Image1->Canvas.FillRect({5, 5, 6, 6});
    QTest::mouseClick(f.ImageS4, Qt::LeftButton);
    QCOMPARE(Midi->Resets, resets + 1);
    QCOMPARE(Board(5, 5), TColor(0x00123456));

    // Edits go to session 3; back on session 0 its cells and thumbnail are as they were.
    Release(Qt::LeftButton, 305, 305);
    QCOMPARE(Cell(3, 30, 30), 1);
    QCOMPARE(Thumb(3, 31, 31), Palette[1]);
    f.ActionCanvasChangedExecute(f.ImageS1);
    QCOMPARE(f.CurrentSession(), 0);
    QVERIFY(RingIs(f.ImageS4, 0x001E140A));
    QVERIFY(RingIs(f.ImageS1, ClBlack));
    QCOMPARE(f.ImageS1->Bitmap, thumb0);
    QVERIFY(LooksLit(0, 0, Palette[1]));
    // This cell was in the playing look when session 0 was left; coming back redraws it in the
    // resting one.
    QVERIFY(LooksLit(2, 0, Palette[1]));
    QCOMPARE(Cell(0, 0, 0), 1);
    QCOMPARE(Cell(0, 0, 2), 1);
    QCOMPARE(Cell(0, 30, 30), 0);
    QCOMPARE(Thumb(3, 31, 31), Palette[1]);
    // The next column message lights its column in the session now current.
    f.ActionCanvasChangedExecute(f.ImageS4);
    // The message carries only a column number. The cells come from the session that is current
    // when it is handled, here session 3 with its cell (30, 30).
    TMessage m(WmApp, 30, 0);
    QCoreApplication::sendEvent(&f, &m);
    QVERIFY(BoardFilled(f.CellRect(30, 30), Palette[1]));
  }

  void RedrawBoardWithAndWithoutCells() {
    TMainForm& f = *Form;
    Release(Qt::LeftButton, 5, 5);
    Release(Qt::LeftButton, 315, 315);
    // Session 1 is not the current one, so neither redraw may touch its thumbnail.
    const QImage ring = f.ImageS2->Bitmap;
    f.RedrawBoard(false);
    QVERIFY(BoardFilled(f.CellRect(0, 0), ClWhite));
    QCOMPARE(Thumb(0, 1, 1), ClWhite);
    // A redraw without cells clears the pictures only; the grid keeps its data, which the redraw
    // with cells brings back.
    QCOMPARE(Cell(0, 0, 0), 1);
    QVERIFY(RingIs(f.ImageS1, ClBlack));
    f.RedrawBoard(true);
    QVERIFY(LooksLit(0, 0, Palette[1]));
    QVERIFY(LooksLit(31, 31, Palette[1]));
    QCOMPARE(Thumb(0, 1, 1), Palette[1]);
    QCOMPARE(Thumb(0, 32, 32), Palette[1]);
    QVERIFY(RingIs(f.ImageS1, ClBlack));
    QCOMPARE(f.ImageS2->Bitmap, ring);
  }

  void SliderSetsThePeriod() {
    TMainForm& f = *Form;
    Log.clear();
    f.TrackBar->SetPosition(-100);
    QCOMPARE(f.Engine.TickPeriod, 80);
    QCOMPARE(Timer->LastDelay, 80u);
    // The new timer is set before the old one is killed.
    QCOMPARE(Log, (TCallLog{"set", "kill"}));
    f.TrackBar->SetPosition(100);
    QCOMPARE(f.Engine.TickPeriod, 280);
    f.TrackBar->SetPosition(0);
    // An arrow key moves the slider by its single step of 5, which gives 180 + 5 = 185; Page Up
    // then adds 10, which gives 195.
    QTest::keyClick(f.TrackBar, Qt::Key_Right);
    QCOMPARE(f.TrackBar->Position(), 5);
    QCOMPARE(f.Engine.TickPeriod, 185);
    QTest::keyClick(f.TrackBar, Qt::Key_PageUp);
    QCOMPARE(f.TrackBar->Position(), 15);
    QCOMPARE(f.Engine.TickPeriod, 195);
  }

  void SliderTakesTheFocusOnActivation() {
    TMainForm& f = *Form;
    f.show();
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.TrackBar));
  }

  void ExitClosesTheWindow() {
    TMainForm& f = *Form;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTest::mouseClick(f.ToolButton5, Qt::LeftButton);  // greyed: nothing
    QVERIFY(f.isVisible());
    QTest::mouseClick(f.ToolButton7, Qt::LeftButton);
    QVERIFY(!f.isVisible());
    // Closing stops nothing by itself; the teardown does.
    QVERIFY(Timer->LiveId != 0);
  }

  void TeardownWithADevice() {
    // Leaves a recording running, so that the teardown also has to deal with a buffer still in
    // use.
    Form->Engine.StartRecording(NewRecordBuffer(180));
    Play(2);
    Log.clear();
    Form.reset();
    // The timer is killed before the output is closed, so no tick can send to a closed device.
    QCOMPARE(Log, (TCallLog{"kill", "end", "close"}));
    QCOMPARE(Timer->LiveId, 0u);
    const size_t sent = Midi->Messages.size();
    Timer->Fire();  // a tick after StopTimer cannot happen
    QCOMPARE(Midi->Messages.size(), sent);
  }

  void TeardownWithoutADevice() {
    // Replaces the window that init() made with one whose output fails to open.
    Make(MmSysErrNoDriver);
    QVERIFY(Midi->Messages.empty());
    QCOMPARE(Form->Engine.MidiOut, NoMidiOut);
    // The playhead still moves, and a switch still resets (without effect).
    Release(Qt::LeftButton, 5, 5);
    Play(1);
    QVERIFY(BoardFilled(Form->CellRect(0, 0), Palette[1]));
    Form->ActionCanvasChangedExecute(Form->ImageS2);
    Form.reset();
    // An output that was never opened must not be closed either.
    QCOMPARE(Midi->Closes, 0);
    QCOMPARE(Timer->LiveId, 0u);
  }

  // Behind an output with a latency each column shows when its notes are heard: in the order
  // played, each once, none skipped however many fall due together, never before an earlier one
  // however the latency changes, and none once the window is torn down.
  void ColumnsShowWhenTheirNotesAreHeard() {
    constexpr int64_t Ms = 1000000;
    TFakeDeliveryClock clock;
    Form.reset();
    Midi = std::make_unique<TFakeMidi>(&Log);
    Timer = std::make_unique<TFakeTimer>(&Log);
    Form = std::make_unique<TMainForm>(*Midi, *Timer, clock);
    // The window goes before the clock it waits on, even when a check fails.
    const auto closeFirst = qScopeGuard([this] { Form.reset(); });
    TColumnSpy spy;
    Form->installEventFilter(&spy);
    for (int c = 0; c < 8; ++c) Release(Qt::LeftButton, c * 10 + 5, 5);
    using TColumns = std::vector<uintptr_t>;

    Midi->Latency = 50 * Ms;
    const int64_t before = MonotonicNs();
    Play(3);
    const int64_t after = MonotonicNs();
    const int64_t first = clock.AwaitSleep();
    QVERIFY(first >= before + 50 * Ms && first <= after + 50 * Ms);
    clock.Advance(first - 1);
    QVERIFY(clock.AwaitSleepUntil(first));
    QCoreApplication::sendPostedEvents(Form.get());
    QVERIFY(spy.Columns.empty());
    QVERIFY(LooksLit(0, 0, Palette[1]));
    // The three fall due together.
    clock.Advance(after + 50 * Ms);
    QTRY_COMPARE(spy.Columns, (TColumns{0, 1, 2}));
    QVERIFY(LooksLit(0, 0, Palette[1]));
    QVERIFY(LooksLit(1, 0, Palette[1]));
    QVERIFY(BoardFilled(Form->CellRect(2, 0), Palette[1]));

    // The latency grows: the next column waits the longer time.
    Midi->Latency = 200 * Ms;
    const int64_t grown = MonotonicNs();
    Play(1);
    const int64_t third = clock.AwaitSleep();
    QVERIFY(third >= grown + 200 * Ms);
    clock.Advance(third);
    QTRY_COMPARE(spy.Columns, (TColumns{0, 1, 2, 3}));

    // The latency drops to none while a column waits: the next still comes after it.
    Midi->Latency = 1000 * Ms;
    Play(1);
    const int64_t waiting = clock.AwaitSleep();
    Midi->Latency = 0;
    Play(1);
    QCoreApplication::sendPostedEvents(Form.get());
    QCOMPARE(spy.Columns.size(), size_t(4));
    clock.Advance(waiting);
    QTRY_COMPARE(spy.Columns, (TColumns{0, 1, 2, 3, 4, 5}));

    // A tick due at a moment of its own (the timer's or a leader's, however late it ran): its
    // column shows at that moment + the latency (ahead of the delivery clock's present).
    Midi->Latency = 50 * Ms;
    const int64_t due = waiting + 300 * Ms;
    if (Form->Engine.Phase != 0) Timer->Fire();
    Timer->Callback(Timer->LiveId, 0, Timer->User, due, 180 * Ms);
    QCOMPARE(clock.AwaitSleep(), due + 50 * Ms);
    clock.Advance(due + 50 * Ms);
    QTRY_COMPARE(spy.Columns, (TColumns{0, 1, 2, 3, 4, 5, 6}));

    // Torn down with columns waiting: they are dropped before the timer stops.
    Midi->Latency = 10000 * Ms;
    Play(2);
    const int64_t pending = clock.AwaitSleep();
    QVERIFY(pending > 0);
    bool waitingAtStop = true;
    Timer->OnKill = [&] {
      waitingAtStop = clock.Sleeping();
      clock.Advance(pending + 1000 * Ms);
    };
    Form->removeEventFilter(&spy);
    qApp->installEventFilter(&spy);
    Form.reset();
    Timer->OnKill = nullptr;
    QVERIFY(!waitingAtStop);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&spy);
    QCOMPARE(spy.Columns.size(), size_t(7));
  }

  void RealTimerMovesThePlayhead() {
    // The tick runs on the system timer's thread and posts its columns to the window.
    Form.reset();
    Log.clear();
    Midi = std::make_unique<TFakeMidi>(&Log);
    Form = std::make_unique<TMainForm>(*Midi, SystemTimer());
    for (int c = 0; c < 32; ++c) Release(Qt::LeftButton, c * 10 + 5, 5);
    // The shortest period, 80, makes the first column appear soonest. As each column has a lit
    // cell in row 0, it does not matter which one is playing when the check looks.
    Form->TrackBar->SetPosition(-100);
    auto playing = [this] {
      for (int c = 0; c < 32; ++c)
        if (BoardFilled(Form->CellRect(c, 0), Palette[1])) return true;
      return false;
    };
    // The columns come from a real timer, so the check polls with the event loop running and
    // allows 30 seconds for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(playing(), 30000);
    Form.reset();  // stops the timer thread's ticks before the sessions go
    QCoreApplication::sendPostedEvents();
  }

  void ExceptionsInHandlersAreShownAndTheLoopGoesOn() {
    QStringList shown;
    TApplication::ExceptionShower = [&](const QString& m) { shown << m; };
    Form->ActionFileNew->OnExecute = [] { throw std::runtime_error("Out of memory"); };
    // The click is started from the event loop, so the exception is thrown while an event is being
    // handled and not straight into the test function.
    QTimer::singleShot(0, Form->ToolButton1, &QToolButton::click);
    QTRY_COMPARE(shown, QStringList{"Out of memory"});
    QCOMPARE(qApp->applicationDisplayName(), QStringLiteral("LUMIGRID"));
    // The window goes on working.
    QTest::mouseClick(Form->Image1, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(Cell(0, 0, 0), 1);
  }
};

int main(int argc, char** argv) {
  // The program's own application class is used, not a plain QApplication, because the exception
  // test relies on its ExceptionShower hook.
  TApplication application(argc, argv);
  application.SetTitle(QStringLiteral("LUMIGRID"));
  // Closing a window under test must not end the application.
  application.setQuitOnLastWindowClosed(false);
  TMainFormTest test;
  // qExec returns the number of failed tests, so the process ends with 0 only when all have
  // passed.
  return QTest::qExec(&test, argc, argv);
}

#include "Unit1_test.moc"
