// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

namespace {

// The scripted user, when a test has set one.
TFileDialogScript FileDialogScript;
TMessageBoxScript MessageBoxScript;

// The filter entry to show first: FilterIndex, kept within the entries there are.
int ShownEntry(int filterIndex, int entries) {
  return std::clamp(filterIndex, 1, std::max(entries, 1));
}

// The folder a dialog opens in: that of the last file chosen, else the working folder.
QString StartFolder(const QString& fileName) {
  return fileName.isEmpty() ? QDir::currentPath() : QFileInfo(fileName).absolutePath();
}

// The name an Open dialog takes for `typed`: the file as typed when it exists, else the name with
// the default extension. So a file without an extension can be opened under "*.*".
QString OpenName(const QString& typed, const QString& ext) {
  return QFileInfo(typed).isFile() ? typed : WithDefaultExt(typed, ext);
}

// Qt's widget dialog with the Open rule for the default extension, applied when the user
// accepts. (Qt's own default suffix would add the extension to an existing file that has none.)
class TWidgetFileDialog : public QFileDialog {
 public:
  TWidgetFileDialog(QWidget* parent, const QString& ext) : QFileDialog(parent), Ext(ext) {}

 protected:
  // Opening, a name that resolves to an existing file is taken at once. Qt's own check would look
  // the name up through its file list, which a busy machine may not have read yet.
  void accept() override {
    const QStringList typed = selectedFiles();
    if (acceptMode() == AcceptOpen && typed.size() == 1) {
      const QString name = OpenName(typed.constFirst(), Ext);
      if (QFileInfo(name).isFile()) {
        Chosen = name;
        QDialog::accept();
        return;
      }
    }
    QFileDialog::accept();
  }

 public:
  // The file taken by an Open accept, or empty when Qt's own accept took the choice.
  QString Chosen;

 private:
  const QString Ext;  // the default extension, without its dot
};

// The entry of `filters` that a Qt dialog reports as chosen, 0-based, or -1. With the details
// hidden Qt reports the description alone.
qsizetype ChosenEntry(const QStringList& filters, const QString& chosen) {
  for (qsizetype i = 0; i < filters.size(); ++i)
    if (filters[i] == chosen || filters[i].section(QStringLiteral(" ("), 0, -2) == chosen) return i;
  return -1;
}

}  // namespace

QStringList NameFiltersOf(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : patterns) {
      p = p.trimmed();
      if (p == QLatin1String("*.*")) p = QStringLiteral("*");
    }
    filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

QString WithDefaultExt(const QString& name, const QString& ext) {
  const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  if (ext.isEmpty() || name.indexOf(QLatin1Char('.'), slash + 1) >= 0) return name;
  return name + QLatin1Char('.') + ext;
}

bool TFileDialog::Execute(QWidget* parent) {
  const QStringList filters = NameFiltersOf(Filter);
  const int shown = ShownEntry(FilterIndex, int(filters.size()));

  if (FileDialogScript) {
    const int before = FilterIndex;
    FilterIndex = shown;
    const std::optional<QString> answer = FileDialogScript(*this);
    const QString typed =
        answer ? QDir(StartFolder(FileName)).absoluteFilePath(*answer) : QString();
    const QString name =
        Kind == TKind::Open ? OpenName(typed, DefaultExt) : WithDefaultExt(typed, DefaultExt);
    if (!answer || (Kind == TKind::Open && FileMustExist && !QFileInfo(name).isFile())) {
      FilterIndex = before;
      return false;
    }
    FilterIndex = ShownEntry(FilterIndex, int(filters.size()));
    FileName = QDir::cleanPath(name);
    return true;
  }

  TWidgetFileDialog dialog(parent, DefaultExt);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The list shows the descriptions alone, as the filter string names them.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !OverwritePrompt);
  dialog.setAcceptMode(Kind == TKind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(Kind == TKind::Open && FileMustExist ? QFileDialog::ExistingFile
                                                          : QFileDialog::AnyFile);
  // Saving, Qt appends the suffix before it asks about overwriting, so the question names the
  // real file; opening, the dialog's own rule applies.
  if (Kind == TKind::Save) dialog.setDefaultSuffix(DefaultExt);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters[shown - 1]);
  }
  dialog.setDirectory(StartFolder(FileName));
  if (!FileName.isEmpty()) dialog.selectFile(FileName);
  if (dialog.exec() != QDialog::Accepted) return false;
  if (dialog.Chosen.isEmpty() && dialog.selectedFiles().isEmpty()) return false;

  const QString typed =
      dialog.Chosen.isEmpty() ? dialog.selectedFiles().constFirst() : dialog.Chosen;
  FileName = Kind == TKind::Open ? OpenName(typed, DefaultExt) : WithDefaultExt(typed, DefaultExt);
  const qsizetype chosen = ChosenEntry(filters, dialog.selectedNameFilter());
  if (chosen >= 0) FilterIndex = int(chosen) + 1;
  return true;
}

void SetFileDialogScript(TFileDialogScript script) {
  FileDialogScript = std::move(script);
}

int MessageBox(QWidget* parent, const QString& text, const QString& caption, int flags) {
  if (MessageBoxScript) return MessageBoxScript(text, caption, flags);

  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::NoButton, parent);
  if (flags == MbRetryCancel) {
    QPushButton* retry = box.addButton(QMessageBox::Retry);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(retry);
    box.setEscapeButton(QMessageBox::Cancel);
  } else {
    box.addButton(QMessageBox::Ok);
  }
  box.exec();
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Retry:
      return IdRetry;
    case QMessageBox::Ok:
      return IdOk;
    default:
      return IdCancel;
  }
}

void CancelOpenDialogs() {
  while (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
    dialog->reject();
    if (QApplication::activeModalWidget() == dialog) break;  // it refused to go
  }
}

void SetMessageBoxScript(TMessageBoxScript script) {
  MessageBoxScript = std::move(script);
}
