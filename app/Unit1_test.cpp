#include <QtTest>
class TMainFormTest : public QObject {
  Q_OBJECT
 private slots:
  void Nothing() {}
};
QTEST_MAIN(TMainFormTest)
#include "Unit1_test.moc"
