// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/accessibility.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/qt/controls.h"

namespace {

// The name of the one action every pressable control offers (AT-SPI's "Press").
QString PressAction() {
  return QAccessibleActionInterface::pressAction();
}

// The name of a cell's action that switches it on or off, as Orca looks for it (lower case): a
// cell that offers it is reviewed as a check box, its checked state read afresh each time.
QString ToggleAction() {
  return QStringLiteral("toggle");
}

// A toolbar button: named by its short hint (or its accessible name when it has no hint), with
// 「(使用不可)」 while it is disabled, since flat review reads a button by its name alone;
// described by its long hint. Pressing it clicks it only once the reader has had its answer:
// a command that opens a modal dialog would otherwise keep the answer waiting until the dialog
// closed.
class TToolButtonAccessible : public QAccessibleWidget {
 public:
  explicit TToolButtonAccessible(TToolButton* button)
      : QAccessibleWidget(button, QAccessible::PushButton) {}

  QString text(QAccessible::Text t) const override {
    const QString hint = HintOf(widget());
    if (t == QAccessible::Name) {
      const QString name =
          !widget()->accessibleName().isEmpty() ? widget()->accessibleName() : ShortHint(hint);
      return widget()->isEnabled() ? name : name + QStringLiteral(" (使用不可)");
    }
    if (t == QAccessible::Description) return hint.isEmpty() ? QString() : LongHint(hint);
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {PressAction()}; }
  void doAction(const QString& name) override {
    if (name != PressAction() || !widget()->isEnabled()) return;
    QPointer<QToolButton> button = static_cast<QToolButton*>(widget());
    QMetaObject::invokeMethod(
        button,
        [button] {
          if (button && button->isEnabled()) button->click();
        },
        Qt::QueuedConnection);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// A colour swatch: a radio button, checked while it is shown sunken; pressing it clicks it.
class TSwatchAccessible : public QAccessibleWidget {
 public:
  explicit TSwatchAccessible(TStaticText* swatch)
      : QAccessibleWidget(swatch, QAccessible::RadioButton) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = Swatch()->BorderStyle() == TStaticBorderStyle::Sunken;
    return s;
  }
  QStringList actionNames() const override { return {PressAction()}; }
  void doAction(const QString& name) override {
    if (name == PressAction() && Swatch()->OnClick) Swatch()->OnClick();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  TStaticText* Swatch() const { return static_cast<TStaticText*>(widget()); }
};

// A group of controls (a panel, the toolbar), named by its short hint unless it has a name of its
// own. Its controls come in the order they are seen, top to bottom and left to right, whatever
// the order they were made in (the thumbnails of sessions 5 and 6 are made the other way round);
// the toolbar's separators, which are only drawn lines, are none of them.
class TGroupAccessible : public QAccessibleWidget {
 public:
  TGroupAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return ShortHint(HintOf(widget()));
    return QAccessibleWidget::text(t);
  }
  int childCount() const override { return int(Controls().size()); }
  QAccessibleInterface* child(int index) const override {
    const std::vector<QWidget*> controls = Controls();
    if (index < 0 || index >= int(controls.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(controls[size_t(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const std::vector<QWidget*> controls = Controls();
    for (size_t i = 0; i < controls.size(); ++i)
      if (child != nullptr && child->object() == controls[i]) return int(i);
    return -1;
  }

 private:
  std::vector<QWidget*> Controls() const {
    std::vector<QWidget*> controls;
    for (QWidget* w : widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!w->isWindow() && dynamic_cast<TToolSeparator*>(w) == nullptr) controls.push_back(w);
    std::stable_sort(controls.begin(), controls.end(), [](QWidget* a, QWidget* b) {
      return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
    });
    return controls;
  }
};

// The status bar: its one text is its name, so that a reader hears it change; while it shows
// nothing it is named as what it is.
class TStatusBarAccessible : public QAccessibleWidget {
 public:
  explicit TStatusBarAccessible(TStatusBar* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}
  QString text(QAccessible::Text t) const override {
    const QString shown = static_cast<TStatusBar*>(widget())->ShownText();
    if (t == QAccessible::Name) return shown.isEmpty() ? QStringLiteral("ステータスバー") : shown;
    if (t == QAccessible::Value) return shown;
    return QAccessibleWidget::text(t);
  }
};

// The speed slider: its value is what its position means, the position plus the slider's spoken
// offset (the tick period in milliseconds), so that a reader speaks that on every move.
class TTrackBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TTrackBarAccessible(TTrackBar* slider)
      : QAccessibleWidget(slider, QAccessible::Slider) {}
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QString::number(Spoken(Slider()->value()));
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return Spoken(Slider()->value()); }
  void setCurrentValue(const QVariant& value) override {
    Slider()->setValue(value.toInt() - Slider()->SpokenOffset);
  }
  QVariant maximumValue() const override { return Spoken(Slider()->maximum()); }
  QVariant minimumValue() const override { return Spoken(Slider()->minimum()); }
  QVariant minimumStepSize() const override { return Slider()->singleStep(); }

 private:
  TTrackBar* Slider() const { return static_cast<TTrackBar*>(widget()); }
  int Spoken(int position) const { return position + Slider()->SpokenOffset; }
};

class TImageAccessible;

// One cell of an image shown as a table: named by its owner, lit as checked, with its place on
// the screen and a press that acts as a click on it.
class TCellAccessible : public QAccessibleInterface,
                        public QAccessibleTableCellInterface,
                        public QAccessibleActionInterface {
 public:
  TCellAccessible(TImageAccessible* table, int row, int column)
      : Table(table), Row(row), Column(column) {}

  bool isValid() const override;
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return QAccessible::Cell; }
  QAccessible::State state() const override;
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableCellInterface)
      return static_cast<QAccessibleTableCellInterface*>(this);
    if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  bool isSelected() const override { return false; }
  QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return Column; }
  int rowIndex() const override { return Row; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override;

  QStringList actionNames() const override { return {PressAction(), ToggleAction()}; }
  void doAction(const QString& name) override;
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  TImageAccessible* Table;
  const int Row;
  const int Column;
};

// An image control: a plain image, a radio button or a table of cells, as its owner's meaning
// says at the moment of asking. The cells are made once, on first asking, and live as long as
// this interface.
class TImageAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit TImageAccessible(TImage* image) : QAccessibleWidget(image, QAccessible::Graphic) {}
  ~TImageAccessible() override {
    for (QAccessible::Id id : CellIds) QAccessible::deleteAccessibleInterface(id);
  }

  TImage* Image() const { return static_cast<TImage*>(widget()); }
  TImageMeaning* Meaning() const { return Image()->Meaning; }
  bool IsTable() const { return Meaning() != nullptr && Meaning()->IsTable(); }

  QAccessible::Role role() const override {
    if (Meaning() == nullptr) return QAccessible::Graphic;
    return IsTable() ? QAccessible::Table : QAccessible::RadioButton;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && Meaning() != nullptr) return Meaning()->Name();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (Meaning() != nullptr && !IsTable()) {
      s.checkable = true;
      s.checked = Meaning()->Checked();
    }
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface)
      return IsTable() ? static_cast<QAccessibleTableInterface*>(this) : nullptr;
    return QAccessibleWidget::interface_cast(t);
  }
  QStringList actionNames() const override {
    if (Meaning() != nullptr && !IsTable()) return {PressAction()};
    return {};
  }
  void doAction(const QString& name) override {
    if (name == PressAction() && Meaning() != nullptr && !IsTable()) Meaning()->Press();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

  int childCount() const override { return IsTable() ? rowCount() * columnCount() : 0; }
  QAccessibleInterface* child(int index) const override {
    const int columns = columnCount();
    if (!IsTable() || index < 0 || index >= childCount() || columns == 0) return nullptr;
    return cellAt(index / columns, index % columns);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!IsTable() || child == nullptr || child->parent() != this) return -1;
    const auto* cell = static_cast<const TCellAccessible*>(child);
    return cell->rowIndex() * columnCount() + cell->columnIndex();
  }
  // The cell under a point of the screen (global pixels).
  QAccessibleInterface* childAt(int x, int y) const override {
    if (!IsTable()) return nullptr;
    const QPoint p = Image()->mapFromGlobal(QPoint(x, y));
    for (int r = 0; r < rowCount(); ++r)
      for (int c = 0; c < columnCount(); ++c)
        if (Meaning()->CellRect(r, c).contains(p)) return cellAt(r, c);
    return nullptr;
  }

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    if (!IsTable() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
      return nullptr;
    const size_t index = size_t(row) * size_t(columnCount()) + size_t(column);
    if (CellIds.size() <= index) CellIds.resize(size_t(rowCount()) * size_t(columnCount()), 0);
    QAccessible::Id& id = CellIds[index];
    if (id == 0)
      id = QAccessible::registerAccessibleInterface(
          new TCellAccessible(const_cast<TImageAccessible*>(this), row, column));
    return QAccessible::accessibleInterface(id);
  }
  int selectedCellCount() const override { return 0; }
  QList<QAccessibleInterface*> selectedCells() const override { return {}; }
  QString columnDescription(int column) const override {
    return IsTable() ? Meaning()->ColumnDescription(column) : QString();
  }
  QString rowDescription(int row) const override {
    return IsTable() ? Meaning()->RowDescription(row) : QString();
  }
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return 0; }
  int columnCount() const override { return IsTable() ? Meaning()->Columns() : 0; }
  int rowCount() const override { return IsTable() ? Meaning()->Rows() : 0; }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override { return {}; }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int) const override { return false; }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  void modelChange(QAccessibleTableModelChangeEvent*) override {}

 private:
  mutable std::vector<QAccessible::Id> CellIds;  // by row * columns + column; 0 until asked
};

