// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The application object: names the program, runs the message loop, and shows every exception
// that escapes an event handler in an error box captioned with the title, after which the loop
// goes on. Also the window message that another thread posts to a window.

#include <QApplication>
#include <QEvent>
#include <cstdint>
#include <functional>
#include <string>

// A window message: number, two parameters and a result, delivered as a Qt event whose type is
// the message number. Posted from any thread with QCoreApplication::postEvent.
class TMessage : public QEvent {
 public:
  TMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam)
      : QEvent(QEvent::Type(msg)), Msg(msg), WParam(wParam), LParam(lParam) {}
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
  intptr_t Result = 0;
};

// First message number free for the program's own use (WM_APP).
inline constexpr uint32_t WmApp = 0x8000;

// Qt's own texts (the file dialogs, the buttons of message boxes) in `language` ("ja"), from the
// Qt translations installed with the system; false, and Qt's English kept, when they are not
// installed. Main thread, after the application object exists.
bool UseQtTranslation(const QString& language);

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);

  // Sets the title that names the program on the task bar and captions the error boxes.
  void SetTitle(const QString& title);
  // Shows `message` in a modal error box: the title as caption, an error icon, OK.
  void ShowException(const QString& message);

  // Where exceptions are shown; the error box unless a test replaces it.
  static inline std::function<void(const QString&)> ExceptionShower;

  bool notify(QObject* receiver, QEvent* e) override;
};
