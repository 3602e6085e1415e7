/*
 * Owns the simulated adapters and runs them from a single thread that waits in poll for stop
 * signals, command input and requests. Setup must come before Run, since it fills in the class
 * directory that plugging uses and opens the optional trace. Input bytes pass through the line
 * splitter and the parser to Execute, whose result becomes one answer line; an empty result means
 * failure, with the reason going to standard error. State commands without a target also update
 * m_defaults, from which adapters created later start. Whichever way the loop ends, the adapters
 * are unplugged before Run returns.
 */
#include "tools/sim/sim_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/sim/sim_help.h"

namespace {

// write may accept only part of the text: if 4 of 10 bytes go out, the next round offers the other
// 6. A signal that interrupts the call just repeats it.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody listens any more: keep serving the adapters regardless
    done += static_cast<std::size_t>(n);
  }
}

void Complain(const std::string& message) { WriteAll(STDERR_FILENO, "nimbrel-sim: " + message + "\n"); }

// Unaffected by changes to the wall clock, so it serves both the plug deadline and the trace
// times.
long long MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// m_defaults reads m_options.state, not the parameter, which has been moved from by then. This
// works because m_options is declared before m_defaults in the class.
CSimDriver::CSimDriver(SimOptions options) : m_options(std::move(options)), m_defaults(m_options.state) {
  for (const auto& name : m_options.instances)
    m_adapters.push_back(std::make_unique<CSimAdapter>(name, false, m_defaults));
  for (const auto& name : m_options.foreign)
    m_adapters.push_back(std::make_unique<CSimAdapter>(name, true, m_defaults));
}

CSimDriver::~CSimDriver() {
  for (auto& a : m_adapters) a->Unplug();
}

bool CSimDriver::Setup(std::string& error) {
  if (!SetupClassDir(m_options.root, m_classDir, error)) return false;
  // An empty path means no trace was asked for; m_trace then stays unopened and Trace does
  // nothing.
  if (!m_options.trace.empty()) return OpenTrace(m_options.trace, m_trace, error);
  return true;
}

bool OpenTrace(const std::string& path, CUniqueFd& fd, std::string& error) {
  // The trace may be named in a shared directory: never through a link (someone else's file
  // would grow), never wait in the open (a FIFO without a reader), and only a regular file of
  // this user's, which is all a trace is.
  fd.Reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
  if (fd.Get() < 0) {
    error = ErrnoText("cannot open trace file", path) + (errno == ELOOP ? " (a symbolic link)" : "");
    return false;
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the verdict concerns the very file that
  // will be written. A FIFO that has a reader gets past the open and is turned away here.
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    fd.Reset();
    error = "cannot use trace file " + path + ": not a regular file of this user";
    return false;
  }
  return true;
}

// Ordinary and foreign adapters share one list, so a name stands for one of them at most. The
// pointer survives growth of the vector, which moves the unique_ptrs and not the adapters.
CSimAdapter* CSimDriver::Find(const std::string& instance) {
  for (auto& a : m_adapters) {
    if (a->Instance() == instance) return a.get();
  }
  return nullptr;
}

bool CSimDriver::PlugOne(CSimAdapter& adapter, std::string& error) {
  if (adapter.Plug(m_classDir, error)) return true;
  error = "cannot plug " + adapter.Instance() + ": " + error;
  return false;
}

void CSimDriver::PlugAtStart() {
  for (auto& a : m_adapters) {
    std::string error;
    // A failure is reported and the rest are still tried, while the "plug" command stops at its
    // first failure.
    if (!PlugOne(*a, error)) Complain(error);
  }
}

void CSimDriver::Trace(const CSimAdapter& adapter, const std::string& answer) {
  if (m_trace.Get() < 0) return;
  // One write per line: O_APPEND keeps lines whole even with several writers.
  WriteAll(m_trace.Get(), std::to_string(MonotonicMicros()) + " " + adapter.Instance() + " " + answer + "\n");
}

std::string CSimDriver::Execute(const SimCommand& c, std::string& error) {
  switch (c.verb) {
    case SimVerb::Set:
    case SimVerb::Short:
    case SimVerb::Split:
    case SimVerb::Extra:
    case SimVerb::Stall:
    case SimVerb::Resume:
    case SimVerb::NoPipe01: {
      std::vector<CSimAdapter*> targets;
      if (c.target.empty()) {
        // The defaults change along with the existing adapters, so one created by a later "plug
        // NAME" starts out the same way.
        ApplyToState(c, m_defaults);
        for (auto& a : m_adapters) targets.push_back(a.get());
      } else if (CSimAdapter* a = Find(c.target)) {
        targets.push_back(a);
      } else {
        error = "unknown adapter \"@" + c.target + "\"";
        return {};
      }
      for (CSimAdapter* a : targets) {
        ApplyToState(c, a->State());
        // Only these two verbs change whether PIPE01 can be opened, so only they need more than
        // the state update.
        if ((c.verb == SimVerb::NoPipe01 || c.verb == SimVerb::Resume) && !a->ApplyPipe01(error)) return {};
      }
      return "ok";
    }
    case SimVerb::Plug:
    case SimVerb::Foreign: {
      const bool foreign = c.verb == SimVerb::Foreign;
      if (c.name.empty()) {
        for (auto& a : m_adapters) {
          if (!a->Plugged() && !PlugOne(*a, error)) return {};
        }
        return "ok";
      }
      CSimAdapter* a = Find(c.name);
      // An unplugged adapter can be plugged again under its name, but only as the same kind: "plug
      // B" fails if B was created by "foreign B".
      if (a != nullptr && (a->Plugged() || a->Foreign() != foreign)) {
        error = "\"" + c.name + "\" is " + (a->Plugged() ? "plugged already" : "in use by another adapter");
        return {};
      }
      if (a == nullptr) {
        m_adapters.push_back(std::make_unique<CSimAdapter>(c.name, foreign, m_defaults));
        a = m_adapters.back().get();
      }
      return PlugOne(*a, error) ? "ok" : std::string();
    }
    case SimVerb::Unplug: {
      if (c.name.empty()) {
        for (auto& a : m_adapters) a->Unplug();
        return "ok";
      }
      CSimAdapter* a = Find(c.name);
      if (a == nullptr || !a->Plugged()) {
        error = "\"" + c.name + "\" is not plugged";
        return {};
      }
      a->Unplug();
      return "ok";
    }
    case SimVerb::List: {
      std::vector<const CSimAdapter*> order;
      for (auto& a : m_adapters) order.push_back(a.get());
      // Sorted by directory name, the order in which the monitor enumerates, and not by the order
      // of creation.
      std::sort(order.begin(), order.end(),
                [](const CSimAdapter* x, const CSimAdapter* y) { return x->DirName() < y->DirName(); });
      std::string line = "ok";
      for (const CSimAdapter* a : order) {
        line += " " + a->Instance() + (a->Plugged() ? ":plugged:" : ":unplugged:") + std::to_string(a->Requests());
      }
      return line;
    }
    case SimVerb::Help:
      // To standard error, where a person at the terminal sees it: standard output keeps its
      // one line per command for the programs that drive the simulator.
      WriteAll(STDERR_FILENO, std::string(CommandsHelpText()));
      return "ok";
    case SimVerb::Quit:
      m_quit = true;
      return "ok";
  }
  return "ok";
}