bool TCellAccessible::isValid() const {
  return Table->isValid() && Table->IsTable() && Row < Table->rowCount() &&
         Column < Table->columnCount();
}

QAccessibleInterface* TCellAccessible::parent() const {
  return Table;
}

QAccessibleInterface* TCellAccessible::table() const {
  return Table;
}

QString TCellAccessible::text(QAccessible::Text t) const {
  if (t == QAccessible::Name && isValid()) return Table->Meaning()->CellName(Row, Column);
  return {};
}

QRect TCellAccessible::rect() const {
  if (!isValid()) return {};
  const QRect local = Table->Meaning()->CellRect(Row, Column);
  return QRect(Table->Image()->mapToGlobal(local.topLeft()), local.size());
}

QAccessible::State TCellAccessible::state() const {
  QAccessible::State s;
  if (!isValid()) {
    s.invalid = true;
    return s;
  }
  s.checkable = true;
  s.checked = Table->Meaning()->CellLit(Row, Column);
  s.invisible = !Table->Image()->isVisible();
  return s;
}

void TCellAccessible::doAction(const QString& name) {
  if ((name == PressAction() || name == ToggleAction()) && isValid())
    Table->Meaning()->PressCell(Row, Column);
}

// The window: its controls, then its announcer.
class TWindowAccessible : public QAccessibleWidget {
 public:
  explicit TWindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
  int childCount() const override {
    return QAccessibleWidget::childCount() + (Announcer() ? 1 : 0);
  }
  QAccessibleInterface* child(int index) const override {
    if (Announcer() != nullptr && index == QAccessibleWidget::childCount())
      return QAccessible::queryAccessibleInterface(Announcer());
    return QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (child != nullptr && Announcer() != nullptr && child->object() == Announcer())
      return QAccessibleWidget::childCount();
    return QAccessibleWidget::indexOfChild(child);
  }

