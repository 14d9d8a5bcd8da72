// SPDX-License-Identifier: GPL-2.0-or-later
// The window's file commands and live recording, driven through the real handlers of the real
// window with real files. Only the MIDI device, the timer and the user's answers to the file
// dialog and the message box are stand-ins; the timer's ticks are fired by hand.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <vector>

#include "app/Unit1.h"
#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "platform/qt/dialogs.h"
#include "smf/framing.h"
#include "testsupport/small_file_system.h"
#include "testsupport/smf_check.h"
#include "testsupport/window_test.h"

namespace {

// The file a recording stopped before its first tick gives at `tickPeriod`.
std::vector<uint8_t> EmptyRecording(int32_t tickPeriod) {
  std::vector<uint8_t> f(SmfHeader.begin(), SmfHeader.end());
  for (uint8_t b : {0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x29}) f.push_back(b);
  f.insert(f.end(), ProgramSetupBytes.begin(), ProgramSetupBytes.end());
  const auto tempo = TempoEvent(tickPeriod);
  f.insert(f.end(), tempo.begin(), tempo.end());
  f.insert(f.end(), EndOfTrack.begin(), EndOfTrack.end());
  return f;
}

// A channel message as the device gets it in full: status | data1 << 8 | data2 << 16.
using TMessages = std::vector<uint32_t>;

// The tick events of a written file (after the setup and tempo, up to the end of track), one list
// of full messages per tick, running status resolved. Empty on a malformed body.
std::vector<TMessages> TicksInFile(const std::vector<uint8_t>& f) {
  std::vector<TMessages> ticks;
  size_t i = 59;
  uint8_t status = 0;
  while (i + 1 < f.size()) {
    const uint8_t delta = f[i++];
    if (f[i] == 0xFF) break;  // the end of track
    if (f[i] & 0x80) status = f[i++];
    if (delta == 1) ticks.emplace_back();
    if (ticks.empty() || delta > 1 || i + 2 > f.size()) return {};
    ticks.back().push_back(status | uint32_t(f[i]) << 8 | uint32_t(f[i + 1]) << 16);
    i += 2;
  }
  return ticks;
}

// Messages as the device got them, running status resolved.
TMessages Resolved(const TMessages& sent) {
  TMessages out;
  uint32_t status = 0;
  for (uint32_t m : sent) {
    if (m & 0x80)
      status = m & 0xFF;
    else
      m = status | m << 8;
    out.push_back(m);
  }
  return out;
}

// Sets or clears the immutable attribute, which stops even root from changing a file or adding
// to a folder. False when the file system or the process's rights do not allow it.
bool SetImmutable(const QString& path, bool on) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A file-size limit for the whole process (the stand-in for a full disk), lifted again by
// Lift() or at the latest by the destructor. A write past it fails with EFBIG only because the
// process is set up as the program sets itself up at start; by default SIGXFSZ would end it.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &Saved);
    rlimit lower = Saved;
    lower.rlim_cur = bytes;
    Active = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~TFileSizeLimit() { Lift(); }
  void Lift() {
    if (!Active) return;
    ::setrlimit(RLIMIT_FSIZE, &Saved);
    Active = false;
  }
  bool Active = false;

 private:
  rlimit Saved{};
};

