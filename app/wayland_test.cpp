// SPDX-License-Identifier: GPL-2.0-or-later
// The real program on a Wayland compositor, as a user of a Wayland desktop starts it: its window
// shows, the client area is the same picture, pixel for pixel, as the window's own rendering of
// the same start state offscreen, and SIGTERM ends it with exit status 0. test.sh starts a private
// headless weston (screenshots open to clients) and gives its socket's path in
// LUMIGRID_WAYLAND_DISPLAY; without it the test skips. Start and exit times are
// program_figures' Wayland rows, not asserted here.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "testsupport/fake_midi.h"
#include "testsupport/fake_timer.h"

extern char** environ;

namespace {

constexpr int ShowWaitMs = 30000;  // a generous bound for a slow machine, not a target
constexpr int ExitWaitMs = 30000;

// Where `part` lies in `whole`, pixel for pixel (RGB), if anywhere.
std::optional<QPoint> Find(const QImage& whole, const QImage& part) {
  const QImage w = whole.convertToFormat(QImage::Format_RGB32);
  const QImage p = part.convertToFormat(QImage::Format_RGB32);
  const size_t rowBytes = size_t(p.width()) * 4;
  for (int y = 0; y + p.height() <= w.height(); ++y)
    for (int x = 0; x + p.width() <= w.width(); ++x) {
      int row = 0;
      while (row < p.height() && std::memcmp(w.constScanLine(y + row) + size_t(x) * 4,
                                             p.constScanLine(row), rowBytes) == 0)
        ++row;
      if (row == p.height()) return QPoint(x, y);
    }
  return std::nullopt;
}

// The window as the program shows it at start, rendered offscreen in this process: the
// window's backing store, which the platform hands to the display. The window is kept away from
// the offscreen pointer (at the screen's corner), as the compositor has no pointer over it.
QImage OffscreenStartWindow() {
  TFakeMidi midi;
  TFakeTimer timer;
  TMainForm form(midi, timer);
  QCursor::setPos(form.screen(), 0, 0);
  form.move(100, 100);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return {};
  QCoreApplication::processEvents();
  return form.screen()->grabWindow(form.winId()).toImage();
}

// The compositor's whole output now, taken with weston-screenshooter into `folder`; null when
// the screenshot fails.
QImage Screenshot(const QString& folder, const QString& display) {
  QProcess shooter;
  shooter.setWorkingDirectory(folder);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("WAYLAND_DISPLAY", display);
  shooter.setProcessEnvironment(env);
  shooter.start("weston-screenshooter", {});
  if (!shooter.waitForFinished(10000) || shooter.exitCode() != 0) return {};
  QImage shot;
  for (const QFileInfo& f : QDir(folder).entryInfoList({"*.png"}, QDir::Files)) {
    shot.load(f.filePath());
    QFile::remove(f.filePath());
  }
  return shot;
}

// Starts the program on the compositor at `display`, in its runtime folder (where no audio
// server is: the program plays silently) and with the X display out of its reach.
pid_t StartProgram(const std::string& display) {
  auto replaced = [](const std::string& entry) {
    for (const char* name :
         {"QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "DISPLAY="})
      if (entry.rfind(name, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  env.push_back("QT_QPA_PLATFORM=wayland");
  env.push_back("WAYLAND_DISPLAY=" + display);
  env.push_back("XDG_RUNTIME_DIR=" +
                QFileInfo(QString::fromStdString(display)).path().toStdString());
  env.push_back("JACK_NO_START_SERVER=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(LUMIGRID_WINDOW_PROGRAM), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, LUMIGRID_WINDOW_PROGRAM, nullptr, nullptr, argv, envp.data()) != 0)
    return -1;
  return pid;
}

// The exit status of `pid` once it has ended, or -1 when it has not within `ms` (it is then
// killed).
int WaitForExit(pid_t pid, int ms) {
  QElapsedTimer clock;
  clock.start();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (clock.elapsed() > ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    QTest::qWait(20);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

class TWaylandTest : public QObject {
  Q_OBJECT
 private slots:
  void ProgramShowsTheSameWindowAndEndsOnSigterm() {
    const char* given = std::getenv("LUMIGRID_WAYLAND_DISPLAY");
    if (given == nullptr) QSKIP("no compositor given (test.sh starts one)");
    const QString display = QString::fromLocal8Bit(given);
    QVERIFY2(QFileInfo(display).isAbsolute(), "the compositor's socket, by its path");

    const QImage reference = OffscreenStartWindow();
    QVERIFY(!reference.isNull());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY2(!Screenshot(folder.path(), display).isNull(), "weston-screenshooter works");

    const pid_t program = StartProgram(display.toStdString());
    QVERIFY(program > 0);
    QElapsedTimer clock;
    clock.start();
    std::optional<QPoint> at;
    QImage shot;
    while (!at && clock.elapsed() < ShowWaitMs) {
      QTest::qWait(100);
      shot = Screenshot(folder.path(), display);
      if (!shot.isNull()) at = Find(shot, reference);
    }
    kill(program, SIGTERM);
    const int status = WaitForExit(program, ExitWaitMs);
    if (!at) {
      const QString out = QDir(QDir::tempPath()).filePath("lumigrid-wayland-");
      reference.save(out + "offscreen.png");
      shot.save(out + "screen.png");
      QFAIL(qPrintable("the client area never matched the offscreen window; see " + out +
                       "offscreen.png and " + out + "screen.png"));
    }
    QCOMPARE(status, 0);
  }
};

QTEST_MAIN(TWaylandTest)
#include "wayland_test.moc"