int CSimDriver::Run(int inFd, int outFd) {
  // Comes before any plugging, so a failure here can return without cleaning up.
  CUniqueFd signals = WatchStopSignals();
  if (signals.Get() < 0) {
    Complain(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }

  using Clock = long long;
  // The cast comes first because 3600000 ms times 1000 would overflow a 32-bit int.
  const Clock plugAt = MonotonicMicros() + static_cast<Clock>(m_options.nDelayMs) * 1000;
  bool plugPending = m_options.bPlug;
  // Without a delay the adapters are plugged before input is read, so even the first "list" sees
  // them.
  if (plugPending && m_options.nDelayMs == 0) {
    PlugAtStart();
    plugPending = false;
  }
  // A person at a terminal wants to know where to look; a test driving the pipes does not.
  if (isatty(inFd) == 1) Complain("adapters in " + m_classDir + " (--help for commands)");

  CLineSplitter lines;
  bool inputOpen = true;
  while (!m_quit) {
    // Rebuilt each round because commands open and close pipes. Slot 0 is the signals, slot 1 the
    // input, and served[i] belongs to slot i + 2. poll ignores a negative descriptor, so a closed
    // input keeps its slot.
    std::vector<pollfd> fds;
    fds.push_back({signals.Get(), POLLIN, 0});
    fds.push_back({inputOpen ? inFd : -1, POLLIN, 0});
    std::vector<CSimAdapter*> served;
    for (auto& a : m_adapters) {
      if (a->RequestFd() >= 0) {
        fds.push_back({a->RequestFd(), POLLIN, 0});
        served.push_back(a.get());
      }
    }
    int timeout = -1;
    // Rounds up to whole milliseconds: 1500 microseconds left give 2, and 200 give 1 instead of a
    // busy loop of zero waits. The floor of 0 matters because a negative timeout would wait
    // forever.
    if (plugPending) timeout = static_cast<int>(std::max<Clock>(0, (plugAt - MonotonicMicros() + 999) / 1000));
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      Complain(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;  // SIGINT or SIGTERM
    if (plugPending && MonotonicMicros() >= plugAt) {
      PlugAtStart();
      plugPending = false;
    }
    // Requests first: a command below may close the descriptors just polled.
    for (std::size_t i = 0; i < served.size(); ++i) {
      if (fds[i + 2].revents != 0) served[i]->Serve([&](const std::string& answer) { Trace(*served[i], answer); });
    }
    if (fds[1].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(inFd, buf, sizeof buf);
    // Nothing to read after all, so poll again; other errors are treated like end of input below.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool stop = false;
    // Each line that is neither blank nor a comment gets exactly one answer, so a driving program
    // can match them by counting. After "quit" the rest of the buffer is ignored: "quit\nlist\n"
    // yields a single "ok".
    const auto onLine = [&](std::string_view line) {
      if (stop) return;
      const std::vector<std::string> words = SplitWords(line);
      if (words.empty() || words[0][0] == '#') return;
      SimCommand cmd;
      std::string error;
      std::string answer;
      // Parser and Execute report failure alike, through error and an answer left empty, so one
      // branch handles both.
      if (ParseCommand(words, cmd, error)) answer = Execute(cmd, error);
      if (answer.empty()) {
        Complain(error);
        answer = "error";
      }
      WriteAll(outFd, answer + "\n");
      if (m_quit) stop = true;
    };
    const auto onOverlong = [&] {
      if (stop) return;
      Complain("line longer than " + std::to_string(CLineSplitter::kMaxLine) + " bytes: discarded");
      WriteAll(outFd, "error\n");
    };
    if (got <= 0) {
      inputOpen = false;
      lines.Finish(onLine, onOverlong);  // a last line without its line end still counts
      m_quit = true;
    } else {
      lines.Feed(std::string_view(buf, static_cast<std::size_t>(got)), onLine, onOverlong);
    }
    if (stop) break;
  }
  for (auto& a : m_adapters) a->Unplug();
  return 0;
}
