// The clock behind every pause of the workers. Tests swap in a fake that advances at once.
#pragma once

#include <cstdint>

#include "platform/run_flag.h"

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds on a monotonic scale.
  virtual std::int64_t NowMs() = 0;
  // Pauses `ms` milliseconds, or less when `run` is cleared meanwhile.
  virtual void Sleep(std::uint32_t ms, const CRunFlag& run) = 0;
};

class CSteadyClock final : public IClock {
 public:
  std::int64_t NowMs() override;
  void Sleep(std::uint32_t ms, const CRunFlag& run) override;
};

// The process's one real clock.
IClock& SystemClock();
