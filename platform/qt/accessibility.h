// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the window's controls tell a screen reader, through Qt's accessibility interfaces: the
// toolbar buttons as push buttons named by their short hint (the long hint as description), the
// colour swatches as radio buttons checked while sunken, the panels and the toolbar as named
// groups, the status bar with its text, and image controls as whatever their owner says they
// mean: a radio button (a thumbnail) or a table of cells (the board). None of it takes the
// keyboard focus or adds a shortcut. Window thread only.

#include <QAccessible>
#include <QRect>
#include <QString>
#include <functional>

class QWidget;
class TImage;

// What an image control means to a screen reader; supplied by whoever draws into the image and
// asked afresh on every call, so a reader always sees the state of the moment.
class TImageMeaning {
 public:
  virtual ~TImageMeaning() = default;
  // A table of cells (the board) rather than one radio button (a thumbnail).
  virtual bool IsTable() const = 0;
  // The control's own name.
  virtual QString Name() const = 0;

  // A radio button: whether it is the one chosen, and choosing it as a click does.
  virtual bool Checked() const { return false; }
  virtual void Press() {}

  // A table: its size, each row's and column's description, each cell's name, whether it is
  // lit, its rectangle (image pixels) and pressing it as a click does.
  virtual int Rows() const { return 0; }
  virtual int Columns() const { return 0; }
  virtual QString RowDescription(int) const { return {}; }
  virtual QString ColumnDescription(int) const { return {}; }
  virtual QString CellName(int, int) const { return {}; }
  virtual bool CellLit(int, int) const { return false; }
  virtual QRect CellRect(int, int) const { return {}; }
  virtual void PressCell(int, int) {}
};

// Says to a screen reader what the user just did, without its focus leaving the control that has
// it: an object of role Notification, the last accessible child of the window, named by the text
// and shown anew for each text. It has no place on the screen, so that flat review and mouse
// review pass it over.
class TAnnouncer : public QObject {
 public:
  // The announcer of `window`, which owns it.
  explicit TAnnouncer(QWidget* window);
  // Shows `text`; a reader speaks it at once. Nothing is sent while no reader listens.
  void Announce(const QString& text);
  // The text shown last; empty before the first.
  QString Text() const { return Shown; }

 private:
  QString Shown;
};

// Installs the interfaces of the controls with Qt's accessibility, once per process; before the
// first control exists, since Qt keeps the interface it first made for a control. Also starts
// watching for key events that the screen reader's bridge hands the window late (below).
void InstallAccessibleControls();

// Whether the key event being handled is one of the screen reader's own review keys (a keypad
// key) that Qt's AT-SPI bridge gave the window only because the reader did not answer in time
// (the bridge then hands every key it holds to the window); such a key is no command of the
// user's to the window. The other keys it hands over late are the user's own, held while the
// reader was busy, and count.
bool KeyDeliveredLate(const QEvent* key);

// Whether a screen reader (or a listener set below) listens: events are only worth making then.
bool AccessibilityActive();
// Shows every event that the functions below send to `listener` too, as if a reader listened
// (for tests, where no platform bridge is); an empty function ends that.
void SetAccessibilityListener(std::function<void(QAccessibleEvent*)> listener);
// Tells the reader that cell (row, column) of the table `image` changed its name and its lit
// state.
void NotifyCellChanged(TImage& image, int row, int column);
// Tells the reader that the radio button `control` was checked or unchecked.
void NotifyCheckedChanged(QWidget* control);
// Tells the reader that `control`'s name (and description) changed.
void NotifyNameChanged(QWidget* control);
