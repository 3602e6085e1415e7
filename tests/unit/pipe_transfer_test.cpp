// Transfers on real FIFOs: bounded in time, ended by a stop request, never killed by SIGPIPE.
//
// A request is 64 bytes, less than PIPE_BUF, so a FIFO takes it whole or not at all: breaking
// the write's loop after a partial write, or on EAGAIN after poll said writable, passes every
// test here because a FIFO cannot show either. How the worker takes a partial count is shown
// against the fake adapter, which can deliver one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/posix/posix_device_backend.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;

class Fifo : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(tmp.Made());
    dir = tmp.Path();
    ASSERT_EQ(mkfifo((dir + "/PIPE00").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir + "/PIPE01").c_str(), 0600), 0);
    // The driver's ends, held read-write as a driver holds them.
    drv00 = open((dir + "/PIPE00").c_str(), O_RDWR | O_NONBLOCK);
    drv01 = open((dir + "/PIPE01").c_str(), O_RDWR | O_NONBLOCK);
    run.Set();
  }
  void TearDown() override {
    if (drv00 >= 0) close(drv00);
    if (drv01 >= 0) close(drv01);
  }

  TempDir tmp{"nimbrel-fifo"};
  std::string dir;
  int drv00 = -1, drv01 = -1;
  CRunFlag run;
  CPosixDeviceBackend backend{"/unused", milliseconds(150)};
};

TEST_F(Fifo, StaleBytesAreDiscardedAndOneReadIsOneReport) {
  char stale[64] = {1};
  ASSERT_EQ(write(drv00, stale, sizeof stale), 64);
  HANDLE rd = backend.OpenPipe(dir + "/PIPE00", PipeAccess::Read);
  ASSERT_NE(rd, INVALID_HANDLE_VALUE);
  char report[64];
  for (int i = 0; i < 64; ++i) report[i] = static_cast<char>(i);
  ASSERT_EQ(write(drv00, report, 10), 10);  // a short report stays short
  char got[64] = {};
  EXPECT_EQ(backend.Read(rd, got, 64, run), 10u);
  EXPECT_EQ(got[9], 9);
  backend.ClosePipe(rd);
}

TEST_F(Fifo, SilentAdapterEndsTheReadAtTheBound) {
  HANDLE rd = backend.OpenPipe(dir + "/PIPE00", PipeAccess::Read);
  char buf[64];
  auto t0 = steady_clock::now();
  EXPECT_EQ(backend.Read(rd, buf, 64, run), 0u);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(140));
  backend.ClosePipe(rd);
}

TEST_F(Fifo, StopRequestEndsABlockedRead) {
  CPosixDeviceBackend slow{"/unused", milliseconds(60000)};
  HANDLE rd = slow.OpenPipe(dir + "/PIPE00", PipeAccess::Read);
  std::thread stopper([this] {
    std::this_thread::sleep_for(milliseconds(50));
    run.Clear();
  });
  char buf[64];
  auto t0 = steady_clock::now();
  EXPECT_EQ(slow.Read(rd, buf, 64, run), 0u);
  stopper.join();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(5000)) << "the stop did not wake the read";
  slow.ClosePipe(rd);
}

// A worker stopped and started again transfers as before: the stop's wake-up is gone with it.
TEST_F(Fifo, AStopTakenBackNoLongerEndsTransfers) {
  run.Clear();
  run.Set();
  HANDLE rd = backend.OpenPipe(dir + "/PIPE00", PipeAccess::Read);
  ASSERT_NE(rd, INVALID_HANDLE_VALUE);
  const char report[64] = {7};
  ASSERT_EQ(write(drv00, report, sizeof report), 64);
  char got[64] = {};
  EXPECT_EQ(backend.Read(rd, got, 64, run), 64u);
  EXPECT_EQ(got[0], 7);
  backend.ClosePipe(rd);
}

TEST_F(Fifo, UnpluggedAdapterFailsWriteWithoutSignalAndReadSeesEnd) {
  HANDLE rd = backend.OpenPipe(dir + "/PIPE00", PipeAccess::Read);
  HANDLE wr = backend.OpenPipe(dir + "/PIPE01", PipeAccess::Write);
  ASSERT_NE(wr, INVALID_HANDLE_VALUE);
  char req[64] = {};
  EXPECT_EQ(backend.Write(wr, req, 64, run), 64u);
  close(drv00);
  close(drv01);
  drv00 = drv01 = -1;
  EXPECT_EQ(backend.Write(wr, req, 64, run), 0u);  // EPIPE, and the process lives on
  char buf[64];
  auto t0 = steady_clock::now();
  EXPECT_EQ(backend.Read(rd, buf, 64, run), 0u);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(100)) << "end of file must not wait for the bound";
  backend.ClosePipe(wr);
  backend.ClosePipe(rd);
}

TEST(NamespaceRoot, FollowsXdgRuntimeDirOnlyWhenAbsolute) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old != nullptr ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(DeviceNamespaceRoot(), "/run/user/7/nimbrel");
  setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(DeviceNamespaceRoot(), "/tmp/nimbrel-" + std::to_string(getuid()));
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DeviceNamespaceRoot(), "/tmp/nimbrel-" + std::to_string(getuid()));
  if (old != nullptr) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
