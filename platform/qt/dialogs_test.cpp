// SPDX-License-Identifier: GPL-2.0-or-later
// The dialog rules: filter parsing, the default extension, the name and filter entry kept between
// uses, the scripted user, and the real Qt dialog and message box driven from a timer.

#include "platform/qt/dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <utility>

#include "platform/qt/application.h"

namespace {

const QString SaveFilter = QStringLiteral("LUMIGRID File|*.LGR|MIDI File|*.mid|全てのファイル|*.*");

void Touch(const QString& path) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
}

// Runs `answer` on the modal widget of type W once it is up, from the event loop.
template <class W, class F>
void WhenShown(F answer) {
  QTimer::singleShot(10, [answer] {
    auto* w = qobject_cast<W*>(QApplication::activeModalWidget());
    if (w == nullptr) {
      // The dialog is not up yet: look again shortly.
      WhenShown<W>(answer);
      return;
    }
    answer(w);
  });
}

// Runs the real Save dialog in `dir`, where "song.LGR" exists, and saves as "song": `onDialog`
// sees the dialog as it comes up, `onQuestion` the overwrite question that follows. Returns
// whether Execute chose a file, and the dialog's FileName after it.
std::pair<bool, QString> SaveOverExistingFile(const QTemporaryDir& dir,
                                              const std::function<void(QFileDialog*)>& onDialog,
                                              const std::function<void(QMessageBox*)>& onQuestion) {
  Touch(dir.filePath("song.LGR"));
  TFileDialog d(TFileDialog::TKind::Save);
  d.Filter = SaveFilter;
  d.DefaultExt = "LGR";
  d.OverwritePrompt = true;
  d.FileName = dir.filePath("start.lgr");
  WhenShown<QFileDialog>([&](QFileDialog* f) {
    onDialog(f);
    WhenShown<QMessageBox>(onQuestion);
    f->findChild<QLineEdit*>("fileNameEdit")->setText("song");
    static_cast<QDialog*>(f)->accept();  // as the Save button
  });
  const bool chosen = d.Execute(nullptr);
  return {chosen, d.FileName};
}

}  // namespace

class TDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    SetFileDialogScript({});
    SetMessageBoxScript({});
  }

  void NameFilters_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("save") << SaveFilter
                          << QStringList{"LUMIGRID File (*.LGR)", "MIDI File (*.mid)",
                                         "全てのファイル (*)"};
    QTest::newRow("several patterns")
        << "Music|*.mid;*.midi" << QStringList{"Music (*.mid *.midi)"};
    QTest::newRow("description without pattern") << "A|*.a|B" << QStringList{"A (*.a)"};
    QTest::newRow("empty") << "" << QStringList{};
  }
  void NameFilters() {
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    QCOMPARE(NameFiltersOf(filter), expected);
  }

  void DefaultExt_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bare") << "/d/song"
                          << "LGR"
                          << "/d/song.LGR";
    QTest::newRow("has one") << "/d/song.mid"
                             << "LGR"
                             << "/d/song.mid";
    QTest::newRow("dot only in folder") << "/d/a.mid/song"
                                        << "LGR"
                                        << "/d/a.mid/song.LGR";
    QTest::newRow("trailing dot") << "/d/song."
                                  << "LGR"
                                  << "/d/song.";
    QTest::newRow("hidden") << "/d/.song"
                            << "LGR"
                            << "/d/.song";
    QTest::newRow("relative bare") << "song"
                                   << "LGR"
                                   << "song.LGR";
    QTest::newRow("no default") << "/d/song"
                                << ""
                                << "/d/song";
  }
  void DefaultExt() {
    QFETCH(QString, name);
    QFETCH(QString, ext);
    QFETCH(QString, expected);
    QCOMPARE(WithDefaultExt(name, ext), expected);
  }

  // The script sees the entry shown, may pick another, and both the name and the entry stick;
  // a cancel changes nothing.
  void ScriptKeepsNameAndEntry() {
    QTemporaryDir dir;
    TFileDialog d(TFileDialog::TKind::Save);
    d.Filter = SaveFilter;
    d.DefaultExt = "LGR";
    d.FileName = dir.filePath("first.lgr");
    d.FilterIndex = 7;

    int seen = 0;
    SetFileDialogScript([&](TFileDialog& shown) -> std::optional<QString> {
      seen = shown.FilterIndex;
      shown.FilterIndex = 2;
      return QString("song");
    });
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(seen, 3);
    QCOMPARE(d.FileName, dir.filePath("song.LGR"));
    QCOMPARE(d.FilterIndex, 2);

    SetFileDialogScript([&](TFileDialog& shown) -> std::optional<QString> {
      seen = shown.FilterIndex;
      shown.FilterIndex = 1;
      return std::nullopt;
    });
    QVERIFY(!d.Execute(nullptr));
    QCOMPARE(seen, 2);
    QCOMPARE(d.FileName, dir.filePath("song.LGR"));
    QCOMPARE(d.FilterIndex, 2);

    // A fresh dialog starts on the first entry; an absolute answer keeps its own folder.
    TFileDialog fresh(TFileDialog::TKind::Save);
    fresh.Filter = SaveFilter;
    SetFileDialogScript([&](TFileDialog& shown) -> std::optional<QString> {
      seen = shown.FilterIndex;
      return dir.filePath("sub/../a.mid");
    });
    QVERIFY(fresh.Execute(nullptr));
    QCOMPARE(seen, 1);
    QCOMPARE(fresh.FileName, dir.filePath("a.mid"));
  }

  // An Open dialog that wants an existing file takes nothing else from the script.
  void ScriptOpenNeedsExistingFile() {
    QTemporaryDir dir;
    Touch(dir.filePath("there.LGR"));
    QDir(dir.path()).mkdir("folder.LGR");
    TFileDialog d(TFileDialog::TKind::Open);
    d.Filter = "LUMIGRID File|*.LGR|全てのファイル|*.*";
    d.DefaultExt = "LGR";
    d.FileMustExist = true;
    d.FileName = dir.filePath("x");

    QString answer;
    SetFileDialogScript([&](TFileDialog& shown) -> std::optional<QString> {
      shown.FilterIndex = 2;
      return answer;
    });
    for (const char* missing : {"missing.LGR", "folder.LGR", "missing", "folder"}) {
      answer = missing;
      QVERIFY2(!d.Execute(nullptr), missing);
      QCOMPARE(d.FileName, dir.filePath("x"));
      QCOMPARE(d.FilterIndex, 1);
    }
    answer = "there";
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(d.FileName, dir.filePath("there.LGR"));
    QCOMPARE(d.FilterIndex, 2);
    Touch(dir.filePath("there"));
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(d.FileName, dir.filePath("there"));
  }

  // The real dialog: the filters as descriptions, the entry and folder kept, the default
  // extension added to a typed name, and the overwrite question naming the full file.
  void RealSaveDialog() {
    QTemporaryDir dir;
    TFileDialog d(TFileDialog::TKind::Save);
    d.Filter = SaveFilter;
    d.DefaultExt = "LGR";
    d.OverwritePrompt = true;
    d.FileName = dir.filePath("start.lgr");

    QStringList filters;
    QString shownFilter, shownFolder;
    WhenShown<QFileDialog>([&](QFileDialog* f) {
      filters = f->nameFilters();
      shownFilter = f->selectedNameFilter();
      shownFolder = f->directory().absolutePath();
      QCOMPARE(f->findChild<QComboBox*>("fileTypeCombo")->currentText(), "LUMIGRID File");
      f->selectNameFilter(filters[1]);
      f->findChild<QLineEdit*>("fileNameEdit")->setText("song");
      static_cast<QDialog*>(f)->accept();  // as the Save or Open button
    });
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(filters, NameFiltersOf(SaveFilter));
    QCOMPARE(shownFilter, "LUMIGRID File");
    QCOMPARE(shownFolder, QDir(dir.path()).absolutePath());
    QCOMPARE(d.FileName, dir.filePath("song.LGR"));
    QCOMPARE(d.FilterIndex, 2);

    // Again: it starts on the entry and the name chosen; "song" now names an existing file.
    Touch(dir.filePath("song.LGR"));
    QString shownName, question;
    WhenShown<QFileDialog>([&](QFileDialog* f) {
      shownFilter = f->selectedNameFilter();
      shownName = f->findChild<QLineEdit*>("fileNameEdit")->text();
      WhenShown<QMessageBox>([&](QMessageBox* box) {
        question = box->text();
        box->button(QMessageBox::No)->click();
        // Refused: the dialog is still up; give up.
        WhenShown<QFileDialog>([](QFileDialog* again) { again->reject(); });
      });
      f->findChild<QLineEdit*>("fileNameEdit")->setText("song");
      static_cast<QDialog*>(f)->accept();  // as the Save or Open button
    });
    QVERIFY(!d.Execute(nullptr));
    QCOMPARE(shownFilter, "MIDI File");
    QCOMPARE(shownName, "song.LGR");
    QVERIFY2(question.contains("song.LGR"), qPrintable(question));
    QCOMPARE(d.FileName, dir.filePath("song.LGR"));
    QCOMPARE(d.FilterIndex, 2);
  }

  // Opening, a name is taken as typed when that file exists, else with the default extension.
  void RealOpenDialogTakesBothNames() {
    QTemporaryDir dir;
    Touch(dir.filePath("noext"));
    Touch(dir.filePath("song.LGR"));
    TFileDialog d(TFileDialog::TKind::Open);
    d.Filter = "LUMIGRID File|*.LGR|全てのファイル|*.*";
    d.DefaultExt = "LGR";
    d.FileMustExist = true;
    d.FileName = dir.filePath("noext");
    WhenShown<QFileDialog>([&](QFileDialog* f) {
      f->selectNameFilter(f->nameFilters()[1]);
      f->selectFile(dir.filePath("noext"));
      static_cast<QDialog*>(f)->accept();  // as the Save or Open button
    });
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(d.FilterIndex, 2);
    QCOMPARE(d.FileName, dir.filePath("noext"));

    // (Started at a name that selects nothing, so the typed name is the only choice.)
    d.FileName = dir.filePath("none");
    QString shownFilter;
    WhenShown<QFileDialog>([&](QFileDialog* f) {
      shownFilter = f->selectedNameFilter();
      f->findChild<QLineEdit*>("fileNameEdit")->setText("song");
      static_cast<QDialog*>(f)->accept();  // as the Open button
    });
    QVERIFY(d.Execute(nullptr));
    QCOMPARE(shownFilter, "全てのファイル");
    QCOMPARE(d.FileName, dir.filePath("song.LGR"));
  }

  void RealMessageBox() {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QList<QAbstractButton*> buttons;
    QAbstractButton* defaultButton = nullptr;
    QMessageBox* seenBox = nullptr;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
      seenBox = box;
      text = box->text();
      title = box->windowTitle();
      icon = box->icon();
      buttons = box->buttons();
      defaultButton = box->defaultButton();
      box->button(QMessageBox::Retry)->click();
    });
    QCOMPARE(MessageBox(nullptr, "ファイル作成時にエラーが発生しました", "", MbRetryCancel),
             IdRetry);
    QVERIFY(seenBox != nullptr);
    QCOMPARE(text, "ファイル作成時にエラーが発生しました");
    QCOMPARE(title, "");
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons.size(), 2);

    WhenShown<QMessageBox>([](QMessageBox* box) { box->reject(); });
    QCOMPARE(MessageBox(nullptr, "x", "", MbRetryCancel), IdCancel);
  }

  // Ending the program from outside cancels what is open: a message box answers Cancel, and a
  // file dialog with its overwrite question up gives up on both.
  void CancelOpenDialogsAnswersCancel() {
    WhenShown<QMessageBox>([](QMessageBox*) { CancelOpenDialogs(); });
    QCOMPARE(MessageBox(nullptr, "x", "", MbRetryCancel), IdCancel);

    QTemporaryDir dir;
    bool asked = false;
    const auto [chosen, name] = SaveOverExistingFile(
        dir, [](QFileDialog*) {},
        [&](QMessageBox*) {
          asked = true;
          CancelOpenDialogs();
        });
    QVERIFY(!chosen);
    QVERIFY(asked);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(name, dir.filePath("start.lgr"));
  }

  void ScriptedMessageBox() {
    QString text, caption;
    int flags = -1;
    SetMessageBoxScript([&](const QString& t, const QString& c, int f) {
      text = t;
      caption = c;
      flags = f;
      return IdCancel;
    });
    QCOMPARE(MessageBox(nullptr, "t", "", MbRetryCancel), IdCancel);
    QCOMPARE(text, "t");
    QCOMPARE(caption, "");
    QCOMPARE(flags, MbRetryCancel);
  }

  // Last, since it changes Qt's texts for the rest of the process: with the program's language
  // the boxes' buttons and the file dialog speak Japanese.
  void QtTextsInJapanese() {
    QVERIFY(UseQtTranslation("ja"));
    QStringList buttons;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      box->reject();
    });
    QCOMPARE(MessageBox(nullptr, "x", "", MbRetryCancel), IdCancel);
    QCOMPARE(buttons, QStringList({"再試行", "キャンセル"}));

    QTemporaryDir dir;
    QStringList labels;
    QString question;
    const auto [chosen, name] = SaveOverExistingFile(
        dir,
        [&](QFileDialog* f) {
          for (QLabel* l : f->findChildren<QLabel*>()) labels << l->text();
          for (QPushButton* b : f->findChildren<QPushButton*>()) labels << b->text();
        },
        [&](QMessageBox* box) {
          question = box->text();
          CancelOpenDialogs();
        });
    QVERIFY(!chosen);
    QVERIFY2(labels.contains("ファイル名(&N):"), qPrintable(labels.join(' ')));
    QVERIFY2(labels.contains("キャンセル"), qPrintable(labels.join(' ')));
    QCOMPARE(question, "song.LGR は既に存在します。\n置き換えますか?");
  }
};

QTEST_MAIN(TDialogsTest)
#include "dialogs_test.moc"
