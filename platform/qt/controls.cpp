// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/controls.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>
#include <algorithm>

#include "platform/qt/accessibility.h"

namespace {
// The dynamic property that carries a control's hint.
constexpr const char* HintProperty = "LumigridHint";

// This QColor constructor ignores the alpha byte, so the result is opaque.
QColor ToQColor(TColor color) {
  return QColor(ToQRgb(color));
}
}  // namespace

QString ShortHint(const QString& hint) {
  return hint.section(u'|', 0, 0);
}

QString LongHint(const QString& hint) {
  // Splits at the first bar alone: "a|b|c" gives "b|c", and "a|" gives an empty long hint.
  const qsizetype bar = hint.indexOf(u'|');
  return bar < 0 ? hint : hint.mid(bar + 1);
}

// Stores the text without refreshing the status bar, since THintTracker does not react to property
// changes; TToolButton::ApplyHint follows it with a tooltip change for that.
void SetHint(QWidget* control, const QString& hint) {
  control->setProperty(HintProperty, hint);
}

QString HintOf(const QWidget* control) {
  return control->property(HintProperty).toString();
}

QString LongHintAt(QWidget* root, QPoint pos) {
  if (!root->rect().contains(pos)) return {};
  QWidget* w = root->childAt(pos);
  if (w == nullptr) w = root;
  // Climbs from the innermost control and stops after root, so parents beyond root are not asked.
  // The first control with a hint ends the search, even if its long part is empty.
  for (; w != nullptr; w = w == root ? nullptr : w->parentWidget()) {
    const QString hint = HintOf(w);
    if (!hint.isEmpty()) return LongHint(hint);
  }
  return {};
}

TColor ClBtnFace() {
  return FromQRgb(QApplication::palette().color(QPalette::Button).rgb());
}

TImage::TImage(QWidget* parent, int left, int top, int width, int height) : QWidget(parent) {
  setGeometry(left, top, width, height);
  Bitmap = QImage(width, height, QImage::Format_RGB32);
  Bitmap.fill(Qt::white);
  // Must follow the creation of Bitmap, whose size and pixels the screen image is made from.
  Canvas.SetScreen(&Screen, devicePixelRatioF());
  // Qt then does not clear the background before a paint, so paintEvent has to cover the whole
  // control.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TImage::paintEvent(QPaintEvent*) {
  // Held at 1 or more because Canvas.Ratio() reports 1 without a screen image; a lower value here
  // would differ at every paint and rebuild each time.
  const qreal ratio = devicePixelRatioF() > 1.0 ? devicePixelRatioF() : 1.0;
  if (ratio != Canvas.Ratio()) {
    Canvas.SetScreen(&Screen, ratio);
    // Runs before the painter draws, so a picture redrawn here shows in this same paint. The
    // repaint that such drawing requests finds the ratios equal and does not come here again.
    if (OnRatioChanged) OnRatioChanged();
  }
  QPainter p(this);
  if (Canvas.Ratio() > 1.0)
    p.drawImage(QPointF(0, 0), Screen);
  else
    p.drawImage(0, 0, Bitmap);
}

void TImage::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  LeftPressed = true;
  LeftPressedAt = e->timestamp();
}

void TImage::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  const bool left = e->button() == Qt::LeftButton && LeftPressed;
  // Decided before the handlers run. A release outside the control still reaches OnMouseUp but is
  // no click.
  const bool click = left && rect().contains(pos);
  if (e->button() == Qt::LeftButton) LeftPressed = false;
  // A hold of 12 ms counts as a machine's, one of 20 ms does not. Times are unsigned, so the order
  // is checked first: an earlier release time would wrap round to a huge difference.
  MachineClick =
      left && e->timestamp() >= LeftPressedAt && e->timestamp() - LeftPressedAt < MachineHoldMs;
  if (OnMouseUp) OnMouseUp(e->button(), e->modifiers(), pos.x(), pos.y());
  // The flag holds during OnMouseUp alone; OnClick already finds it false.
  MachineClick = false;
  if (click && OnClick) OnClick();
}

