// SPDX-License-Identifier: GPL-2.0-or-later
// The window as a screen reader sees it, through Qt's accessibility interfaces, offscreen: what
// each control is called and how it stands, the board's cells and their presses, and the events a
// reader hears when something changes (and does not hear when only the playhead moves). The real
// program under AT-SPI is screen_reader_test.py.

#include "platform/qt/accessibility.h"

#include <QAccessible>
#include <QtTest>
#include <utility>
#include <vector>

#include "model/palette.h"
#include "testsupport/window_test.h"

namespace {

// What a reader would have heard: every event, by type, by the name of its source at the time
// and whether that was the announcer.
struct THeard {
  QAccessible::Event Type;
  QString Name;
  bool Announced;
  bool operator==(const THeard&) const = default;
};
std::vector<THeard> Heard;

void Hear(QAccessibleEvent* e) {
  QAccessibleInterface* iface = e->accessibleInterface();
  Heard.push_back({e->type(), iface != nullptr ? iface->text(QAccessible::Name) : QString(),
                   iface != nullptr && iface->role() == QAccessible::Notification});
}

QAccessibleInterface* Of(QObject* o) {
  return QAccessible::queryAccessibleInterface(o);
}

QString NameOf(QAccessibleInterface* iface) {
  return iface != nullptr ? iface->text(QAccessible::Name) : QString();
}

// The events of one type heard from the controls, by source name, in order.
QStringList HeardOf(QAccessible::Event type) {
  QStringList names;
  for (const THeard& h : Heard)
    if (h.Type == type && !h.Announced) names << h.Name;
  return names;
}

// What the announcer was shown with, in order.
QStringList Announced() {
  QStringList texts;
  for (const THeard& h : Heard)
    if (h.Type == QAccessible::ObjectShow && h.Announced) texts << h.Name;
  return texts;
}

}  // namespace

class TAccessibilityTest : public TWindowTest {
  Q_OBJECT

