// The signals that ask the monitor to end arrive as a readable descriptor for the window
// thread, and leave the dispositions as they were found once the monitor is done with them.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include "platform/posix/stop_signals.h"

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1;
}

TEST(StopSignals, EachStopSignalIsReadableOnceAndTheOldDispositionComesBack) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    signal(sig, SIG_IGN);
    {
      CStopSignals stops;
      ASSERT_GE(stops.Fd(), 0);
      EXPECT_FALSE(stops.Take());
      raise(sig);
      raise(sig);  // two arrive before the window thread looks: one stop
      ASSERT_TRUE(Readable(stops.Fd()));
      EXPECT_TRUE(stops.Take());
      EXPECT_FALSE(stops.Take());
    }
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(sig, SIG_DFL);
  }
}

}  // namespace
