// A session claim whose answers the test sets, recording what the program asked of it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/single_instance.h"

class CFakeSingleInstance final : public ISingleInstance {
 public:
  ClaimResult result = ClaimResult::Ours;
  bool holderAnswers = true;
  std::string problem = "the fake's problem";

  int claims = 0;
  int activateCalls = 0;
  int lastTimeoutMs = 0;
  LaunchActivation lastLaunch;
  ActivateHandler onActivate;  // what a later start's Activate would run

  ClaimResult Claim(ActivateHandler activate) override {
    ++claims;
    onActivate = std::move(activate);
    return result;
  }
  bool ActivateHolder(int timeoutMs, const LaunchActivation& launch) override {
    ++activateCalls;
    lastTimeoutMs = timeoutMs;
    lastLaunch = launch;
    return holderAnswers;
  }
  std::string Problem() const override { return problem; }
};