 private:
  TAnnouncer* Announcer() const {
    for (QObject* o : widget()->children())
      if (auto* a = dynamic_cast<TAnnouncer*>(o)) return a;
    return nullptr;
  }
};

// The announcer: a notification named by its last text, showing, with no place on the screen.
class TAnnouncerAccessible : public QAccessibleObject {
 public:
  explicit TAnnouncerAccessible(TAnnouncer* announcer) : QAccessibleObject(announcer) {}
  QAccessibleInterface* parent() const override {
    return QAccessible::queryAccessibleInterface(object()->parent());
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? static_cast<TAnnouncer*>(object())->Text() : QString();
  }
  QAccessible::Role role() const override { return QAccessible::Notification; }
  QAccessible::State state() const override { return {}; }
};

QAccessibleInterface* ControlInterface(const QString&, QObject* object) {
  if (auto* b = qobject_cast<QToolButton*>(object))
    if (auto* t = dynamic_cast<TToolButton*>(b)) return new TToolButtonAccessible(t);
  if (auto* a = dynamic_cast<TAnnouncer*>(object)) return new TAnnouncerAccessible(a);
  if (!object->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(object);
  if (auto* s = dynamic_cast<TStaticText*>(w)) return new TSwatchAccessible(s);
  if (auto* i = dynamic_cast<TImage*>(w)) return new TImageAccessible(i);
  if (auto* b = dynamic_cast<TStatusBar*>(w)) return new TStatusBarAccessible(b);
  if (auto* s = dynamic_cast<TTrackBar*>(w)) return new TTrackBarAccessible(s);
  if (auto* p = dynamic_cast<TPanel*>(w)) return new TGroupAccessible(p, QAccessible::Grouping);
  if (auto* t = dynamic_cast<TToolBar*>(w)) return new TGroupAccessible(t, QAccessible::ToolBar);
  if (auto* s = dynamic_cast<TToolSeparator*>(w))
    return new QAccessibleWidget(s, QAccessible::Separator);
  // A plain widget as a window of its own (the main window) is a frame to the reader.
  if (w->isWindow() && w->metaObject() == &QWidget::staticMetaObject)
    return new TWindowAccessible(w);
  return nullptr;
}

// The interface Qt keeps for `control`, or null when none is to be had.
QAccessibleInterface* InterfaceOf(QObject* control) {
  return QAccessible::queryAccessibleInterface(control);
}

}  // namespace

