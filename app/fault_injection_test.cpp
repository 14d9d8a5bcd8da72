// SPDX-License-Identifier: GPL-2.0-or-later
// The window's file commands against places that fight back: things that are not files where a
// pattern is opened (a FIFO without a writer, devices, a folder, a huge sparse file, a file that
// vanishes), and saves into a really full or read-only file system or a folder that does not
// exist. The window is the real one; only the device, the timer and the user are stand-ins.
// Every command must come back, leave what was on disk alone and leave no temporary file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "platform/qt/dialogs.h"
#include "smf/framing.h"
#include "testsupport/small_file_system.h"
#include "testsupport/smf_check.h"
#include "testsupport/window_test.h"

namespace {

// Bounds one command: if it has not come back within `seconds`, `expire` runs on the watchdog's
// thread (it may unblock the command); without one the process ends with a message, so that a
// hang shows as a failure of the case that hung instead of a silent timeout of the whole run.
class TWatchdog {
 public:
  explicit TWatchdog(int seconds, std::function<void()> expire = {})
      : Thread([this, seconds, expire = std::move(expire)] {
          std::unique_lock lock(Mutex);
          if (Done.wait_for(lock, std::chrono::seconds(seconds), [this] { return Finished; }))
            return;
          Expired = true;
          if (!expire) qFatal("a file command did not come back within %d s", seconds);
          expire();
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(Mutex);
      Finished = true;
    }
    Done.notify_one();
    Thread.join();
  }
  std::atomic<bool> Expired{false};  // read once the command is back

 private:
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  std::thread Thread;
};

// A pattern file whose cell i holds (i % 8) + 1.
std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> bytes(4096, 0);
  for (size_t i = 0; i < 1024; ++i) bytes[4 * i] = uint8_t(i % 8 + 1);
  return bytes;
}

// Where an Open command is pointed, and when the trouble is put there.
enum class TWhen {
  InDialog,  // the chosen name already is what the row makes it
  AtReset,   // a good file is chosen; the row swaps it between the choice and the open
};
// What the command then does.
enum class TOpenOutcome {
  GivenUp,  // the dialog refuses the name: no reset, nothing else
  Refused,  // the file cannot be opened as a pattern: a reset, cells and board unchanged
  Unread,   // opened, but the read fails: a reset and a redraw, the cells unchanged
  Loaded,   // cells replaced from the first 4096 bytes, board redrawn
};

// Kinds of save a failing place is tried with.
enum class TSaveKind { Pattern, Recording };

}  // namespace

Q_DECLARE_METATYPE(TWhen)
Q_DECLARE_METATYPE(TOpenOutcome)
Q_DECLARE_METATYPE(TSaveKind)

class TFaultInjectionTest : public TWindowTest {
  Q_OBJECT

  // Every name under `folder`, recursively, so that a leftover temporary file shows.
  static QStringList Tree(const QString& folder) {
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
  }