TPanel::TPanel(QWidget* parent, int left, int top, int width, int height) : QFrame(parent) {
  setGeometry(left, top, width, height);
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ToQColor(ClBtnFace()));
  setPalette(pal);
  // Without this the panel would not paint its Window colour, set just above.
  setAutoFillBackground(true);
}

TColor TPanel::Color() const {
  return FromQRgb(palette().color(QPalette::Window).rgb());
}

TStaticText::TStaticText(QWidget* parent, int left, int top, int width, int height, TColor color)
    : QWidget(parent), Color(color) {
  setGeometry(left, top, width, height);
}

void TStaticText::SetBorderStyle(TStaticBorderStyle style) {
  // An unchanged style causes neither a repaint nor a notification to the screen reader.
  if (style == Border) return;
  Border = style;
  update();
  // Sunken is the chosen swatch: a screen reader sees it checked.
  NotifyCheckedChanged(this);
}

void TStaticText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ToQColor(Color));
  if (Border == TStaticBorderStyle::Sunken) {
    // A sunken edge one pixel wide: shadow above and left, highlight below and right, drawn in
    // whole device pixels, as the canvas maps the swatch's pixels onto the device's.
    const qreal ratio = std::max(devicePixelRatioF(), 1.0);
    // From here on one painter unit is one device pixel. For a swatch 20 wide at 1.25, the right
    // edge runs from 23 to 25 and the left from 0 to 1.
    p.scale(1 / ratio, 1 / ratio);
    auto edge = [&](int x, int size) { return TCanvas::DeviceEdge(x, size, ratio); };
    const int w = width(), h = height();
    const int r0 = edge(w - 1, w), r1 = edge(w, w), b0 = edge(h - 1, h), b1 = edge(h, h);
    const QPalette& pal = palette();
    p.fillRect(QRect(0, 0, r1, edge(1, h)), pal.color(QPalette::Dark));
    p.fillRect(QRect(0, 0, edge(1, w), b1), pal.color(QPalette::Dark));
    // Drawn after the shadow, so the highlight wins at the top right and bottom left corners,
    // where the two meet.
    p.fillRect(QRect(0, b0, r1, b1 - b0), pal.color(QPalette::Light));
    p.fillRect(QRect(r0, 0, r1 - r0, b1), pal.color(QPalette::Light));
  }
}

void TStaticText::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) LeftPressed = true;
}

void TStaticText::mouseReleaseEvent(QMouseEvent* e) {
  const bool click =
      e->button() == Qt::LeftButton && LeftPressed && rect().contains(e->position().toPoint());
  // Cleared wherever the button is released, so an old press cannot turn a later release into a
  // click.
  if (e->button() == Qt::LeftButton) LeftPressed = false;
  if (click && OnClick) OnClick();
}

void TAction::Execute() {
  // Calling an empty std::function would throw, so an action without a handler does nothing.
  if (OnExecute) OnExecute();
}

TToolButton::TToolButton(QWidget* parent, int left, const TImageList& images)
    : QToolButton(parent), Images(images) {
  setGeometry(left, 2, 25, 23);
  setAutoRaise(true);
  // A click on the toolbar leaves the keyboard focus where it was.
  setFocusPolicy(Qt::NoFocus);
  setToolButtonStyle(Qt::ToolButtonIconOnly);
  setIconSize(QSize(16, 16));
  // Looks the action up at the moment of the click, so SetAction can rebind the button without
  // connecting again.
  connect(this, &QToolButton::clicked, this, [this] {
    if (BoundAction != nullptr) BoundAction->Execute();
  });
}

void TToolButton::SetAction(TAction* action) {
  // The pointer is kept without ownership, so the action must outlive the binding. Its image and
  // hint are read here; a later change of ImageIndex needs another call.
  BoundAction = action;
  SetImageIndex(action != nullptr ? action->ImageIndex : -1);
  ApplyHint();
}

void TToolButton::SetOwnHint(const QString& hint) {
  OwnHint = hint;
  ApplyHint();
}

void TToolButton::SetImageIndex(int index) {
  // An index outside the list, -1 included, clears the icon.
  setIcon(index >= 0 && index < int(Images.size()) ? Images[size_t(index)] : QIcon());
}

void TToolButton::ApplyHint() {
  const QString hint = !OwnHint.isEmpty()       ? OwnHint
                       : BoundAction != nullptr ? BoundAction->Hint
                                                : QString();
  // Stored before the tooltip changes, because that change makes THintTracker read this property
  // at once.
  SetHint(this, hint);
  // The tooltip change also tells the hint tracker to show the new long hint at once when the
  // pointer rests on this button, as when a recording starts or stops.
  setToolTip(hint.isEmpty() ? QString() : ShortHint(hint));
  NotifyNameChanged(this);
}

TToolSeparator::TToolSeparator(QWidget* parent, int left) : QWidget(parent) {
  setGeometry(left, 2, 8, 23);
}

void TToolSeparator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // With a width of 8 the dark line falls on column 3 and the light one on 4, each one pixel short
  // of the top and bottom.
  const int x = width() / 2 - 1;
  p.setPen(palette().color(QPalette::Dark));
  p.drawLine(x, 1, x, height() - 2);
  p.setPen(palette().color(QPalette::Light));
  p.drawLine(x + 1, 1, x + 1, height() - 2);
}

TToolBar::TToolBar(QWidget* parent, int width, int height) : QWidget(parent) {
  setGeometry(0, 0, width, height);
}

TTrackBar::TTrackBar(QWidget* parent, int left, int top, int width, int height)
    : QSlider(Qt::Horizontal, parent) {
  setGeometry(left, top, width, height);
}

void TTrackBar::keyPressEvent(QKeyEvent* e) {
  if (KeyDeliveredLate(e)) {
    // Accepted so that the dropped key does not travel on to the parent widget.
    e->accept();
    return;
  }
  QSlider::keyPressEvent(e);
}

TStatusBar::TStatusBar(QWidget* parent, int left, int top, int width, int height) : QFrame(parent) {
  setGeometry(left, top, width, height);
}

void TStatusBar::SetSimpleText(const QString& text) {
  // THintTracker sets the text on each pointer move, so equal text must not repaint or notify
  // again.
  if (text == Text) return;
  Text = text;
  update();
  NotifyNameChanged(this);
}

void TStatusBar::SetRestText(const QString& text) {
  if (text == Rest) return;
  Rest = text;
  update();
  NotifyNameChanged(this);
}

void TStatusBar::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  QPainter p(this);
  p.setPen(palette().color(QPalette::Dark));
  p.drawLine(0, 0, width() - 1, 0);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect().adjusted(4, 2, -4, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             ShownText());
}

THintTracker::THintTracker(QWidget* root, TStatusBar* bar) : QObject(root), Root(root), Bar(bar) {
  // A filter on the application sees the events of all widgets, so no control has to be
  // registered, and disabled ones are covered too.
  qApp->installEventFilter(this);
}

THintTracker::~THintTracker() {
  qApp->removeEventFilter(this);
}

bool THintTracker::eventFilter(QObject* watched, QEvent* e) {
  const QEvent::Type type = e->type();
  if (type != QEvent::MouseMove && type != QEvent::Enter && type != QEvent::Leave &&
      type != QEvent::ToolTipChange)
    return false;
  // The type check makes the cast valid; the window check leaves out dialogs and other top-level
  // windows.
  if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != Root) return false;
  if (type == QEvent::MouseMove) {
    // Kept in global pixels because the event may belong to any child, whose own coordinates
    // differ from root's.
    Pointer = static_cast<QMouseEvent*>(e)->globalPosition().toPoint();
    PointerInside = true;
  } else if (type == QEvent::Enter) {
    Pointer = static_cast<QEnterEvent*>(e)->globalPosition().toPoint();
    PointerInside = true;
  } else if (type == QEvent::Leave && watched == Root) {
    // Leaving a child does not count, as the pointer may still be over the window.
    PointerInside = false;
  }
  // A tooltip change carries no position and reuses the last one. With the pointer outside, the
  // empty text lets the bar fall back to its rest text.
  Bar->SetSimpleText(PointerInside ? LongHintAt(Root, Root->mapFromGlobal(Pointer)) : QString());
  // Lets the event go on to its control.
  return false;
}
