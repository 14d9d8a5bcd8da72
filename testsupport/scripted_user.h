// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The user of the window's dialogs for tests: answers file dialogs and message boxes from scripts.
// Window (test) thread.

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "platform/qt/dialogs.h"

// The user: answers file dialogs and message boxes from queues and notes what was shown. Install()
// makes it the one the dialogs ask; the test clears the scripts again when it is done.
struct TScriptedUser {
  std::deque<std::optional<QString>> Names;  // file dialog answers; nullopt = Cancel
  std::deque<int> Buttons;                   // message box answers; Cancel once they run out
  std::function<void()> InDialog;            // runs while a file dialog is up
  std::function<void()> InBox;               // runs while a message box is up
  int Dialogs = 0;                           // file dialogs shown
  QStringList Filters;                       // Filter of each file dialog shown
  QStringList FileNames;                     // FileName each file dialog started at
  QStringList Texts;                         // text of each message box shown
  QStringList Captions;                      // caption of each message box shown
  std::vector<int> Flags;                    // flags of each message box shown

  // The scripts refer to this object, which must stay where it is while they are installed.
  void Install() {
    SetFileDialogScript([this](TFileDialog& d) -> std::optional<QString> {
      ++Dialogs;
      Filters << d.Filter;
      FileNames << d.FileName;
      if (InDialog) InDialog();
      if (Names.empty()) return std::nullopt;
      // Taken apart rather than copied whole: g++ misreads the copy of an optional QString as
      // a read of uninitialised memory.
      const bool cancel = !Names.front().has_value();
      QString name = Names.front().value_or(QString());
      Names.pop_front();
      if (cancel) return std::nullopt;
      return name;
    });
    SetMessageBoxScript([this](const QString& text, const QString& caption, int flags) {
      Texts << text;
      Captions << caption;
      Flags.push_back(flags);
      if (InBox) InBox();
      if (Buttons.empty()) return IdCancel;
      const int answer = Buttons.front();
      Buttons.pop_front();
      return answer;
    });
  }
};
