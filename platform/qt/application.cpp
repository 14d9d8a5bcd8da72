// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/application.h"

#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <exception>

bool UseQtTranslation(const QString& language) {
  // The application as parent frees the translator at exit, since installTranslator takes no
  // ownership; it must outlive this call and is deleted here only when loading fails.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_") + language,
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TApplication::SetTitle(const QString& title) {
  setApplicationName(title);
  setApplicationDisplayName(title);
}

void TApplication::ShowException(const QString& message) {
  if (ExceptionShower) {
    ExceptionShower(message);
    return;
  }
  QMessageBox box(QMessageBox::Critical, applicationDisplayName(), message, QMessageBox::Ok);
  box.exec();
}

// Wraps the whole dispatch, so an exception from a handler stops here instead of unwinding through
// Qt's event loop, which does not support that; the event then counts as unhandled (false).
bool TApplication::notify(QObject* receiver, QEvent* e) {
  try {
    return QApplication::notify(receiver, e);
  } catch (const std::exception& ex) {
    ShowException(QString::fromLocal8Bit(ex.what()));
  } catch (...) {
    ShowException(QStringLiteral("Unknown exception"));
  }
  return false;
}