// Makes a character device like /dev/null at `path`, so that a save led to a device never
// reaches the system's own. False where devices cannot be made.
bool MakeNullDevice(const QString& path) {
  return ::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

bool IsCharacterDevice(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

struct stat StatOf(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st;
}

// Kinds of save the failure table runs through.
enum class TSaveKind { Pattern, Export, Recording };

}  // namespace

Q_DECLARE_METATYPE(TSaveKind)

class TFilesTest : public TWindowTest {
  Q_OBJECT

  QStringList ImmutablePaths;            // cleared again after each test
  std::optional<TSmallFileSystem> Disk;  // unmounted again after each test

  TGridItem& Session(int i) { return Form->Sessions[i]; }

  // The names in the test folder, so that a leftover temporary file shows.
  QStringList Entries() const {
    return QDir(Dir->path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

  // Runs the Save command (or a recording's stop) of `kind` with the names queued.
  void SaveAs(TSaveKind kind) {
    switch (kind) {
      case TSaveKind::Pattern:
      case TSaveKind::Export:
        Form->ActionFileSaveExecute();
        break;
      case TSaveKind::Recording:
        Form->ActionRecordingExecute();
        Form->ActionRecStopExecute();
        break;
    }
  }

  bool MakeImmutable(const QString& path) {
    if (!SetImmutable(path, true)) return false;
    ImmutablePaths << path;
    return true;
  }

  // Saves the current session under `name` through the Save command.
  void Save(const QString& name) {
    User.Names.push_back(Path(name));
    Form->ActionFileSaveExecute();
  }

  // Runs a whole recording: start, `ticks` ticks, stop, saving under `name`.
  void Record(int ticks, const QString& name) {
    Form->ActionRecordingExecute();
    for (int i = 0; i < ticks; ++i) Timer.Fire();
    User.Names.push_back(Path(name));
    Form->ActionRecStopExecute();
  }

 private slots:
  // The test process is set up for saving as the program sets itself up at start.
  void initTestCase() { PrepareProcessForSaving(); }

  void init() { OpenWindow(); }

  void cleanup() {
    // The folder can only be removed once nothing in it is unchangeable or mounted.
    for (const QString& p : ImmutablePaths) SetImmutable(p, false);
    ImmutablePaths.clear();
    Disk.reset();
    CloseWindow();
  }

  // A pattern file is the cells as 4096 bytes; opened into another session it gives them back.
  void SaveAndOpenPattern() {
    Current().Set(0, 31, 3);
    Current().Set(31, 0, 8);
    Current().Set(7, 9, 1);
    Save("a.lgr");
    const std::vector<uint8_t> file = Bytes(Path("a.lgr"));
    QCOMPARE(file.size(), size_t(4096));
    QCOMPARE(std::vector<uint8_t>(file.begin() + 124, file.begin() + 128),
             (std::vector<uint8_t>{3, 0, 0, 0}));
    QCOMPARE(std::vector<uint8_t>(file.begin() + 3968, file.begin() + 3972),
             (std::vector<uint8_t>{8, 0, 0, 0}));
    QCOMPARE(User.Filters, QStringList{"LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*"});
    QCOMPARE(Entries(), QStringList{"a.lgr"});

    Form->ActionCanvasChangedExecute(Form->ImageS3);
    QCOMPARE(Form->CurrentSession(), 2);
    User.Names.push_back(Path("a.lgr"));
    Form->ActionFileOpenExecute();
    for (int i = 0; i < Current().Size(); ++i) QCOMPARE(Session(2).Get(i), Session(0).Get(i));
  }

  // The format follows from the text after the last "." of the whole path.
  void SaveNaming_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("midi");
    QTest::newRow(".mid") << "x.mid" << true;
    QTest::newRow(".MID") << "x.MID" << true;
    QTest::newRow(".Mid") << "x.Mid" << true;
    QTest::newRow(".midi") << "x.midi" << true;
    QTest::newRow(".mi") << "x.mi" << false;
    QTest::newRow(".lgr") << "x.lgr" << false;
    QTest::newRow(".mid.lgr") << "x.mid.lgr" << false;
    QTest::newRow("no dot") << "plain/x" << false;
    QTest::newRow("no dot in folder a.mid") << "a.mid/x" << true;
  }
  void SaveNaming() {
    QFETCH(QString, name);
    QFETCH(bool, midi);
    // For a name without a dot the last dot of the whole path is in the test's folder, if any:
    // a temp folder named like "x.mid" (TMPDIR) would decide the format instead of the row.
    if (!name.contains('.') && Dir->path().contains('.'))
      QSKIP("the test's folder has a dot in its path");
    QVERIFY(QDir(Dir->path()).mkpath(QFileInfo(Path(name)).path()));
    // A name without a dot reaches the command only when no default extension is added.
    if (!QFileInfo(name).fileName().contains('.')) Form->SaveDialog.DefaultExt.clear();
    Current().Set(0, 0, 1);
    Save(name);
    const std::vector<uint8_t> file = Bytes(Path(name));
    if (midi) {
      QVERIFY(file.size() > 63);
      const TSmfTrack track = ParseSmf(file);
      QVERIFY2(track.Error.empty(), track.Error.c_str());
      QCOMPARE(track.TickPeriod, 180);
    } else {
      QCOMPARE(file.size(), size_t(4096));
      QCOMPARE(file[0], uint8_t(1));
    }
  }

  // What a file's first values load as, and how much of the session a file replaces.
  void OpenLoads_data() {
    QTest::addColumn<std::vector<uint8_t>>("file");
    QTest::addColumn<std::vector<int32_t>>("cells");  // cells 0.. afterwards; the rest keep 5
    QTest::newRow("09") << std::vector<uint8_t>{0x09, 0, 0, 0} << std::vector<int32_t>{0, 5};
    QTest::newRow("0A") << std::vector<uint8_t>{0x0A, 0, 0, 0} << std::vector<int32_t>{1, 5};
    QTest::newRow("256") << std::vector<uint8_t>{0, 1, 0, 0} << std::vector<int32_t>{4, 5};
    QTest::newRow("0x80000000") << std::vector<uint8_t>{0, 0, 0, 0x80}
                                << std::vector<int32_t>{2, 5};
    QTest::newRow("FFFFFFFF") << std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}
                              << std::vector<int32_t>{3, 5};
    QTest::newRow("10 bytes") << std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0}
                              << std::vector<int32_t>{1, 2, 5};
    QTest::newRow("empty") << std::vector<uint8_t>{} << std::vector<int32_t>{5, 5};
    std::vector<uint8_t> big(5000, 0);
    for (size_t i = 0; i < 4096; i += 4) big[i] = 7;
    for (size_t i = 4096; i < 5000; i += 4) big[i] = 2;
    QTest::newRow("5000 bytes") << big << std::vector<int32_t>(1024, 7);
  }
  void OpenLoads() {
    QFETCH(std::vector<uint8_t>, file);
    QFETCH(std::vector<int32_t>, cells);
    for (int i = 0; i < Current().Size(); ++i) Current().Set(i, 5);
    QVERIFY(WriteBytes(Path("in.bin"), file));
    MarkBoard();
    const int resets = Midi.Resets;
    User.Names.push_back(Path("in.bin"));
    Form->ActionFileOpenExecute();
    QCOMPARE(Midi.Resets, resets + 1);
    for (int i = 0; i < Current().Size(); ++i)
      QCOMPARE(Current().Get(i), i < int(cells.size()) ? cells[i] : 5);
    QVERIFY(BoardRedrawn());
  }

  // Cancel: nothing at all. A file that cannot be opened (here it turns into a folder between
  // the choice and the open): the output is reset, the cells and the board stay.
  void OpenCancelledOrUnopenable() {
    Current().Set(3, 3, 4);
    MarkBoard();
    const int resets = Midi.Resets;
    Form->ActionFileOpenExecute();  // no answer queued: Cancel
    QCOMPARE(User.Filters, QStringList{"LUMIGRID File|*.LGR|全てのファイル|*.*"});
    QCOMPARE(Midi.Resets, resets);
    QVERIFY(!BoardRedrawn());

    QVERIFY(WriteBytes(Path("gone.lgr"), std::vector<uint8_t>(4096, 1)));
    Midi.OnReset = [this] {
      QFile::remove(Path("gone.lgr"));
      QDir(Dir->path()).mkdir("gone.lgr");
    };
    User.Names.push_back(Path("gone.lgr"));
    Form->ActionFileOpenExecute();
    QCOMPARE(Midi.Resets, resets + 1);
    QCOMPARE(Current().Get(3, 3), 4);
    QCOMPARE(Current().Get(0, 0), 0);
    QVERIFY(!BoardRedrawn());
  }

  // New clears the current session only, with a reset, and leaves the other thumbnails alone.
  void NewClearsCurrentOnly() {
    Session(0).Set(1, 1, 2);
    Form->RedrawBoard(true);
    Form->ActionCanvasChangedExecute(Form->ImageS2);
    Session(1).Set(2, 2, 6);
    Session(1).Set(31, 31, 8);
    Session(7).Set(4, 4, 1);
    Form->RedrawBoard(true);
    const std::array<TImage*, 8> thumbs = {Form->ImageS1, Form->ImageS2, Form->ImageS3,
                                           Form->ImageS4, Form->ImageS5, Form->ImageS6,
                                           Form->ImageS7, Form->ImageS8};
    std::vector<QImage> before;
    for (TImage* t : thumbs) before.push_back(t->Bitmap.copy());
    const int resets = Midi.Resets;
    MarkBoard();

    Form->ActionFileNewExecute();
    QCOMPARE(Midi.Resets, resets + 1);
    QVERIFY(BoardRedrawn());
    for (int i = 0; i < Session(1).Size(); ++i) QCOMPARE(Session(1).Get(i), 0);
    QCOMPARE(Session(0).Get(1, 1), 2);
    QCOMPARE(Session(7).Get(4, 4), 1);
    for (size_t t = 0; t < thumbs.size(); ++t)
      if (t != 1) QVERIFY2(thumbs[t]->Bitmap == before[t], qPrintable(QString::number(t)));
    QVERIFY(thumbs[1]->Bitmap != before[1]);
    QVERIFY(User.Filters.isEmpty());
  }

  // Stopped before the first tick: the frame alone, 63 bytes. The button changes hands.
  void RecordingStoppedAtOnce() {
    Form->ActionRecordingExecute();
    QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecStop);
    QVERIFY(Form->Engine.RecordBuffer.load() != nullptr);
    User.Names.push_back(Path("rec.mid"));
    Form->ActionRecStopExecute();
    QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecording);
    QVERIFY(Form->Engine.RecordBuffer.load() == nullptr);
    QCOMPARE(User.Filters, QStringList{"MIDI File|*.mid|全てのファイル|*.*"});
    QCOMPARE(Bytes(Path("rec.mid")), EmptyRecording(180));
    QVERIFY(User.Texts.isEmpty());

    // The Save command's dialog lists all three entries again, starting at the name last chosen.
    Form->ActionFileSaveExecute();
    QCOMPARE(User.Filters.last(), "LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*");
    QCOMPARE(User.FileNames.last(), Path("rec.mid"));
  }

  // The tempo is the slider's at the start and stays so.
  void RecordingKeepsStartTempo() {
    Form->TrackBar->SetPosition(-100);
    Form->ActionRecordingExecute();
    Form->TrackBar->SetPosition(100);
    for (int i = 0; i < 5; ++i) Timer.Fire();
    User.Names.push_back(Path("rec.mid"));
    Form->ActionRecStopExecute();
    const std::vector<uint8_t> file = Bytes(Path("rec.mid"));
    QCOMPARE(std::vector<uint8_t>(file.begin() + 52, file.begin() + 59),
             (std::vector<uint8_t>{0x00, 0xFF, 0x51, 0x03, 0x04, 0xE2, 0x00}));
    QCOMPARE(std::count(file.begin(), file.end(), uint8_t(0xFF)), 2);  // tempo, end of track
    QCOMPARE(file.size(), size_t(63 + 5 * 12));
  }

  // The recording holds, event for event and tick for tick, what the device got while it ran,
  // edits and a session switch included; the ticks while the save dialog is up are not in it.
  void RecordingMatchesDevice() {
    Session(0).Set(0, 0, 1);
    Session(0).Set(5, 1, 3);
    Session(0).Set(6, 1, 3);
    Session(0).Set(31, 2, 8);
    Session(3).Set(10, 0, 2);
    // Started mid-way, with notes sounding: the first note tick switches them off.
    for (int i = 0; i < 3; ++i) Timer.Fire();
    Form->ActionRecordingExecute();
    std::vector<TMessages> sent;
    auto tick = [&] {
      const size_t from = Midi.Messages.size();
      Timer.Fire();
      sent.push_back(
          Resolved(TMessages(Midi.Messages.begin() + qsizetype(from), Midi.Messages.end())));
    };
    for (int i = 0; i < 9; ++i) tick();
    Current().Set(12, 6, 5);
    for (int i = 0; i < 4; ++i) tick();
    Form->ActionCanvasChangedExecute(Form->ImageS4);
    for (int i = 0; i < 20; ++i) tick();

    bool lockFree = false;
    User.InDialog = [&] {
      lockFree = Form->Engine.RecordLock.try_lock();
      if (lockFree) Form->Engine.RecordLock.unlock();
      Timer.Fire();
      Timer.Fire();
    };
    User.Names.push_back(Path("rec.mid"));
    Form->ActionRecStopExecute();
    QVERIFY(lockFree);

    const std::vector<uint8_t> file = Bytes(Path("rec.mid"));
    QCOMPARE(TicksInFile(file), sent);
    const TSmfTrack track = ParseSmf(file);
    QVERIFY2(track.Error.empty(), track.Error.c_str());
    // The first recorded note tick switched off notes whose note-ons came before the start.
    QVERIFY(sent[1].size() > 3);
    QCOMPARE(sent[1][3] & 0xF0, 0x80u);
  }

  // Cancel discards the recording without a word and gives the button back.
  void RecordingCancelled() {
    Form->ActionRecordingExecute();
    Timer.Fire();
    Form->ActionRecStopExecute();  // no answer queued: Cancel
    QCOMPARE(User.Filters.size(), 1);
    QVERIFY(User.Texts.isEmpty());
    QVERIFY(Entries().isEmpty());
    QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecording);
    QVERIFY(Form->Engine.RecordBuffer.load() == nullptr);
  }

  // Closing the window while a recording runs asks nothing and writes nothing; the recording
  // is still there when the timer stops, and goes with the window.
  void ClosingWhileRecording() {
    Form->ActionRecordingExecute();
    Timer.Fire();
    bool setAtKill = false;
    TEngine& engine = Form->Engine;  // Form is null while the window is destroyed
    Timer.OnKill = [&] { setAtKill = engine.RecordBuffer.load() != nullptr; };
    Form.reset();
    Timer.OnKill = nullptr;
    QVERIFY(setAtKill);
    QVERIFY(User.Filters.isEmpty());
    QVERIFY(Entries().isEmpty());
  }

  // A save that cannot be made shows the message; Retry brings the dialog back and a good name
  // is then written; an existing file is never touched and no temporary file stays behind.
  void FailedSave_data() {
    QTest::addColumn<TSaveKind>("kind");
    QTest::addColumn<QString>("bad");         // the name first chosen
    QTest::addColumn<QString>("setup");       // what stands in the way
    QTest::addColumn<bool>("sameNameLater");  // Retry works with the same name once it is cleared
    for (auto [kind, tag, ext] : {std::tuple{TSaveKind::Pattern, "pattern", "lgr"},
                                  std::tuple{TSaveKind::Export, "export", "mid"},
                                  std::tuple{TSaveKind::Recording, "recording", "mid"}}) {
      const QString name = QStringLiteral("keep.") + ext;
      QTest::addRow("%s: full disk", tag) << kind << name << "full" << true;
      QTest::addRow("%s: under a file", tag) << kind << "file/" + name << "file" << false;
      QTest::addRow("%s: folder of that name", tag) << kind << name << "folder" << false;
      QTest::addRow("%s: new name in a read-only folder", tag)
          << kind << "ro/" + name << "rofolder" << false;
      QTest::addRow("%s: unchangeable file", tag) << kind << name << "rofile" << false;
      QTest::addRow("%s: link to a device", tag) << kind << name << "device" << false;
      QTest::addRow("%s: full file system", tag) << kind << "full/" + name << "tmpfs" << false;
    }
  }
  void FailedSave() {
    QFETCH(TSaveKind, kind);
    QFETCH(QString, bad);
    QFETCH(QString, setup);
    QFETCH(bool, sameNameLater);

    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', 0, 1, 2, 3};
    QDir root(Dir->path());
    if (setup == "full" || setup == "rofile") QVERIFY(WriteBytes(Path(bad), precious));
    if (setup == "file") QVERIFY(WriteBytes(Path("file"), precious));
    if (setup == "folder") QVERIFY(root.mkdir(bad));
    if (setup == "rofolder") {
      QVERIFY(root.mkdir("ro"));
      QVERIFY(WriteBytes(Path("ro/other"), precious));
      if (!MakeImmutable(Path("ro"))) QSKIP("no immutable attribute here");
    }
    if (setup == "rofile" && !MakeImmutable(Path(bad))) QSKIP("no immutable attribute here");
    if (setup == "device") {
      if (!MakeNullDevice(Path("null"))) QSKIP("cannot make a device here (needs root)");
      QVERIFY(QFile::link("null", Path(bad)));
    }
    if (setup == "tmpfs") {
      Disk.emplace(QFile::encodeName(Path("full")).toStdString(), "size=64k");
      if (!Disk->Mounted) QSKIP(Disk->WhyNot().c_str());
      QVERIFY(WriteBytes(Path(bad), precious));
      QVERIFY(Disk->Fill());
    }
    const QString existing = setup == "file"       ? Path("file")
                             : setup == "rofolder" ? Path("ro/other")
                                                   : Path(bad);
    const QStringList entries = Entries();
    std::optional<TFileSizeLimit> limit;
    if (setup == "full") {
      limit.emplace(16);
      QVERIFY(limit->Active);
    }

    // While the message is up: what is on disk, then the disk gets room again.
    std::vector<uint8_t> atMessage;
    QStringList entriesAtMessage;
    User.InBox = [&] {
      atMessage = Bytes(existing);
      entriesAtMessage = Entries();
      if (limit) limit->Lift();
    };
    const QString good = sameNameLater ? bad : "good." + QFileInfo(bad).suffix();
    User.Names = {Path(bad), Path(good)};
    User.Buttons = {IdRetry};
    Current().Set(0, 0, 2);
    Form->TrackBar->SetPosition(-100);
    SaveAs(kind);
    limit.reset();

    QCOMPARE(User.Texts, QStringList{"ファイル作成時にエラーが発生しました"});
    QCOMPARE(User.Captions, QStringList{""});
    QCOMPARE(User.Flags, std::vector<int>{MbRetryCancel});
    QCOMPARE(User.Filters.size(), 2);
    if (setup != "folder" && setup != "device") QCOMPARE(atMessage, precious);
    QCOMPARE(entriesAtMessage, entries);

    const std::vector<uint8_t> written = Bytes(Path(good));
    switch (kind) {
      case TSaveKind::Pattern:
        QCOMPARE(written.size(), size_t(4096));
        break;
      case TSaveKind::Export: {
        const auto tempo = TempoEvent(80);
        QVERIFY(written.size() > 63);
        QCOMPARE(std::vector<uint8_t>(written.begin() + 52, written.begin() + 59),
                 std::vector<uint8_t>(tempo.begin(), tempo.end()));
        break;
      }
      case TSaveKind::Recording:
        QCOMPARE(written, EmptyRecording(80));
        QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecording);
        break;
    }
    if (setup == "folder")
      QVERIFY(QFileInfo(Path(bad)).isDir());
    else if (setup == "device")
      QVERIFY(IsCharacterDevice(Path("null")));
    else if (!sameNameLater)
      QCOMPARE(Bytes(existing), precious);
    if (setup == "tmpfs")
      QCOMPARE(QDir(Path("full")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
               (QStringList{"filler", QFileInfo(bad).fileName()}));
  }

  // Where a save's name leads: a link is followed to the file it names and stays a link, a file
  // with other names keeps them, a file whose folder takes no new file but which itself can be
  // written is written in place, and a file of another owner keeps its owner, group and mode.
  void SaveKeepsWhatTheNameLeadsTo_data() {
    QTest::addColumn<TSaveKind>("kind");
    QTest::addColumn<QString>("setup");
    for (auto [kind, tag] :
         {std::tuple{TSaveKind::Pattern, "pattern"}, std::tuple{TSaveKind::Export, "export"},
          std::tuple{TSaveKind::Recording, "recording"}}) {
      for (const char* setup : {"link", "dangling link", "hard link", "read-only folder", "owner"})
        QTest::addRow("%s: %s", tag, setup) << kind << QString(setup);
    }
  }
  void SaveKeepsWhatTheNameLeadsTo() {
    QFETCH(TSaveKind, kind);
    QFETCH(QString, setup);
    const QString ext = kind == TSaveKind::Pattern ? "lgr" : "mid";
    const QString chosen = (setup == "read-only folder" ? "ro/chosen." : "chosen.") + ext;
    const QString target = setup == "link"            ? "target." + ext
                           : setup == "dangling link" ? "created." + ext
                           : setup == "hard link"     ? "other." + ext
                                                      : chosen;
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    if (setup == "read-only folder") QVERIFY(QDir(Dir->path()).mkdir("ro"));
    if (setup != "dangling link") QVERIFY(WriteBytes(Path(target), old));
    if (setup == "link" || setup == "dangling link") QVERIFY(QFile::link(target, Path(chosen)));
    if (setup == "hard link")
      QCOMPARE(::link(QFile::encodeName(Path(target)).constData(),
                      QFile::encodeName(Path(chosen)).constData()),
               0);
    if (setup == "read-only folder" && !MakeImmutable(Path("ro")))
      QSKIP("no immutable attribute here");
    if (setup == "owner") {
      if (::geteuid() != 0) QSKIP("needs root to give a file to another owner");
      QCOMPARE(::chown(QFile::encodeName(Path(target)).constData(), 65534, 65534), 0);
      QCOMPARE(::chmod(QFile::encodeName(Path(target)).constData(), 02640), 0);
    }
    const ino_t inode = StatOf(Path(target)).st_ino;
    const QStringList entries = Entries();

    User.Names = {Path(chosen)};
    SaveAs(kind);

    QVERIFY(User.Texts.isEmpty());
    const std::vector<uint8_t> written = Bytes(Path(target));
    // A MIDI file written in place went through its length field twice; it must come out whole.
    if (kind == TSaveKind::Pattern) {
      QCOMPARE(written.size(), size_t(4096));
    } else {
      const TSmfTrack track = ParseSmf(written);
      QVERIFY2(track.Error.empty(), track.Error.c_str());
    }
    if (setup == "link" || setup == "dangling link") {
      QVERIFY(QFileInfo(Path(chosen)).isSymLink());
      QCOMPARE(QFileInfo(Path(chosen)).symLinkTarget(), Path(target));
    }
    if (setup == "hard link" || setup == "read-only folder")
      QCOMPARE(StatOf(Path(target)).st_ino, inode);
    if (setup == "owner") {
      const struct stat st = StatOf(Path(target));
      QCOMPARE(st.st_uid, uid_t(65534));
      QCOMPARE(st.st_gid, gid_t(65534));
      QCOMPARE(st.st_mode & 07777, mode_t(0640));
    }
    // (A link to nothing is not listed.)
    QCOMPARE(Entries(), (setup == "dangling link" ? QStringList{chosen, target} : entries));
  }

  // The program itself, started as a user would start it with a low open-files limit, ignores
  // SIGXFSZ (so a size limit fails a save with the message instead of ending it with every
  // session) and has raised its limit of open files to the hard limit.
  void ProgramSetsItselfUpForSaving() {
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= 64) QSKIP("the hard limit of open files is too low to lower");
    // The environment is made before the fork: between fork and exec the child of this
    // many-threaded process may only make calls that take no lock, which setenv does not.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));  // no server started
    std::vector<QByteArray> entries;
    for (const QString& entry : env.toStringList()) entries.push_back(entry.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      const rlimit low = {64, files.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &low);
      ::signal(SIGXFSZ, SIG_DFL);
      ::execle(LUMIGRID_WINDOW_PROGRAM, LUMIGRID_WINDOW_PROGRAM, static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    const QString proc = QStringLiteral("/proc/%1/").arg(child);
    const QString expectedLimit = QString::number(files.rlim_max);
    bool ignored = false, raised = false, caught = false;
    // The set-up is the first thing the program does; the wait covers a slow start only. Once it
    // catches SIGTERM, that ends it as the user would. Until the exec the child is a copy of this
    // test, whose handlers and limits say nothing of the program's.
    const QString program = QFileInfo(QStringLiteral(LUMIGRID_WINDOW_PROGRAM)).canonicalFilePath();
    for (int i = 0; i < 600 && !(ignored && raised && caught); ++i) {
      if (QFileInfo(proc + "exe").symLinkTarget() != program) {
        QTest::qWait(100);
        continue;
      }
      QFile status(proc + "status"), limits(proc + "limits");
      if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
          if (line.startsWith("SigIgn:"))
            ignored = line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGXFSZ - 1) & 1;
          if (line.startsWith("SigCgt:"))
            caught = line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1) & 1;
        }
      if (limits.open(QIODevice::ReadOnly))
        for (const QByteArray& line : limits.readAll().split('\n'))
          if (line.startsWith("Max open files"))
            raised = line.simplified().split(' ').value(3) == expectedLimit.toLatin1();
      if (!(ignored && raised && caught)) QTest::qWait(100);
    }
    int status = 0;
    ::kill(child, caught ? SIGTERM : SIGKILL);
    // A program that does not end on SIGTERM is a failure, not a hang of the test.
    pid_t ended = 0;
    for (int i = 0; i < 1200 && ended == 0; ++i) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) QTest::qWait(50);
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      QFAIL("the program did not end within a minute of SIGTERM");
    }
    QVERIFY(ignored);
    QVERIFY(raised);
    QVERIFY(caught);
    QVERIFY2(WIFEXITED(status),
             qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 0);
  }

  // Cancel at the message ends the command; the recording is discarded and the button given back.
  void FailedSaveCancelled() {
    QVERIFY(WriteBytes(Path("file"), {1, 2, 3}));
    User.Names = {Path("file/x.mid")};
    User.Buttons = {IdCancel};
    Form->ActionRecordingExecute();
    Timer.Fire();
    Form->ActionRecStopExecute();
    QCOMPARE(User.Texts.size(), 1);
    QCOMPARE(User.Filters.size(), 1);
    QCOMPARE(Entries(), QStringList{"file"});
    QCOMPARE(Form->ToolButtonRecording->Action(), Form->ActionRecording);
    QVERIFY(Form->Engine.RecordBuffer.load() == nullptr);

    User.Names = {Path("file/x.lgr")};
    User.Buttons = {IdCancel};
    Form->ActionFileSaveExecute();
    QCOMPARE(User.Texts.size(), 2);
    QCOMPARE(User.Filters.size(), 2);
    QCOMPARE(Entries(), QStringList{"file"});
  }
};

QTEST_MAIN(TFilesTest)
#include "files_test.moc"
