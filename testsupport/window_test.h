// SPDX-License-Identifier: GPL-2.0-or-later
// The real window on the fakes of the device and the timer (its ticks fired by hand), with the
// scripted user who answers file dialogs and message boxes and a scratch folder. Used by tests
// only; everything runs on the test's (the window's) thread.
#pragma once

#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "testsupport/fake_midi.h"
#include "testsupport/fake_timer.h"
#include "testsupport/scripted_user.h"
#include "testsupport/whole_file.h"

// The whole content of the file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> Bytes(const QString& path) {
  return ReadWholeFile(QFile::encodeName(path).toStdString());
}

// Writes `bytes` to a new file; false when the file system refuses them.
inline bool WriteBytes(const QString& path, const std::vector<uint8_t>& bytes) {
  return WriteWholeFile(QFile::encodeName(path).toStdString(), bytes);
}

// The real window on the fakes, with a scratch folder and the scripted user, made afresh for
// each test function: a test class derives from it and calls OpenWindow() from init() and
// CloseWindow() from cleanup().
class TWindowTest : public QObject {
 protected:
  TFakeMidi Midi;
  TFakeTimer Timer;  // kept from test to test; its ids go on counting
  std::unique_ptr<TMainForm> Form;
  std::unique_ptr<QTemporaryDir> Dir;  // the test's folder
  TScriptedUser User;

  // Path of `name` in the test's folder.
  QString Path(const QString& name) const { return Dir->filePath(name); }
  TGridItem& Current() { return Form->Sessions.CurrentGrid(); }

  // Marks a pixel of an empty cell in a colour the board never uses; a redraw paints it over.
  void MarkBoard() { Form->Image1->Bitmap.setPixel(5, 5, qRgb(1, 2, 3)); }
  bool BoardRedrawn() const { return Form->Image1->Bitmap.pixel(5, 5) != qRgb(1, 2, 3); }

  // A new folder, user, device and window; a folder that cannot be made fails the test.
  void OpenWindow() {
    Dir = std::make_unique<QTemporaryDir>();
    QVERIFY(Dir->isValid());
    User = TScriptedUser();
    User.Install();
    Midi = TFakeMidi();
    Timer.OnKill = nullptr;
    Form = std::make_unique<TMainForm>(Midi, Timer);
  }

  // Destroys the window, gives the dialogs back to the real user and removes the folder.
  void CloseWindow() {
    Form.reset();
    Midi.OnReset = nullptr;
    SetFileDialogScript({});
    SetMessageBoxScript({});
    Dir.reset();
  }
};