  QAccessibleTableInterface* Board() { return Of(Form->Image1)->tableInterface(); }
  QAccessibleInterface* Cell(int r, int c) { return Board()->cellAt(r, c); }
  void Press(QAccessibleInterface* iface) {
    QVERIFY(iface->actionInterface() != nullptr);
    QVERIFY(iface->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
  void FireColumns(int columns) {
    for (int i = 0; i < columns; ++i) {
      if (Form->Engine.Phase != 0) Timer.Fire();
      Timer.Fire();
    }
    QCoreApplication::sendPostedEvents(Form.get());
  }

 private slots:
  void initTestCase() { SetAccessibilityListener(Hear); }
  void cleanupTestCase() { SetAccessibilityListener({}); }
  void init() {
    OpenWindow();
    Heard.clear();
  }
  void cleanup() { CloseWindow(); }

  void ControlsHaveRolesNamesAndStates() {
    TMainForm& f = *Form;
    struct TCase {
      QObject* Control;
      QAccessible::Role Role;
      QString Name;
      bool Enabled;
      bool Checked;
    };
    const std::vector<TCase> cases = {
        {&f, QAccessible::Window, "LUMIGRID", true, false},
        {f.ToolBar1, QAccessible::ToolBar, "ツールバー", true, false},
        {f.ToolButton1, QAccessible::PushButton, "新規", true, false},
        {f.ToolButton2, QAccessible::PushButton, "開く", true, false},
        {f.ToolButton3, QAccessible::PushButton, "保存", true, false},
        {f.ToolButtonRecording, QAccessible::PushButton, "録音", true, false},
        {f.ToolButton5, QAccessible::PushButton, "ツール (使用不可)", false, false},
        {f.ToolButton7, QAccessible::PushButton, "終了", true, false},
        {f.ToolButton4, QAccessible::Separator, "", true, false},
        {f.Panel1, QAccessible::Grouping, "音色", true, false},
        {f.StaticText1, QAccessible::RadioButton, "青 ホンキートンク・ピアノ", true, true},
        {f.StaticText2, QAccessible::RadioButton, "赤 ロック・オルガン", true, false},
        {f.StaticText4, QAccessible::RadioButton, "黄緑 オーケストラ・ヒット", true, false},
        {f.StaticText6, QAccessible::RadioButton, "赤紫 ウッドブロック", true, false},
        {f.StaticText7, QAccessible::RadioButton, "オリーブ 琴", true, false},
        {f.StaticText8, QAccessible::RadioButton, "黄 トランペット", true, false},
        {f.Panel2, QAccessible::Grouping, "セッション", true, false},
        {f.ImageS1, QAccessible::RadioButton, "セッション 1", true, true},
        {f.ImageS5, QAccessible::RadioButton, "セッション 5", true, false},
        {f.ImageS8, QAccessible::RadioButton, "セッション 8", true, false},
        {f.Image1, QAccessible::Table, "ボード", true, false},
        {f.TrackBar, QAccessible::Slider, "速度", true, false},
        {f.StatusBar1, QAccessible::StatusBar, "ステータスバー", true, false},
        {f.Announcer, QAccessible::Notification, "", true, false},
    };
    for (const TCase& c : cases) {
      QAccessibleInterface* iface = Of(c.Control);
      QVERIFY(iface != nullptr);
      QCOMPARE(iface->role(), c.Role);
      QCOMPARE(iface->text(QAccessible::Name), c.Name);
      QCOMPARE(!iface->state().disabled, c.Enabled);
      QCOMPARE(bool(iface->state().checked), c.Checked);
      // Nothing but the slider takes the focus, for a reader either.
      QCOMPARE(bool(iface->state().focusable), c.Control == f.TrackBar);
    }
    // The thumbnails come top to bottom, although session 6's is made before session 5's.
    QAccessibleInterface* panel = Of(f.Panel2);
    QCOMPARE(panel->childCount(), 8);
    for (int k = 0; k < 8; ++k) {
      QCOMPARE(NameOf(panel->child(k)), QStringLiteral("セッション %1").arg(k + 1));
      QCOMPARE(panel->indexOfChild(panel->child(k)), k);
      QCOMPARE(panel->child(k)->parent(), panel);
    }
    // The toolbar's separators are only lines: not among its controls.
    QCOMPARE(Of(f.ToolBar1)->childCount(), 6);
    QCOMPARE(Of(f.ToolBar1)->child(3)->object(), f.ToolButtonRecording);
    QCOMPARE(Of(f.ToolBar1)->indexOfChild(Of(f.ToolButton4)), -1);
    // The announcer is the window's last child, with no place on the screen.
    QAccessibleInterface* window = Of(&f);
    QCOMPARE(window->child(window->childCount() - 1)->object(), f.Announcer);
    QCOMPARE(window->indexOfChild(Of(f.Announcer)), window->childCount() - 1);
    QCOMPARE(Of(f.Announcer)->parent(), window);
    QVERIFY(Of(f.Announcer)->rect().isEmpty());
    QCOMPARE(Of(f.ToolButton1)->text(QAccessible::Description),
             QStringLiteral("新しいセッションをつくる"));
    QCOMPARE(Of(f.ToolButton5)->text(QAccessible::Description), QString());
  }

  // Its value is the tick period, in milliseconds, from 80 to 280 in steps of 5.
  void SliderTellsItsValueAndTheTickPeriod() {
    QAccessibleInterface* slider = Of(Form->TrackBar);
    QAccessibleValueInterface* value = slider->valueInterface();
    QVERIFY(value != nullptr);
    QCOMPARE(value->minimumValue().toInt(), 80);
    QCOMPARE(value->maximumValue().toInt(), 280);
    QCOMPARE(value->minimumStepSize().toInt(), 5);
    const std::vector<std::pair<int, QString>> cases = {{0, "ティック周期 180 ミリ秒"},
                                                        {-100, "ティック周期 80 ミリ秒"},
                                                        {100, "ティック周期 280 ミリ秒"},
                                                        {5, "ティック周期 185 ミリ秒"}};
    for (const auto& [position, description] : cases) {
      Form->TrackBar->SetPosition(position);
      QCOMPARE(value->currentValue().toInt(), position + 180);
      QCOMPARE(slider->text(QAccessible::Value), QString::number(position + 180));
      QCOMPARE(slider->text(QAccessible::Description), description);
    }
    value->setCurrentValue(120);
    QCOMPARE(Form->TrackBar->Position(), -60);
    QCOMPARE(Form->Engine.TickPeriod, 120);
  }

  // The review keys (keypad keys) the bridge hands the window late, after its warning that the
  // reader did not answer, move nothing; the user's own keys it held meanwhile, the keys after
  // them, and the keys the system gives at once, move the slider.
  void LateKeysFromTheBridgeAreIgnored() {
    TTrackBar* slider = Form->TrackBar;
    auto post = [slider](Qt::Key key, Qt::KeyboardModifiers modifiers) {
      QCoreApplication::postEvent(slider, new QKeyEvent(QEvent::KeyPress, key, modifiers));
    };
    qWarning("QSpiApplication::keyEventError  \"org.freedesktop.DBus.Error.NoReply\"");
    post(Qt::Key_Home, Qt::KeypadModifier);
    post(Qt::Key_PageUp, Qt::KeypadModifier);
    QCoreApplication::processEvents();
    QCOMPARE(slider->Position(), 0);
    qWarning("QSpiApplication::keyEventError  \"org.freedesktop.DBus.Error.NoReply\"");
    post(Qt::Key_PageUp, Qt::KeypadModifier);
    post(Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::processEvents();
    QCOMPARE(slider->Position(), 5);
    post(Qt::Key_Right, Qt::KeypadModifier);
    QCoreApplication::processEvents();
    QCOMPARE(slider->Position(), 10);
    QKeyEvent pageUp(QEvent::KeyPress, Qt::Key_PageUp, Qt::KeypadModifier);
    QCoreApplication::sendEvent(slider, &pageUp);
    QCOMPARE(slider->Position(), 20);
    qWarning("QSpiApplication::keyEventError  \"org.freedesktop.DBus.Error.NoReply\"");
    // As the system delivers it, straight from the display.
    QSpontaneKeyEvent::setSpontaneous(&pageUp);
    qApp->notify(slider, &pageUp);
    QCOMPARE(slider->Position(), 30);
    QCoreApplication::processEvents();
  }

  void StatusBarIsItsText() {
    Form->StatusBar1->SetSimpleText(QStringLiteral("速度を変更"));
    QCOMPARE(NameOf(Of(Form->StatusBar1)), QStringLiteral("速度を変更"));
    QCOMPARE(HeardOf(QAccessible::NameChanged), QStringList{"速度を変更"});
  }

  void RecordingButtonIsRenamedWithItsCommand() {
    Form->ToolButtonRecording->SetAction(Form->ActionRecStop);
    QCOMPARE(NameOf(Of(Form->ToolButtonRecording)), QStringLiteral("停止"));
    QCOMPARE(Of(Form->ToolButtonRecording)->text(QAccessible::Description),
             QStringLiteral("録音を停止して保存"));
    QCOMPARE(HeardOf(QAccessible::NameChanged), QStringList{"停止"});
  }

  void BoardIsATableOfNamedCells() {
    QAccessibleInterface* board = Of(Form->Image1);
    QCOMPARE(Board()->rowCount(), 32);
    QCOMPARE(Board()->columnCount(), 32);
    QCOMPARE(board->childCount(), 1024);
    Current().Set(31, 0, 3);
    Current().Set(16, 16, 8);
    struct TCase {
      int Row, Column;
      QString Name;
    };
    const TCase cases[] = {
        {0, 0, "F6 1列目 空"},  {31, 0, "C2 1列目 緑"},   {31, 31, "C2 32列目 空"},
        {24, 5, "C3 6列目 空"}, {16, 16, "D4 17列目 黄"}, {15, 16, "E4 17列目 空"},
    };
    for (const TCase& c : cases) {
      QAccessibleInterface* cell = Cell(c.Row, c.Column);
      QCOMPARE(cell->role(), QAccessible::Cell);
      QCOMPARE(NameOf(cell), c.Name);
      QCOMPARE(bool(cell->state().checked), !c.Name.endsWith(QStringLiteral("空")));
      QCOMPARE(cell->tableCellInterface()->rowIndex(), c.Row);
      QCOMPARE(cell->tableCellInterface()->columnIndex(), c.Column);
      QCOMPARE(cell->parent(), board);
      QCOMPARE(board->child(c.Row * 32 + c.Column), cell);
      QCOMPARE(board->indexOfChild(cell), c.Row * 32 + c.Column);
      // The cell's screen extents are its rectangle on the board, and a point in it finds it.
      const TRect r = Form->CellRect(c.Column, c.Row);
      const QRect expected(Form->Image1->mapToGlobal(QPoint(r.Left, r.Top)),
                           QSize(r.Right - r.Left, r.Bottom - r.Top));
      QCOMPARE(cell->rect(), expected);
      QCOMPARE(board->childAt(expected.center().x(), expected.center().y()), cell);
    }
    // The same cell is the same object each time, so that a reader can follow it.
    QCOMPARE(Cell(3, 4), Cell(3, 4));
    QCOMPARE(Board()->rowDescription(31), QStringLiteral("C2"));
    QCOMPARE(Board()->columnDescription(31), QStringLiteral("32列目"));
    // A grid line belongs to no cell.
    const QPoint line = Form->Image1->mapToGlobal(QPoint(160, 55));
    QCOMPARE(board->childAt(line.x(), line.y()), nullptr);
  }

  // Pressing a cell through the reader does what a click on it does, pixel for pixel.
  void CellPressIsAClick() {
    TFakeMidi midi;
    TFakeTimer timer;
    TMainForm clicked(midi, timer);
    // A step apart from the next, as a user's presses are.
    int64_t now = 0;
    Form->View->NowMs = [&now] { return now += 1000; };
    struct TStep {
      int Colour;  // swatch chosen first
      int Row, Column;
    };
    const TStep steps[] = {{1, 0, 0},   {2, 31, 31}, {5, 16, 16}, {5, 16, 16},
                           {3, 15, 15}, {8, 15, 15}, {8, 15, 15}, {4, 0, 31}};
    const std::array<TStaticText*, 8> formSwatches = {
        Form->StaticText1, Form->StaticText2, Form->StaticText3, Form->StaticText4,
        Form->StaticText5, Form->StaticText6, Form->StaticText7, Form->StaticText8};
    const std::array<TStaticText*, 8> clickedSwatches = {
        clicked.StaticText1, clicked.StaticText2, clicked.StaticText3, clicked.StaticText4,
        clicked.StaticText5, clicked.StaticText6, clicked.StaticText7, clicked.StaticText8};
    for (const TStep& s : steps) {
      Press(Of(formSwatches[size_t(s.Colour - 1)]));
      clicked.StaticText1Click(clickedSwatches[size_t(s.Colour - 1)]);
      QCOMPARE(Form->View->CurrentColor, s.Colour);
      Press(Cell(s.Row, s.Column));
      const TRect r = clicked.CellRect(s.Column, s.Row);
      clicked.Image1MouseUp(Qt::LeftButton, Qt::NoModifier, r.Left + 1, r.Top + 1);
      for (int i = 0; i < 1024; ++i) QCOMPARE(Current().Get(i), clicked.Sessions[0].Get(i));
      QCOMPARE(Form->Image1->Bitmap, clicked.Image1->Bitmap);
      QCOMPARE(Form->ImageS1->Bitmap, clicked.ImageS1->Bitmap);
    }
    QCOMPARE(Current().Get(15, 15), 8);
    QCOMPARE(Current().Get(0, 31), 4);
  }

  void ThumbnailAndSwatchPressesChoose() {
    Press(Of(Form->ImageS4));
    QCOMPARE(Form->CurrentSession(), 3);
    QVERIFY(Of(Form->ImageS4)->state().checked);
    QVERIFY(!Of(Form->ImageS1)->state().checked);
    Press(Of(Form->StaticText6));
    QCOMPARE(Form->View->CurrentColor, 6);
    QVERIFY(Of(Form->StaticText6)->state().checked);
    QVERIFY(!Of(Form->StaticText1)->state().checked);
  }

  // What a reader hears for each change: the cell, the two swatches or thumbnails, and for New,
  // Open and a session switch every cell whose name changed; nothing for the playhead.
  void EachChangeIsHeard() {
    const QString file = Path("three.lgr");
    {
      std::vector<uint8_t> bytes(4096, 0);
      bytes[4 * (2 * 32 + 3)] = 2;   // row 2, column 3: red
      bytes[4 * (31 * 32 + 0)] = 7;  // row 31, column 0: olive
      QVERIFY(WriteBytes(file, bytes));
    }
    Press(Cell(31, 0));
    QCOMPARE(HeardOf(QAccessible::NameChanged), QStringList{"C2 1列目 青"});
    QCOMPARE(HeardOf(QAccessible::StateChanged), QStringList{"C2 1列目 青"});
    QCOMPARE(Announced(), QStringList{"C2 1列目 青"});

    Heard.clear();
    Form->StaticText1Click(Form->StaticText3);
    QCOMPARE(HeardOf(QAccessible::StateChanged),
             (QStringList{"緑 ミュート・ギター", "青 ホンキートンク・ピアノ"}));
    QCOMPARE(Announced(), QStringList{"緑 ミュート・ギター"});
    Press(Cell(0, 1));
    Heard.clear();

    // Several turns of the playhead over lit cells: not a word.
    FireColumns(70);
    QCOMPARE(Heard.size(), size_t(0));

    // Open: the cell that stays (row 31, column 0 now olive) and the two that change.
    User.Names.push_back(file);
    Form->ActionFileOpenExecute();
    QCOMPARE(HeardOf(QAccessible::NameChanged),
             (QStringList{"F6 2列目 空", "D6 4列目 赤", "C2 1列目 オリーブ"}));
    QCOMPARE(Announced(), QStringList{"three.lgr を開きました"});

    Heard.clear();
    Form->ActionCanvasChangedExecute(Form->ImageS2);
    QCOMPARE(HeardOf(QAccessible::StateChanged),
             (QStringList{"セッション 1", "セッション 2", "D6 4列目 空", "C2 1列目 空"}));
    QCOMPARE(HeardOf(QAccessible::NameChanged), (QStringList{"D6 4列目 空", "C2 1列目 空"}));
    QCOMPARE(Announced(), QStringList{"セッション 2"});

    Heard.clear();
    Form->ActionCanvasChangedExecute(Form->ImageS1);
    Heard.clear();
    Form->ActionFileNewExecute();
    QCOMPARE(HeardOf(QAccessible::NameChanged), (QStringList{"D6 4列目 空", "C2 1列目 空"}));
    QCOMPARE(Announced(), QStringList{"新規: セッション 1 を空にしました"});

    // Save, recording and a save that fails, each told as it happens.
    Heard.clear();
    User.Names.push_back(Path("saved.lgr"));
    Form->ActionFileSaveExecute();
    Form->ActionRecordingExecute();
    User.Names.push_back(Path("no-such-folder/take.mid"));
    Form->ActionRecStopExecute();
    QCOMPARE(Announced(),
             (QStringList{"saved.lgr を保存しました", "録音を開始しました",
                          "ファイル作成時にエラーが発生しました", "録音を停止しました"}));
    // The playhead and the program's own ticks say nothing.
    Heard.clear();
    FireColumns(40);
    QCOMPARE(Heard.size(), size_t(0));
  }

  // One gesture, one toggle: the clicks and the press a screen reader makes for one flat-review
  // click toggle the cell once; a hand's clicks, or presses a moment apart, each toggle it.
  void OneGestureTogglesOnce() {
    enum TStep { MachineClick, HandClick, ReaderPress, MomentPasses };
    struct TCase {
      const char* Name;
      std::vector<TStep> Steps;
      int Toggles;
    };
    const std::vector<TCase> cases = {
        {"a click and the press", {MachineClick, ReaderPress}, 1},
        {"the press and a click", {ReaderPress, MachineClick}, 1},
        {"two clicks and the press", {MachineClick, MachineClick, ReaderPress}, 1},
        {"a hand's two clicks", {HandClick, HandClick}, 2},
        {"a hand's click, then the reader's", {HandClick, ReaderPress}, 1},
        {"two presses a moment apart", {ReaderPress, MomentPasses, ReaderPress}, 2},
        {"two clicks a moment apart", {MachineClick, MomentPasses, MachineClick}, 2},
    };
    int64_t now = 0;
    Form->View->NowMs = [&now] { return now; };
    const TRect r = Form->CellRect(7, 5);
    const QPoint middle((r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2);
    for (const TCase& c : cases) {
      Current().Clear();
      now += 10 * TBoardView::OneGestureMs;
      int toggles = 0, last = 0;
      for (TStep step : c.Steps) {
        if (step == MomentPasses) now += TBoardView::OneGestureMs;
        // QTest holds the button a millisecond unless told otherwise, as a machine does; a hand
        // holds it tens of milliseconds.
        if (step == MachineClick) QTest::mouseClick(Form->Image1, Qt::LeftButton, {}, middle);
        if (step == HandClick) {
          QTest::mousePress(Form->Image1, Qt::LeftButton, {}, middle);
          QTest::mouseRelease(Form->Image1, Qt::LeftButton, {}, middle, 40);
        }
        if (step == ReaderPress) Press(Cell(5, 7));
        toggles += Current().Get(5, 7) != last;
        last = Current().Get(5, 7);
      }
      QVERIFY2(toggles == c.Toggles, c.Name);
    }
    // Another cell at the same moment is another gesture.
    Current().Clear();
    now += 10 * TBoardView::OneGestureMs;
    QTest::mouseClick(Form->Image1, Qt::LeftButton, {}, middle);
    Press(Cell(5, 8));
    QCOMPARE(Current().Get(5, 7), 1);
    QCOMPARE(Current().Get(5, 8), 1);
  }

  // A cell offers "toggle" beside "Press", so that a reader shows its checked state as a check
  // box's, and pressing either does the same.
  void CellOffersToggle() {
    QAccessibleActionInterface* actions = Cell(2, 2)->actionInterface();
    QCOMPARE(actions->actionNames(),
             (QStringList{QAccessibleActionInterface::pressAction(), QStringLiteral("toggle")}));
    actions->doAction(QStringLiteral("toggle"));
    QCOMPARE(Current().Get(2, 2), 1);
    QVERIFY(Cell(2, 2)->state().checked);
  }

  // The press of a command that opens a modal dialog returns first; the dialog comes after.
  void ToolbarPressReturnsBeforeTheCommandRuns() {
    Press(Of(Form->ToolButton2));
    QCOMPARE(User.Dialogs, 0);
    QTRY_COMPARE(User.Dialogs, 1);
    // The tools button does nothing, pressed or not.
    Press(Of(Form->ToolButton5));
    QCoreApplication::processEvents();
    QCOMPARE(User.Dialogs, 1);
  }
};

QTEST_MAIN(TAccessibilityTest)
#include "accessibility_test.moc"