 private slots:
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }

  // Open pointed at things that are not pattern files. Nothing blocks, nothing on disk changes,
  // and the cells change only for a regular file.
  void OpenOddThings_data() {
    QTest::addColumn<QString>("thing");
    QTest::addColumn<TWhen>("when");
    QTest::addColumn<TOpenOutcome>("outcome");
    QTest::newRow("FIFO without a writer") << "fifo" << TWhen::AtReset << TOpenOutcome::Refused;
    QTest::newRow("FIFO named in the dialog") << "fifo" << TWhen::InDialog << TOpenOutcome::GivenUp;
    QTest::newRow("/dev/zero") << "/dev/zero" << TWhen::AtReset << TOpenOutcome::Refused;
    QTest::newRow("/dev/null") << "/dev/null" << TWhen::AtReset << TOpenOutcome::Refused;
    QTest::newRow("folder named in the dialog")
        << "folder" << TWhen::InDialog << TOpenOutcome::GivenUp;
    QTest::newRow("deleted in the dialog") << "deleted" << TWhen::InDialog << TOpenOutcome::GivenUp;
    QTest::newRow("deleted before the open")
        << "deleted" << TWhen::AtReset << TOpenOutcome::Refused;
    QTest::newRow("folder that does not exist")
        << "missing" << TWhen::InDialog << TOpenOutcome::GivenUp;
    // A regular file whose every read fails (EIO).
    QTest::newRow("read error") << "/proc/self/mem" << TWhen::InDialog << TOpenOutcome::Unread;
    QTest::newRow("1 GB sparse file") << "huge" << TWhen::InDialog << TOpenOutcome::Loaded;
  }
  void OpenOddThings() {
    QFETCH(QString, thing);
    QFETCH(TWhen, when);
    QFETCH(TOpenOutcome, outcome);

    const QString chosen = thing == "missing" ? Path("nowhere/a.lgr") : Path("a.lgr");
    QStringList planted;  // the folder once the row's thing is in place
    // Makes `chosen` what the row names; for AtReset it replaces a good pattern file.
    auto plant = [&, this] {
      QFile::remove(chosen);
      if (thing == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(chosen).constData(), 0644), 0);
      if (thing.startsWith('/')) QVERIFY(QFile::link(thing, chosen));
      if (thing == "folder") QVERIFY(QDir(Dir->path()).mkdir("a.lgr"));
      planted = Tree(Dir->path());
    };
    if (thing == "huge") {
      std::vector<uint8_t> bytes = Pattern();
      bytes.resize(8192, 0xFF);  // past the first 4096 bytes: never read
      QVERIFY(WriteBytes(chosen, bytes));
      QCOMPARE(::truncate(QFile::encodeName(chosen).constData(), off_t(1) << 30), 0);
    } else if (thing != "missing") {
      QVERIFY(WriteBytes(chosen, Pattern()));
    }
    if (when == TWhen::InDialog && thing != "huge" && thing != "missing") plant();
    if (when == TWhen::AtReset) Midi.OnReset = plant;
    if (planted.isEmpty()) planted = Tree(Dir->path());

    for (int i = 0; i < Current().Size(); ++i) Current().Set(i, 0);
    Current().Set(3, 3, 4);
    MarkBoard();
    User.Names = {chosen};
    {
      // A blocked open of the FIFO is released by opening its other end, which the check then
      // reports.
      std::function<void()> release;
      if (thing == "fifo")
        release = [fifo = QFile::encodeName(chosen)] {
          const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        };
      TWatchdog watchdog(30, release);
      Form->ActionFileOpenExecute();
      QVERIFY2(!watchdog.Expired, "Open waited for a writer");
    }
    Midi.OnReset = nullptr;

    QCOMPARE(User.Dialogs, 1);
    QCOMPARE(Midi.Resets, outcome == TOpenOutcome::GivenUp ? 0 : 1);
    QCOMPARE(BoardRedrawn(), outcome == TOpenOutcome::Loaded || outcome == TOpenOutcome::Unread);
    if (outcome == TOpenOutcome::Loaded) {
      for (int i = 0; i < Current().Size(); ++i) QCOMPARE(Current().Get(i), i % 8 + 1);
    } else {
      QCOMPARE(Current().Get(3, 3), 4);
      QCOMPARE(Current().Get(0, 0), 0);
    }
    QCOMPARE(Tree(Dir->path()), planted);
    if (thing == "huge") QCOMPARE(QFileInfo(chosen).size(), qint64(1) << 30);
    if (thing == "fifo") QVERIFY(QFileInfo(chosen).exists());
  }

  // A name as long as the file system allows is saved like any other: the temporary file beside
  // it must not need a longer name.
  void SaveUnderLongestName() {
    const long nameMax = ::pathconf(QFile::encodeName(Dir->path()).constData(), _PC_NAME_MAX);
    QVERIFY(nameMax > 8);
    const QString name = QString(int(nameMax) - 4, QLatin1Char('a')) + ".lgr";
    Current().Set(5, 5, 3);
    User.Names = {Path(name)};
    Form->ActionFileSaveExecute();
    QCOMPARE(User.Texts, QStringList());
    const std::vector<uint8_t> written = Bytes(Path(name));
    QCOMPARE(written.size(), size_t(4096));
    QCOMPARE(written[4 * (5 * 32 + 5)], uint8_t(3));
    QCOMPARE(Tree(Dir->path()), QStringList{name});
  }

  // A save into a place that cannot take it shows the Retry/Cancel message. Cancel ends the
  // command; Retry asks again and writes to a good name. Whatever was at the failing place stays
  // byte for byte, and no temporary file is left there or anywhere else.
  void SaveIntoFailingPlace_data() {
    QTest::addColumn<QString>("place");
    QTest::addColumn<TSaveKind>("kind");
    QTest::addColumn<bool>("retry");  // Retry with a good name, else Cancel
    for (const char* place : {"full", "read-only", "missing folder"}) {
      QTest::addRow("%s: pattern, cancel", place) << place << TSaveKind::Pattern << false;
      QTest::addRow("%s: pattern, retry", place) << place << TSaveKind::Pattern << true;
    }
    QTest::newRow("full: recording, retry") << "full" << TSaveKind::Recording << true;
    QTest::newRow("read-only: recording, cancel") << "read-only" << TSaveKind::Recording << false;
  }
  void SaveIntoFailingPlace() {
    QFETCH(QString, place);
    QFETCH(TSaveKind, kind);
    QFETCH(bool, retry);

    const QString mountPoint = Path("fs");
    std::optional<TSmallFileSystem> fs;
    const std::vector<uint8_t> precious = Pattern();
    QString bad = Path("fs/keep.lgr");
    if (place == "missing folder") {
      bad = Path("nowhere/keep.lgr");
    } else {
      // Two pages: the existing file takes one, the filler the other.
      fs.emplace(QFile::encodeName(mountPoint).toStdString(), "size=8k");
      if (!fs->Mounted) QSKIP(fs->WhyNot().c_str());
      QVERIFY(WriteBytes(bad, precious));
      if (place == "full") QVERIFY(fs->Fill());
      if (place == "read-only" && !fs->MakeReadOnly()) QSKIP("the tmpfs cannot be made read-only");
    }
    const QStringList before = Tree(Dir->path());
    const std::vector<uint8_t> filler = Bytes(mountPoint + "/filler");

    // While the message is up the failing place already looks as before.
    QStringList atMessage;
    SetMessageBoxScript([&, this](const QString& text, const QString&, int) {
      User.Texts << text;
      atMessage = Tree(Dir->path());
      return retry ? IdRetry : IdCancel;
    });
    User.Names = {bad};
    if (retry) User.Names.push_back(Path("good.mid"));
    Current().Set(0, 0, 2);
    {
      TWatchdog watchdog(60);
      if (kind == TSaveKind::Pattern) {
        Form->ActionFileSaveExecute();
      } else {
        Form->ActionRecordingExecute();
        for (int i = 0; i < 4; ++i) Timer.Fire();
        Form->ActionRecStopExecute();
      }
    }

    QCOMPARE(User.Texts, QStringList{"ファイル作成時にエラーが発生しました"});
    QCOMPARE(User.Dialogs, retry ? 2 : 1);
    QCOMPARE(atMessage, before);
    if (place != "missing folder") QCOMPARE(Bytes(bad), precious);
    QCOMPARE(Bytes(mountPoint + "/filler"), filler);
    if (kind == TSaveKind::Recording)
      QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecording);
    QStringList after = before;
    if (retry) {
      after << "good.mid";
      after.sort();
      const std::vector<uint8_t> written = Bytes(Path("good.mid"));
      QVERIFY(written.size() > 22);
      const TSmfTrack track = ParseSmf(written);
      QVERIFY2(track.Error.empty(), track.Error.c_str());
    }
    QCOMPARE(Tree(Dir->path()), after);
    QVERIFY(!QDir(Path("nowhere")).exists());
    fs.reset();
  }
};

QTEST_MAIN(TFaultInjectionTest)

#include "fault_injection_test.moc"
