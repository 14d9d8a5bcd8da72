// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The window's controls in the shape its form expects: image controls that show a persistent
// bitmap drawn through a TCanvas, colour swatches, bevelled panels, a toolbar of image buttons
// bound to actions, the speed slider, a one-text status bar, and hints of the form
// "short|long" (tooltip | status bar text). All of it lives on the window thread.

#include <QFrame>
#include <QIcon>
#include <QSlider>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/qt/canvas.h"

class TImageMeaning;

// Short hint: the text before the first "|" (the whole text when there is none).
QString ShortHint(const QString& hint);
// Long hint: the text after the first "|" (the whole text when there is none).
QString LongHint(const QString& hint);

// Gives a control its hint ("short|long"); an empty text means it has none.
void SetHint(QWidget* control, const QString& hint);
// The hint of a control, empty when it has none.
QString HintOf(const QWidget* control);
// The long hint shown for the point `pos` of `root` (pixels, root's coordinates): that of the
// control under it, disabled ones included, or of its nearest enclosing control that has one;
// empty when none has, or when the point lies outside `root`.
QString LongHintAt(QWidget* root, QPoint pos);

// The system's button-face colour, the background of the window and its panels.
TColor ClBtnFace();

// An image control: shows its bitmap, which is exactly the control's size, white when created,
// and persists; whatever is drawn through Canvas shows without a repaint request. On a screen of
// more device pixels to the pixel it shows Screen instead, the same drawing at the device's
// resolution.
class TImage : public QWidget {
 public:
  // Places the control at left, top of `parent` (pixels) with a white bitmap of its size.
  TImage(QWidget* parent, int left, int top, int width, int height);

  QImage Bitmap;                                 // the picture, one pixel per pixel
  QImage Screen;                                 // the picture at the device's resolution
  TCanvas Canvas{Bitmap, [this] { update(); }};  // draws into both and repaints the control
  // The screen's device pixel ratio changed (the window moved to another screen): Screen was
  // made again from Bitmap, pixel by pixel, and whoever drew ellipses may draw them again.
  std::function<void()> OnRatioChanged;
  int Tag = 0;  // the program's own number for the control
  // What the image means to a screen reader, owned by whoever draws it; null: a plain image.
  TImageMeaning* Meaning = nullptr;

  // A mouse button released: button, modifiers and the position relative to the control
  // (pixels, possibly outside it: the control that saw the press sees the release).
  std::function<void(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseUp;
  // The left button pressed and released over the control.
  std::function<void()> OnClick;
  // Whether the release now handed to OnMouseUp ends a click that no hand made: a press through
  // the screen reader's action (whoever calls OnMouseUp for it says so), or the left button held
  // for less than MachineHoldMs, as a screen reader's synthesized click is (its press and release
  // come one request after the other); a hand holds a button down for tens of milliseconds.
  bool MachineClick = false;
  static constexpr quint64 MachineHoldMs = 20;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  bool LeftPressed = false;
  quint64 LeftPressedAt = 0;  // the event time of the left button's press, ms
};

// A panel with no caption and a raised bevel one pixel wide, in the button-face colour.
class TPanel : public QFrame {
 public:
  // Places the panel at left, top of `parent` (pixels).
  TPanel(QWidget* parent, int left, int top, int width, int height);
  // The panel's background colour at this moment.
  TColor Color() const;
};

// Border of a static-text control.
enum class TStaticBorderStyle { None, Sunken };

// A static-text control used as a colour swatch: no caption, its own background colour, a
// border that is none or sunken, and a click.
class TStaticText : public QWidget {
 public:
  // Places the swatch at left, top of `parent` (pixels), borderless.
  TStaticText(QWidget* parent, int left, int top, int width, int height, TColor color);

