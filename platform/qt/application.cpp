#include "application.h"

#include <QMessageBox>
#include <exception>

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
