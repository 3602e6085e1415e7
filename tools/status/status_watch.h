// Following the status file as it changes: inotify on its directory (so a file that is replaced,
// removed or made later is followed), and one timer, armed for the moment the file would turn
// stale, as the only wake-up that no change of the file brings. At rest, with the monitor gone,
// nothing wakes the watcher at all.
#pragma once

#include <functional>
#include <string>

#include "tools/status/status_reading.h"

// Calls `emit` with the first reading and then with each reading that differs from the one
// before (state, readings, text), until SIGINT, SIGTERM or SIGHUP arrives (then returns 0), the
// directory goes (kExitNoMonitor) or `emit` returns false (kExitSystem). Those signals must be
// blocked in the calling thread; the watcher takes them through a signalfd. Errors of its own
// set-up go to `problem` with kExitSystem.
int WatchStatus(const std::string& path, double max_age, const std::function<bool(const StatusReading&)>& emit,
                std::string& problem);
