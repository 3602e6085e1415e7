#include "platform/single_instance.h"

#include <utility>

SessionStart ClaimSessionOrHandOver(ISingleInstance& claim, const LaunchActivation& launch, ActivateHandler onActivate,
                                    const std::function<void(const std::string&)>& report) {
  switch (claim.Claim(std::move(onActivate))) {
    case ClaimResult::Ours:
      return SessionStart::Run;
    case ClaimResult::Held:
      // The running monitor is the one the user wanted, so this start never runs a second one;
      // but a holder that did not answer has not shown its window, and the start says so.
      if (claim.ActivateHolder(kActivateHolderTimeoutMs, launch)) return SessionStart::HandedOver;
      report("nimbrel-monitor: a monitor already runs in this session but could not be reached (" + claim.Problem() +
             ")");
      return SessionStart::Unreached;
    case ClaimResult::Unavailable:
      report("nimbrel-monitor: cannot tell whether another monitor runs in this session (" + claim.Problem() +
             "); starting anyway");
      return SessionStart::Run;
  }
  return SessionStart::Run;
}
