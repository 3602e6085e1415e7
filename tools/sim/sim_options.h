// The simulator's start-up options: where to publish, which adapters, and their state at start,
// which is set by the same commands as on standard input, spelled as options.
#pragma once

#include <string>
#include <vector>

#include "tools/sim/sim_command.h"

struct SimOptions {
  std::string root;                    // empty: this user's namespace root
  std::vector<std::string> instances;  // adapters to plug at start, in this order
  std::vector<std::string> foreign;    // interfaces of the class without the hardware id
  bool bPlug = true;                   // false: start with nothing plugged
  int nDelayMs = 0;                    // wait this long before plugging
  std::string trace;                   // file to append one line per request to
  SimAdapterState state;               // every adapter's state at start
  bool bHelp = false;
};

// Parses argv[1..]; false with a message naming the bad word (the caller exits with 2).
bool ParseOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error);

// The adapter names `--count N` gives: sim01, sim02, ... (two digits, so that byte order and
// number order agree up to 99).
std::string DefaultInstance(int number);
