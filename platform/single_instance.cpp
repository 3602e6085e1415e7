#include "platform/single_instance.h"

#include <utility>

bool ClaimSessionOrHandOver(ISingleInstance& claim, std::function<void()> onActivate,
                            const std::function<void(const std::string&)>& report) {
  switch (claim.Claim(std::move(onActivate))) {
    case ClaimResult::Ours:
      return true;
    case ClaimResult::Held:
      // The running monitor is the one the user wanted: whether or not it answered, this start
      // has nothing to add, and it ends as a start that did what was asked.
      if (!claim.ActivateHolder(kActivateHolderTimeoutMs))
        report("nimbrel-monitor: already running in this session (" + claim.Problem() + ")");
      return false;
    case ClaimResult::Unavailable:
      report("nimbrel-monitor: cannot tell whether another monitor runs in this session (" + claim.Problem() +
             "); starting anyway");
      return true;
  }
  return true;
}
