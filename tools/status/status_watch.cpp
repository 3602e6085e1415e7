#include "tools/status/status_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/posix/unique_fd.h"
#include "tools/status/status_source.h"

namespace {

constexpr std::uint32_t kDirEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kDirGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// Arms `timer` for `at` on the wall clock (the clock of modification times), or disarms it.
void Arm(int timer, std::optional<double> at) {
  itimerspec when{};
  if (at) {
    const double whole = std::floor(*at);
    when.it_value.tv_sec = static_cast<time_t>(whole);
    when.it_value.tv_nsec = static_cast<long>((*at - whole) * 1e9);
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// The moment a reading turns stale unless the file is rewritten first; none for a state that
// no waiting changes.
std::optional<double> StaleAt(const StatusReading& reading, double max_age) {
  if (!reading.mtime_seconds || reading.state == StatusState::kStale) return std::nullopt;
  return *reading.mtime_seconds + max_age + 0.001;
}

struct DirEvents {
  bool ours = false;  // something happened to the file's name
  bool gone = false;  // the directory itself was removed or moved away
};

DirEvents Drain(int inotify, const std::string& name) {
  DirEvents seen;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & kDirGone) != 0) seen.gone = true;
      if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name == event->name)) seen.ours = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

}  // namespace

int WatchStatus(const std::string& path, double max_age, const std::function<bool(const StatusReading&)>& emit,
                std::string& problem) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  CUniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  CUniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  CUniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (signals.Get() < 0 || inotify.Get() < 0 || timer.Get() < 0) {
    problem = std::string("cannot set up the watch: ") + std::strerror(errno);
    return kExitSystem;
  }
  if (::inotify_add_watch(inotify.Get(), dir.c_str(), kDirEvents) < 0) {
    problem = "cannot watch " + dir + ": " + std::strerror(errno);
    return kExitSystem;
  }

  std::optional<StatusReading> last;
  for (bool look = true;;) {
    if (look) {
      const StatusReading reading = ReadStatus(path, max_age);
      if (!last || !reading.SameAs(*last)) {
        if (!emit(reading)) return kExitSystem;
        last = reading;
      }
      Arm(timer.Get(), StaleAt(reading, max_age));
    }
    pollfd fds[3] = {{signals.Get(), POLLIN, 0}, {inotify.Get(), POLLIN, 0}, {timer.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        look = false;
        continue;
      }
      problem = std::string("poll: ") + std::strerror(errno);
      return kExitSystem;
    }
    if (fds[0].revents != 0) return 0;
    look = false;
    if (fds[1].revents != 0) {
      const DirEvents seen = Drain(inotify.Get(), name);
      if (seen.gone) {
        emit(Unreadable(StatusState::kAbsent, "its directory " + dir + " was removed or moved"));
        return kExitNoMonitor;
      }
      look = seen.ours;
    }
    if (fds[2].revents != 0) {
      std::uint64_t expirations = 0;
      look = ::read(timer.Get(), &expirations, sizeof expirations) > 0 || look;
    }
  }
}
