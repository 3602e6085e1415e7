// nimbrel-status: reads the monitor's status file and says what it holds and whether the
// monitor that writes it is still running, once or as it changes.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/status/status_output.h"
#include "tools/status/status_reading.h"
#include "tools/status/status_source.h"
#include "tools/status/status_watch.h"

#ifndef NIMBREL_VERSION
// Used when the build does not define the version, so that --version still prints a line.
#define NIMBREL_VERSION "unknown"
#endif

namespace {

// In seconds. The help text and its --max-age entry state this default too, so change them
// together.
constexpr double kDefaultMaxAge = 5;
// Upper bound that ParseSeconds accepts, itself included; the --max-age usage message words it as
// "up to a day".
constexpr double kLongestMaxAge = 86400;

// Printed verbatim by --help. The raw string ends at the first closing parenthesis followed by a
// double quote, so the text must not contain that pair. Options, defaults and exit statuses are
// written out here by hand and have to follow changes in the code.
constexpr char kHelp[] = R"(NAME
    nimbrel-status - read the Nimbrel monitor's status file, and tell live from stale
SYNOPSIS
    nimbrel-status [--format text|json|prometheus|waybar] [--max-age SECONDS] [--watch]
                   [--output FILE] [FILE]
DESCRIPTION
    Reads FILE (default: nimbrel.txt in the current directory), the one-line UTF-16 status file
    that nimbrel-monitor rewrites about once a second, and prints what it says, in UTF-8 with a
    line end. The state is taken from the text and from the file's age:

      connected  "OK   " and the readings: temperature (degrees Celsius), relative humidity
                 (percent) and pressure (millimetres of mercury)
      search     "USB Nimbrel Search": the monitor looks for the adapter (an empty file, as the
                 monitor leaves it until its first update, counts as search too)
      error      "Error RS485 Nimbrel": the adapter reports an RS485 fault
      stale      a text of the monitor's not rewritten within --max-age seconds: the monitor
                 is gone or hung; its readings are no longer given
      absent     no file at FILE
      invalid    something else at FILE: a FIFO, a directory or a device, a file of more than
                 256 bytes, an odd number of bytes, invalid UTF-16, or a text the monitor never
                 writes

    The file is read strictly: nothing but the monitor's own texts gives a state, and no
    reading is ever given that was not in the file. A FIFO never blocks the reader. Whenever
    the state is not connected, search or error, a message on standard error says why.
OPTIONS
    --format text|json|prometheus|waybar
        text (the default): the file's text, or an empty line when the state is stale, absent
        or invalid.
        json: one object with state, temperature_celsius, humidity_percent, pressure_mmhg
        (numbers, or null unless connected), text (null when there is none), age_seconds (the
        file's age when read, or null) and problem (why the state is not a live one, or null).
        prometheus: the text exposition format, as node_exporter's textfile collector reads
        it: nimbrel_temperature_celsius, nimbrel_humidity_percent, nimbrel_pressure_mmhg (only
        while connected), nimbrel_connected, nimbrel_state{state="..."},
        nimbrel_status_file_age_seconds and nimbrel_status_file_mtime_seconds.
        waybar: the JSON a waybar custom module reads: text, tooltip, class and alt (the state).
    --max-age SECONDS
        How long after its last rewrite the file still counts as current (default 5; the
        monitor rewrites it about once a second). Fractions are allowed.
    --watch
        Keep running: one output at start and one per change of state or readings, as it
        happens. The directory is watched with inotify, so a file that is replaced, removed or
        made later is followed, and so is the directory of the file a symbolic link at FILE
        leads to; stale is reported when the rewrites stop, by a timer set for that moment
        only. Ends on SIGINT, SIGTERM or SIGHUP with status 0.
    --output FILE
        Write each output to FILE instead of standard output, atomically: to a new file in the
        same directory, then renamed over FILE. The directory must belong to this user or to
        root and may be writable by others only with the sticky bit. A watch removes FILE when
        it ends, so that no reader takes the last output for current.
    --help
        Print this help and exit.
    --version
        Print the version and exit.
EXIT STATUS
    0   connected
    1   search or error: the monitor runs, but has no readings
    2   stale or absent: no monitor rewrites the file
    3   invalid: what is at FILE is not a status file
    4   the file cannot be watched, or the output cannot be written
    64  wrong usage
    A watch ends with 0 on a signal, 2 when the file's directory goes, 4 on an error.
EXAMPLES
    nimbrel-status ~/nimbrel.txt
    nimbrel-status --format json ~/nimbrel.txt | jq .temperature_celsius
    nimbrel-status --watch --format waybar ~/nimbrel.txt
    nimbrel-status --watch --format prometheus --output /var/lib/prometheus/node-exporter/nimbrel.prom \
        /home/me/nimbrel.txt
SEE ALSO
    nimbrel-monitor(1), nimbrel-sim(1)
)";

// Returns the exit status so that main can report and leave in one statement. The message goes to
// stderr, which keeps stdout free for formatted output.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "nimbrel-status: %s\nTry 'nimbrel-status --help'.\n", problem.c_str());
  return kExitUsage;
}

