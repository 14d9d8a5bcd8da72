#include "termination.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

TEST(Termination, EachSignalClosesThroughTheEventLoop) {
  int argc = 1;
  char name[] = "termination_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int closes = 0;
  CloseOnTerminationSignals([&] { ++closes; });
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int before = closes;
    ASSERT_EQ(raise(signal), 0) << "the process survives the signal";
    EXPECT_EQ(closes, before) << "nothing is done inside the handler";
    QElapsedTimer waited;
    waited.start();
    while (closes == before && waited.elapsed() < 10000) QCoreApplication::processEvents();
    EXPECT_EQ(closes, before + 1);
  }
}

}  // namespace
