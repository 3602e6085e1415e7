// The simulated adapters' driver: one poll loop over standard input, the stop signals and every
// plugged adapter's request pipe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/sim_adapter.h"
#include "tools/sim/sim_options.h"

// Opens (creating it) the file that --trace names, for appending: only a regular file of this
// user's, never through a symbolic link, and without ever waiting in the open.
bool OpenTrace(const std::string& path, CUniqueFd& fd, std::string& error);

class CSimDriver {
 public:
  explicit CSimDriver(SimOptions options);
  ~CSimDriver();  // unplugs what is still plugged
  CSimDriver(const CSimDriver&) = delete;
  CSimDriver& operator=(const CSimDriver&) = delete;

  // Creates the namespace root and class directory and opens the trace file. False with a message.
  bool Setup(std::string& error);

  // Runs until SIGINT, SIGTERM, end of `inFd` or "quit"; answers commands on `outFd`. Unplugs
  // everything before it returns. The result is the process's exit code.
  int Run(int inFd, int outFd);

  // Carries out one command; the result is the answer line without its line end: "ok ..." or
  // empty with `error` set.
  std::string Execute(const SimCommand& cmd, std::string& error);

  const std::string& ClassDir() const { return m_classDir; }

 private:
  CSimAdapter* Find(const std::string& instance);
  bool PlugOne(CSimAdapter& adapter, std::string& error);
  void PlugAtStart();
  void Trace(const CSimAdapter& adapter, const std::string& answer);

  SimOptions m_options;
  SimAdapterState m_defaults;  // what state commands without @ have made of new adapters
  std::string m_classDir;
  CUniqueFd m_trace;
  std::vector<std::unique_ptr<CSimAdapter>> m_adapters;
  bool m_quit = false;
};