// Loops because write may take only part of the text, for example on a pipe; done marks where the
// next call resumes. False means that some of the text may already be out.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<double> ParseSeconds(const char* text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double value = std::strtod(text, &end);
  // The whole word must be a number: "0.5" passes, "5s" stops at the s and fails, and an empty
  // word leaves end at text. Writing !(value > 0) instead of value <= 0 also refuses "nan", for
  // which every ordering comparison is false; "inf" fails the upper bound.
  if (errno != 0 || end == text || *end != '\0' || !(value > 0) || value > kLongestMaxAge) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  OutputFormat format = OutputFormat::kText;
  double max_age = kDefaultMaxAge;
  bool watch = false;
  std::optional<std::string> output_path;
  // With a null flag in the table, getopt_long returns these values directly. They start at 1 and
  // stay clear of -1, which ends the loop, and of '?', which reports a bad option.
  enum { kFormat = 1, kMaxAge, kWatch, kOutput, kHelpOption, kVersion };
  const option options[] = {{"format", required_argument, nullptr, kFormat},
                            {"max-age", required_argument, nullptr, kMaxAge},
                            {"watch", no_argument, nullptr, kWatch},
                            {"output", required_argument, nullptr, kOutput},
                            {"help", no_argument, nullptr, kHelpOption},
                            {"version", no_argument, nullptr, kVersion},
                            {nullptr, 0, nullptr, 0}};
  // Silences getopt's own messages, so that errors come out once and in Usage's form.
  opterr = 0;
  // The leading "+" stops parsing at the first word that is not an option. In "nimbrel.txt
  // --watch" the second word therefore counts as another file and is refused by the operand check
  // below.
  for (int c; (c = getopt_long(argc, argv, "+", options, nullptr)) != -1;) {
    switch (c) {
      case kFormat:
        if (const auto parsed = ParseOutputFormat(optarg)) {
          format = *parsed;
          // Leaves the switch and goes on with the next option; a name that does not parse falls
          // out of the if to the usage error.
          break;
        }
        return Usage(std::string("unknown format '") + optarg + "' (text, json, prometheus or waybar)");
      case kMaxAge:
        if (const auto parsed = ParseSeconds(optarg)) {
          max_age = *parsed;
          break;
        }
        return Usage(std::string("--max-age wants a number of seconds above 0 and up to a day, not '") + optarg + "'");
      case kWatch:
        watch = true;
        break;
      case kOutput:
        output_path = optarg;
        break;
      case kHelpOption:
        // Acts as soon as it is met: options before it have been checked, those after it are not
        // looked at. A failed write, such as to a full disk, is reported in the exit status.
        return WriteAll(STDOUT_FILENO, kHelp) ? 0 : kExitSystem;
      case kVersion:
        return WriteAll(STDOUT_FILENO, std::string("nimbrel-status ") + NIMBREL_VERSION + "\n") ? 0 : kExitSystem;
      default:
        return Usage(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // optind now points at the first operand, so the difference is the number of files named.
  if (argc - optind > 1) return Usage("one status file at most");
  const std::string path = optind < argc ? argv[optind] : "nimbrel.txt";
  if (path.empty()) return Usage("an empty file name");

  CAtomicOutput output;
  std::string problem;
  // Opened before the status file is read, so an unusable output ends the run before any reading
  // is made.
  if (output_path && !output.Open(*output_path, problem)) {
    std::fprintf(stderr, "nimbrel-status: %s\n", problem.c_str());
    return kExitSystem;
  }
  // Shared by the single run and the watch: reports the reading's problem, formats it and writes
  // it to the chosen place. False means the output failed, which is separate from the state of the
  // reading.
  const auto emit = [&](const StatusReading& reading) {
    // Goes to stderr, so a consumer of stdout sees formatted output alone. The %s for the state
    // needs StateName to return views of NUL-terminated text, as data() carries no length.
    if (!reading.problem.empty())
      std::fprintf(stderr, "nimbrel-status: %s: %s: %s\n", path.c_str(), StateName(reading.state).data(),
                   reading.problem.c_str());
    const std::string text = FormatReading(reading, format);
    if (output_path) {
      if (output.Write(text, problem)) return true;
      std::fprintf(stderr, "nimbrel-status: %s\n", problem.c_str());
      return false;
    }
    return WriteAll(STDOUT_FILENO, text);
  };

  if (!watch) {
    const StatusReading reading = ReadStatus(path, max_age);
    // The state decides the exit status only if the output got out; a failed write takes
    // precedence, even for a connected reading.
    return emit(reading) ? ExitStatus(reading.state) : kExitSystem;
  }
  // The stop signals come through the watcher's signalfd; a watch's output goes with it.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  // Has to come before WatchStatus: a signalfd receives only signals that are blocked. Unblocked,
  // a stop signal would by default end the process at once and output.Remove() below would not
  // run. One that arrives before the watcher is ready stays pending.
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int status = WatchStatus(path, max_age, emit, problem);
  if (!problem.empty()) std::fprintf(stderr, "nimbrel-status: %s\n", problem.c_str());
  // Reached however WatchStatus returns, after a signal or an error alike. The single run returns
  // earlier and leaves its file in place for readers.
  if (output_path) output.Remove();
  return status;
}
