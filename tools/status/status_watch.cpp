#include "tools/status/status_watch.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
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
  bool ours = false;  // something happened to the file's name, or to its target's
  bool gone = false;  // the path's directory itself was removed or moved away
};

// Where a symbolic link at the path leads: the monitor rewrites the target, in the target's
// directory. A link to a file not there yet leads, one level, where it names.
std::optional<PathParts> LinkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    const std::string target(real);
    std::free(real);
    return SplitPath(target);
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  if (target.front() != '/') target = SplitPath(path).dir + "/" + target;
  return SplitPath(target);
}

// The names the watch looks out for: the path's own in its directory and, while the path is a
// symbolic link, its target's in the target's directory.
class CNameWatch {
 public:
  CNameWatch(int inotify, const std::string& path) : m_inotify(inotify), m_path(path), m_own(SplitPath(path)) {}

  bool Start(std::string& problem) {
    m_own_wd = ::inotify_add_watch(m_inotify, m_own.dir.c_str(), kDirEvents);
    if (m_own_wd < 0) {
      problem = "cannot watch " + m_own.dir + ": " + std::strerror(errno);
      return false;
    }
    Follow();
    return true;
  }

  // Watches the link's target's directory, or stops watching one the path no longer leads to.
  void Follow() {
    const std::optional<PathParts> target = LinkTarget(m_path);
    if (target && m_target && target->dir == m_target->dir) {
      m_target = target;
      return;
    }
    // A directory watched twice has one watch; the path's own is never given up.
    if (m_target_wd >= 0 && m_target_wd != m_own_wd) ::inotify_rm_watch(m_inotify, m_target_wd);
    m_target = target;
    m_target_wd = target ? ::inotify_add_watch(m_inotify, target->dir.c_str(), kDirEvents) : -1;
  }

  DirEvents Drain() {
    DirEvents seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        const bool own = event->wd == m_own_wd && name == m_own.name;
        const bool target = m_target && event->wd == m_target_wd && (name == m_target->name || name.empty());
        if (event->wd == m_own_wd && (event->mask & kDirGone) != 0) seen.gone = true;
        if (own) Follow();  // the link may lead elsewhere now, or be a link no longer
        if (own || target || (event->mask & IN_Q_OVERFLOW) != 0) seen.ours = true;
      }
    }
    return seen;
  }

  const std::string& Dir() const { return m_own.dir; }

 private:
  int m_inotify;
  std::string m_path;
  PathParts m_own;
  int m_own_wd = -1;
  std::optional<PathParts> m_target;
  int m_target_wd = -1;
};

}  // namespace

int WatchStatus(const std::string& path, double max_age, const std::function<bool(const StatusReading&)>& emit,
                std::string& problem) {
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
  CNameWatch names(inotify.Get(), path);
  if (!names.Start(problem)) return kExitSystem;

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
      const DirEvents seen = names.Drain();
      if (seen.gone) {
        emit(Unreadable(StatusState::kAbsent, "its directory " + names.Dir() + " was removed or moved"));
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
