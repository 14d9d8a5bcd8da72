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

// What a reader would have heard: every event, by type and by the name of its source at the time.
struct THeard {
  QAccessible::Event Type;
  QString Name;
  bool operator==(const THeard&) const = default;
};
std::vector<THeard> Heard;

void Hear(QAccessibleEvent* e) {
  QAccessibleInterface* iface = e->accessibleInterface();
  Heard.push_back({e->type(), iface != nullptr ? iface->text(QAccessible::Name) : QString()});
}

QAccessibleInterface* Of(QObject* o) {
  return QAccessible::queryAccessibleInterface(o);
}

QString NameOf(QAccessibleInterface* iface) {
  return iface != nullptr ? iface->text(QAccessible::Name) : QString();
}

// The events of one type heard, by source name, in order.
QStringList HeardOf(QAccessible::Event type) {
  QStringList names;
  for (const THeard& h : Heard)
    if (h.Type == type) names << h.Name;
  return names;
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
        {f.ToolButton5, QAccessible::PushButton, "ツール", false, false},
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
    QCOMPARE(Of(f.ToolBar1)->childCount(), 9);
    QCOMPARE(Of(f.ToolBar1)->child(4)->object(), f.ToolButtonRecording);
    QCOMPARE(Of(f.ToolButton1)->text(QAccessible::Description),
             QStringLiteral("新しいセッションをつくる"));
    QCOMPARE(Of(f.ToolButton5)->text(QAccessible::Description), QString());
  }

  void SliderTellsItsValueAndTheTickPeriod() {
    QAccessibleInterface* slider = Of(Form->TrackBar);
    QVERIFY(slider->valueInterface() != nullptr);
    const std::vector<std::pair<int, QString>> cases = {{0, "ティック周期 180 ミリ秒"},
                                                        {-100, "ティック周期 80 ミリ秒"},
                                                        {100, "ティック周期 280 ミリ秒"}};
    for (const auto& [position, description] : cases) {
      Form->TrackBar->SetPosition(position);
      QCOMPARE(slider->valueInterface()->currentValue().toInt(), position);
      QCOMPARE(slider->text(QAccessible::Description), description);
    }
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

    Heard.clear();
    Form->StaticText1Click(Form->StaticText3);
    QCOMPARE(HeardOf(QAccessible::StateChanged),
             (QStringList{"緑 ミュート・ギター", "青 ホンキートンク・ピアノ"}));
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

    Heard.clear();
    Form->ActionCanvasChangedExecute(Form->ImageS2);
    QCOMPARE(HeardOf(QAccessible::StateChanged),
             (QStringList{"セッション 1", "セッション 2", "D6 4列目 空", "C2 1列目 空"}));
    QCOMPARE(HeardOf(QAccessible::NameChanged), (QStringList{"D6 4列目 空", "C2 1列目 空"}));

    Heard.clear();
    Form->ActionCanvasChangedExecute(Form->ImageS1);
    Heard.clear();
    Form->ActionFileNewExecute();
    QCOMPARE(HeardOf(QAccessible::NameChanged), (QStringList{"D6 4列目 空", "C2 1列目 空"}));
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
