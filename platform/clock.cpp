/*
 * Reads time from the steady clock and pauses by waiting on the caller's run flag rather than
 * sleeping blindly.
 */
#include "platform/clock.h"

#include <chrono>

std::int64_t CSteadyClock::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CSteadyClock::Sleep(std::uint32_t ms, const CRunFlag& run) { run.WaitWhileSet(std::chrono::milliseconds(ms)); }

IClock& SystemClock() {
  // Constructed on the first call, once even when several threads arrive together.
  static CSteadyClock clock;
  return clock;
}
