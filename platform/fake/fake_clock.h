// A clock whose pauses return at once and advance virtual time, so that a state machine with
// one-second cycles runs in microseconds. A hook lets a test act at a given pause.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"

class FakeClock final : public IClock {
 public:
  std::int64_t NowMs() override { return now; }
  void Sleep(std::uint32_t ms, const CRunFlag& run) override {
    sleeps.push_back(ms);
    if (onSleep) onSleep(ms);
    if (run) now += ms;
  }
  std::int64_t now = 0;
  std::vector<std::uint32_t> sleeps;
  std::function<void(std::uint32_t)> onSleep;
};