  TColor Color;  // background colour, 0x00BBGGRR
  // The border: none, or sunken for the selected swatch; a change repaints the control.
  TStaticBorderStyle BorderStyle() const { return Border; }
  void SetBorderStyle(TStaticBorderStyle style);
  // The left button pressed and released over the control.
  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  TStaticBorderStyle Border = TStaticBorderStyle::None;
  bool LeftPressed = false;
};

// A command: the texts that name and explain it, its image in the image list and the handler it
// runs. No shortcut, always enabled. Owned by the window that creates it.
class TAction : public QObject {
 public:
  explicit TAction(QObject* owner) : QObject(owner) {}
  QString Caption;                  // the command's name, with its "&" accelerator
  QString Category;                 // group in the action list; may be empty
  QString Hint;                     // "short|long"
  int ImageIndex = -1;              // image in the image list; -1 for none
  std::function<void()> OnExecute;  // the handler
  // Runs the handler.
  void Execute();
};

// The images of the toolbar and the actions, by index.
using TImageList = std::vector<QIcon>;

// A toolbar button of 25 × 23 pixels showing one image and no caption. Bound to an action it
// takes the action's image, runs the action on a click and shows the action's hint unless it
// has a hint of its own.
class TToolButton : public QToolButton {
 public:
  // Places the button at left (pixels), top 2 of the toolbar; `images` must outlive it.
  TToolButton(QWidget* parent, int left, const TImageList& images);

  // Binds the button to `action`: its image, its click and (without an own hint) its hint.
  void SetAction(TAction* action);
  // The action bound, or null.
  TAction* Action() const { return BoundAction; }
  // Gives the button a hint of its own, which wins over the action's.
  void SetOwnHint(const QString& hint);
  // Shows image `index` of the list without binding an action.
  void SetImageIndex(int index);

 private:
  // Publishes the hint in effect: the button's own, else the action's.
  void ApplyHint();
  const TImageList& Images;
  TAction* BoundAction = nullptr;
  QString OwnHint;
};

// A gap of 8 pixels between toolbar buttons, drawn as an etched line.
class TToolSeparator : public QWidget {
 public:
  // Places the separator at left (pixels), top 2 of the toolbar.
  TToolSeparator(QWidget* parent, int left);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The toolbar along the top of the window; its buttons sit at fixed places.
class TToolBar : public QWidget {
 public:
  // Places the toolbar at the top left of `parent`.
  TToolBar(QWidget* parent, int width, int height);
};

// The speed slider: horizontal, tick marks below. Position is the slider's value.
class TTrackBar : public QSlider {
 public:
  // Places the slider at left, top of `parent` (pixels).
  TTrackBar(QWidget* parent, int left, int top, int width, int height);
  // The slider's position; setting it raises the change like a user's move.
  int Position() const { return value(); }
  void SetPosition(int position) { setValue(position); }
  // Added to the position for the value a screen reader is told: what the position means.
  int SpokenOffset = 0;

 protected:
  // Ignores the review keys the screen reader's bridge delivered late (KeyDeliveredLate): they
  // were the reader's own commands, not moves of the slider.
  void keyPressEvent(QKeyEvent* e) override;
};

// A status bar with one text across its width and no size grip.
class TStatusBar : public QFrame {
 public:
  // Places the bar at left, top of `parent` (pixels), empty.
  TStatusBar(QWidget* parent, int left, int top, int width, int height);
  // The one text shown.
  QString SimpleText() const { return Text; }
  void SetSimpleText(const QString& text);
  // The text shown while SimpleText is empty (no hint shows); empty by default.
  QString RestText() const { return Rest; }
  void SetRestText(const QString& text);
  // What the bar shows now.
  QString ShownText() const { return Text.isEmpty() ? Rest : Text; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString Text;
  QString Rest;
};

// Shows in `bar` the long hint of whatever lies under the mouse pointer in `root`, updated on
// every pointer movement over the window (disabled controls too) and on every hint change of a
// control, and emptied when the pointer leaves the window.
class THintTracker : public QObject {
 public:
  // Watches every event of the application for those of `root`'s controls; a child of `root`.
  THintTracker(QWidget* root, TStatusBar* bar);
  ~THintTracker() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* Root;
  TStatusBar* Bar;
  QPoint Pointer;              // last pointer position seen over the window, global pixels
  bool PointerInside = false;  // whether the pointer is over the window
};
