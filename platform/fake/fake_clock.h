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
  // A pause entered with the run flag clear is one the real clock ends at once; `pauses`
  // keeps that apart, since virtual time cannot show it.
  struct Pause {
    std::int64_t at;
    std::uint32_t ms;
    bool runSet;  // at entry
  };

  void Sleep(std::uint32_t ms, const CRunFlag& run) override {
    sleeps.push_back(ms);
    pauses.push_back({now, ms, static_cast<bool>(run)});
    if (onSleep) onSleep(ms);
    if (run) now += ms;
  }
  std::int64_t now = 0;
  std::vector<std::uint32_t> sleeps;
  std::vector<Pause> pauses;
  std::function<void(std::uint32_t)> onSleep;
};