namespace {

// The bridge's warning that the reader did not answer for a key in time; right after it, the
// bridge posts every key it holds to the window.
const QString LateKeyWarning = QStringLiteral("QSpiApplication::keyEventError");
QtMessageHandler EarlierHandler = nullptr;  // the handler in place before ours
bool KeysLate = false;                      // the keys posted now came late

// Ends the stretch of late keys once every key the bridge posted with its warning has been
// handled: its event has a lower priority than theirs, and so comes after them.
class TLateKeysEnd : public QObject {
 public:
  static constexpr QEvent::Type Type = QEvent::Type(QEvent::User + 0x5a1);
  bool event(QEvent* e) override {
    if (e->type() != Type) return QObject::event(e);
    KeysLate = false;
    return true;
  }
};

TLateKeysEnd* LateKeysEnd() {
  static TLateKeysEnd* end = new TLateKeysEnd;
  return end;
}

// Watches the messages for the bridge's warning, then passes each on as before.
void WatchMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(LateKeyWarning) && !KeysLate &&
      QCoreApplication::instance() != nullptr) {
    KeysLate = true;
    QCoreApplication::postEvent(LateKeysEnd(), new QEvent(TLateKeysEnd::Type),
                                Qt::LowEventPriority);
  }
  if (EarlierHandler != nullptr) EarlierHandler(type, context, message);
}

}  // namespace

void InstallAccessibleControls() {
  static const bool installed = [] {
    QAccessible::installFactory(ControlInterface);
    EarlierHandler = qInstallMessageHandler(WatchMessages);
    return true;
  }();
  (void)installed;
}

bool KeyDeliveredLate(const QEvent* key) {
  if (!KeysLate || key->spontaneous()) return false;
  const auto* press = dynamic_cast<const QKeyEvent*>(key);
  return press != nullptr && press->modifiers().testFlag(Qt::KeypadModifier);
}

namespace {

std::function<void(QAccessibleEvent*)> Listener;  // set by SetAccessibilityListener

// Sends `e` to the platform's bridge and to the listener.
void Send(QAccessibleEvent& e) {
  if (Listener) Listener(&e);
  QAccessible::updateAccessibility(&e);
}

}  // namespace

bool AccessibilityActive() {
  return Listener || QAccessible::isActive();
}

void SetAccessibilityListener(std::function<void(QAccessibleEvent*)> listener) {
  Listener = std::move(listener);
}

void NotifyCellChanged(TImage& image, int row, int column) {
  if (!AccessibilityActive()) return;
  QAccessibleInterface* iface = InterfaceOf(&image);
  QAccessibleTableInterface* table = iface != nullptr ? iface->tableInterface() : nullptr;
  QAccessibleInterface* cell = table != nullptr ? table->cellAt(row, column) : nullptr;
  if (cell == nullptr) return;
  QAccessibleEvent named(cell, QAccessible::NameChanged);
  Send(named);
  QAccessible::State checked;
  checked.checked = true;
  QAccessibleStateChangeEvent lit(cell, checked);
  Send(lit);
}

void NotifyCheckedChanged(QWidget* control) {
  if (!AccessibilityActive()) return;
  QAccessible::State checked;
  checked.checked = true;
  QAccessibleStateChangeEvent e(control, checked);
  Send(e);
}

void NotifyNameChanged(QWidget* control) {
  if (!AccessibilityActive()) return;
  QAccessibleEvent named(control, QAccessible::NameChanged);
  Send(named);
  QAccessibleEvent described(control, QAccessible::DescriptionChanged);
  Send(described);
}

TAnnouncer::TAnnouncer(QWidget* window) : QObject(window) {}

void TAnnouncer::Announce(const QString& text) {
  Shown = text;
  if (!AccessibilityActive()) return;
  // The new name first: the reader's library forgets the name it holds on this event, and so
  // reads the new text when it presents the notification.
  QAccessibleEvent named(this, QAccessible::NameChanged);
  Send(named);
  QAccessibleEvent shown(this, QAccessible::ObjectShow);
  Send(shown);
}
