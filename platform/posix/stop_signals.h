// The signals that ask a program to end (SIGTERM from the session or `kill`, SIGHUP when its
// terminal or session goes, SIGINT from Ctrl-C) turned into a readable descriptor, so that the
// user-interface thread runs the program's one shutdown for them, as for the Exit command,
// instead of the process dying with its workers mid-cycle.
#pragma once

#include <signal.h>

#include "platform/posix/unique_fd.h"

class CStopSignals {
 public:
  // Installs the handlers. One instance at a time.
  CStopSignals();
  // Puts back the dispositions found at construction.
  ~CStopSignals();
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;

  // Readable once a stop signal has arrived; -1 when the handlers could not be installed.
  int Fd() const { return m_read.Get(); }
  // Empties the descriptor; true when a stop signal had arrived.
  bool Take();

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
  CUniqueFd m_read;
  CUniqueFd m_write;
  struct sigaction m_previous[3]{};
};
