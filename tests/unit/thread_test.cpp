// Worker threads: started suspended, and never waited on without a bound, not even by the
// destructor that a process ended from a library's exit() runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/vocab/thread.h"

namespace {

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
};

UINT WaitAtGate(void* param) {
  auto& gate = *static_cast<Gate*>(param);
  ++gate.runs;
  while (!gate.open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.done = true;
  return 7;
}

TEST(WorkerThread, EndedThreadIsJoinedWithItsExitCode) {
  Gate gate;
  gate.open = true;
  auto t = CWinThread::BeginSuspended(WaitAtGate, &gate);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Wait(20)) << "suspended: the procedure has not run";
  EXPECT_EQ(gate.runs, 0);
  t->Resume();
  ASSERT_TRUE(t->Wait(5000));
  EXPECT_EQ(t->ExitCode(), 7u);
  t.reset();
  EXPECT_TRUE(gate.done);
}

TEST(WorkerThread, NeverResumedThreadEndsWithoutRunningItsProcedure) {
  Gate gate;
  CWinThread::BeginSuspended(WaitAtGate, &gate).reset();
  EXPECT_EQ(gate.runs, 0);
}

// A worker that has not ended when its thread object goes is let go, not waited for: if the
// destructor joined, this test would hang here, as a process ended by exit() did.
TEST(WorkerThread, RunningThreadIsLetGoNotWaitedFor) {
  static Gate gate;  // outlives the test: the thread finishes after its owner is gone
  auto t = CWinThread::BeginSuspended(WaitAtGate, &gate);
  ASSERT_TRUE(t);
  t->Resume();
  while (gate.runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  t.reset();
  EXPECT_FALSE(gate.done);
  gate.open = true;
  while (!gate.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread ends on state of its own; sanitizer builds catch any use of the gone object.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace
