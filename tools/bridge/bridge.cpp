/*
 * Relays 64-byte requests between FIFOs and USB adapters in one poll loop, and parses the options
 * that configure it. Run scans once and then repeats RunOnce, which waits on the stop descriptor,
 * the adapters' request pipes and the bus's event descriptors together. A readable pipe leads
 * through Serve and Exchange to Move, whose outcome decides whether the adapter stays. A due scan
 * or hot-plug news leads to Rescan, which calls Publish and Drop. Both paths change m_adapters, so
 * a reference to an Adapter must not be kept across a Drop.
 */
#include "tools/bridge/bridge.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Without hot-plug news (no udev, say) this is how soon an adapter appears; with it, the scan
// only catches what the news missed.
constexpr long long kScanPeriodMs = 1000;

// Monotonic, so setting the system clock neither delays nor hurries a scan. 12 s and 345678901 ns
// give 12345.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr std::string_view kHelp = R"(NAME
    nimbrel-usb-bridge - publish attached Nimbrel USB adapters for the monitor

SYNOPSIS
    nimbrel-usb-bridge [--root DIR] [--vid HEX] [--pid HEX] [--timeout MS]

DESCRIPTION
    Watches the USB bus for Nimbrel adapters (vendor 0x1209, product 0x7a3e),
    claims interface 0 of each and publishes it in the adapter driver's
    namespace as a directory with two FIFOs, PIPE00 and PIPE01, where
    nimbrel-monitor finds it. Every 64-byte request the monitor writes to
    PIPE01 goes to the adapter as a bulk transfer out on endpoint 0x01; the
    64-byte bulk transfer in on endpoint 0x81 that answers it is written to
    PIPE00 in one write.

    Adapters are published as usb#vid_1209&pid_7a3e#<instance>, the instance
    being the adapter's serial-number string or, without one, its bus and
    port path (3_1_4 for bus 3, port 1.4); bytes other than letters, digits
    and _ become _. An adapter that is unplugged, or whose transfer fails, is
    unpublished at once; it is published again when it is back. A transfer
    that times out is not answered. A halted endpoint is cleared and the
    exchange made once more; the adapter stays published. Hot-plug
    events are used where the system delivers them (udevd running); the
    bus is also scanned once a second, which is all there is without udevd.

    Namespace root: $XDG_RUNTIME_DIR/nimbrel when XDG_RUNTIME_DIR is an
    absolute path, otherwise /tmp/nimbrel-<uid>. The root, interfaces/ and
    the class directory must be directories of this user (not symbolic
    links) with no access for group or others; the bridge refuses to start
    otherwise, naming the directory and what is wrong (exit status 1). A
    device directory left by a driver that was killed (nobody reads its
    PIPE01) is removed at start and when its name is published again.

    On SIGINT or SIGTERM the bridge unpublishes every adapter and exits 0.

OPTIONS
    --root DIR      use DIR as the namespace root
    --vid HEX       vendor id of the adapters to serve (default 1209)
    --pid HEX       product id of the adapters to serve (default 7a3e)
                    Adapters with other ids are still published under the
                    hardware-id text vid_1209&pid_7a3e, which the monitor
                    looks for.
    --timeout MS    time-out of each bulk transfer (default 1000)
    -h, --help      show this text

PERMISSIONS
    Opening a USB device needs write access to its file in /dev/bus/usb.
    The udev rule 70-nimbrel.rules (the package installs it to
    /usr/lib/udev/rules.d; by hand, copy it to /etc/udev/rules.d) grants
    it to the user at the seat; after installing it, replug the adapter.
)";

// from_chars must consume the whole text, so "12x" fails, as do a minus sign, a blank and a value
// too large for unsigned long. Only base 16 drops a prefix: "0x1209" is read as "1209", and a bare
// "0x" is refused as empty.
bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long& out) {
  std::string_view s = text;
  if (base == 16 && (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)) s.remove_prefix(2);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

}  // namespace

std::string_view BridgeHelpText() { return kHelp; }

// Starts from the defaults, and a repeated option overrides the earlier one. Words after -h are
// still checked, so a bad one fails the parse even when help was asked for.
bool ParseBridgeOptions(const std::vector<std::string>& args, BridgeOptions& o, std::string& error) {
  o = BridgeOptions{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string opt = args[i];
    std::string value;
    bool hasValue = false;
    // Only words starting with -- are split, at the first '=': "--vid=0x1209" becomes "--vid" and
    // "0x1209", while "-h=1" stays whole and is refused as unknown.
    if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt.resize(eq);
      hasValue = true;
    }
    if (opt == "-h" || opt == "--help") {
      if (hasValue) {
        error = "option \"" + opt + "\" takes no value";
        return false;
      }
      o.bHelp = true;
      continue;
    }
    if (opt != "--root" && opt != "--vid" && opt != "--pid" && opt != "--timeout") {
      error = "unknown option \"" + opt + "\" (--help lists them)";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error = "option \"" + opt + "\" needs a value";
        return false;
      }
      value = args[++i];
    }
    unsigned long n = 0;
    if (opt == "--root") {
      // An empty root already means the user's default in BridgeOptions, so an explicitly empty
      // one is refused.
      if (value.empty()) {
        error = "option \"--root\" needs a directory";
        return false;
      }
      o.root = value;
    } else if (opt == "--timeout") {
      if (!ParseNumber(value, 10, 600000, n) || n == 0) {
        error = "bad time-out \"" + value + "\": milliseconds, 1 to 600000";
        return false;
      }
      o.nTimeoutMs = static_cast<unsigned>(n);
    } else {
      if (!ParseNumber(value, 16, 0xffff, n)) {
        error = "bad id \"" + value + "\" for " + opt + ": 1 to 4 hexadecimal digits";
        return false;
      }
      (opt == "--vid" ? o.wVendor : o.wProduct) = static_cast<std::uint16_t>(n);
    }
  }
  return true;
}

CUsbBridge::CUsbBridge(IUsbBus& bus, std::string classDir, unsigned timeoutMs, Say say)
    : m_bus(bus), m_classDir(std::move(classDir)), m_timeoutMs(timeoutMs), m_say(std::move(say)) {}

std::vector<std::string> CUsbBridge::Published() const {
  std::vector<std::string> paths;
  for (const auto& [key, a] : m_adapters) paths.push_back(a->node.Path());
  return paths;
}

// Every node leaves the namespace before clear() releases the first link. Both Run and the
// destructor call this; the second call finds an empty map.
void CUsbBridge::UnplugAll() {
  for (auto& [key, a] : m_adapters) a->node.Unplug();
  m_adapters.clear();
}

// An unknown key is ignored. The erase destroys the Adapter, so a caller's reference to it is dead
// afterwards.
void CUsbBridge::Drop(const std::string& key, const std::string& why) {
  auto it = m_adapters.find(key);
  if (it == m_adapters.end()) return;
  // Out of the namespace before the device is let go: a monitor must not reach a released link.
  it->second->node.Unplug();
  m_say(it->second->candidate.location + ": " + why + "; unpublished");
  m_adapters.erase(it);
}

void CUsbBridge::Rescan() {
  m_nextScanMs = NowMs() + kScanPeriodMs;
  std::vector<UsbCandidate> found;
  std::string error;
  if (!m_bus.List(found, error)) {
    m_say("cannot list USB devices: " + error);
    return;  // keep what is published: its transfers tell whether it is still there
  }
  std::set<std::string> present;
  for (const auto& c : found) present.insert(c.key);
  // Drop erases from m_adapters, so the keys are gathered first instead of dropping inside the
  // loop over the map.
  std::vector<std::string> gone;
  for (const auto& [key, a] : m_adapters) {
    if (present.count(key) == 0) gone.push_back(key);
  }
  // Departures come before arrivals because they free names: an adapter that returns under another
  // key can take its serial-number name again in the same scan.
  for (const auto& key : gone) Drop(key, "unplugged");
  // A refusal is forgotten once its device leaves the bus, so after a replug the reason is told
  // again.
  for (auto it = m_refused.begin(); it != m_refused.end();) {
    it = present.count(it->first) != 0 ? std::next(it) : m_refused.erase(it);
  }
  for (const auto& c : found) {
    if (m_adapters.count(c.key) == 0) Publish(c);
  }
}

// The Adapter enters m_adapters only after its link is open and its node is plugged, so an entry
// starts out with both. If no name can be plugged, returning destroys `a` and its link, and the
// next scan tries again because the key is still absent from the map.
void CUsbBridge::Publish(const UsbCandidate& candidate) {
  UsbStatus status = UsbStatus::Failed;
  std::string error;
  auto link = m_bus.Open(candidate, status, error);
  if (!link) {
    // Tried again at every scan; told once, not once a second.
    auto [it, first] = m_refused.emplace(candidate.key, status);
    // emplace leaves an existing entry alone, so `first` is false on a repeat: Access after Access
    // is silent, Busy after Access is told.
    if (!first && it->second == status) return;
    it->second = status;
    std::string advice;
    if (status == UsbStatus::Access) {
      advice =
          " - no permission to open the USB device. Install the udev rule 70-nimbrel.rules "
          "(the package puts it in /usr/lib/udev/rules.d; by hand, copy it to /etc/udev/rules.d), run "
          "`udevadm control --reload-rules && udevadm trigger` as root, then unplug and replug the adapter";
    } else if (status == UsbStatus::Busy) {
      advice =
          " - interface 0 is held by another program (another nimbrel-usb-bridge, or a kernel "
          "driver bound to it); stop it and the adapter is published within a second";
    }
    m_say(candidate.location + ": cannot open: " + error + advice);
    return;
  }
  m_refused.erase(candidate.key);
  auto a = std::make_unique<Adapter>();
  a->candidate = candidate;
  a->link = std::move(link);
  // The serial number names the adapter wherever it is plugged in; two adapters with the same
  // serial, or one without, fall back to the port.
  std::vector<std::string> names;
  const std::string serial = a->link->Serial();
  if (!serial.empty()) names.push_back(DeviceName(serial));
  names.push_back(DeviceName(candidate.location));
  for (const auto& name : names) {
    if (a->node.Plug(m_classDir, name, error)) {
      m_say(candidate.location + ": published as " + a->node.Path());
      m_adapters.emplace(candidate.key, std::move(a));
      return;
    }
  }
  m_say(candidate.location + ": cannot publish: " + error);
}

// Sorts a transfer's status into an Outcome and, for Lost, leaves in `error` the text that Drop
// will report. A Failed status is called unplugged only when the link says the device is gone;
// otherwise it is still Lost, but keeps the transfer's own message.
CUsbBridge::Outcome CUsbBridge::Move(Adapter& a, std::uint8_t endpoint, std::uint8_t* data, int length, int& moved,
                                     std::string& error) {
  const UsbStatus st = a.link->Transfer(endpoint, data, length, m_timeoutMs, moved, error);
  if (st == UsbStatus::Ok) return Outcome::Moved;
  if (st == UsbStatus::Timeout) return Outcome::Unanswered;
  if (st == UsbStatus::NoDevice || (st == UsbStatus::Failed && a.link->Gone())) {
    error = "unplugged";
    return Outcome::Lost;
  }
  if (st == UsbStatus::Stall) {
    // A halted endpoint stays halted until the host clears it; the adapter itself is fine.
    std::string why;
    if (a.link->ClearHalt(endpoint, why) == UsbStatus::Ok) {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", endpoint);
      m_say(a.candidate.location + ": endpoint " + text + " was halted; cleared the halt");
      return Outcome::Cleared;
    }
    error = "transfer failed: " + error + "; clearing the halt failed: " + why;
    return Outcome::Lost;
  }
  error = "transfer failed: " + error;
  return Outcome::Lost;
}

// Example: a stall on the way in at attempt 0 is cleared and the request is sent again. If attempt
// 1 stalls too, Move clears that halt as well, and `o != Outcome::Lost` returns true without a
// report, so there is no third attempt.
bool CUsbBridge::Exchange(Adapter& a, BridgeRecord& request, std::string& error) {
  // After a halt is cleared the exchange is made once more from its request (asking for a
  // report twice is harmless): the monitor gets its report in this turn. A second halt leaves
  // the request unanswered, as a time-out does, and the next request tries again.
  for (int attempt = 0;; ++attempt) {
    int moved = 0;
    Outcome o = Move(a, kEndpointOut, request.data(), static_cast<int>(request.size()), moved, error);
    if (o == Outcome::Cleared && attempt == 0) continue;
    if (o != Outcome::Moved) return o != Outcome::Lost;
    if (moved != static_cast<int>(request.size())) return true;
    BridgeRecord report{};
    o = Move(a, kEndpointIn, report.data(), static_cast<int>(report.size()), moved, error);
    if (o == Outcome::Cleared && attempt == 0) continue;
    if (o != Outcome::Moved) return o != Outcome::Lost;
    // A short report goes on as it came: telling it from a full one is the monitor's job.
    if (moved > 0) a.node.WriteReport(report.data(), static_cast<std::size_t>(moved));
    return true;
  }
}

// On failure the rest of the batch is discarded with the adapter. `a` must not be touched once
// this has returned false.
bool CUsbBridge::Serve(Adapter& a) {
  std::vector<BridgeRecord> requests;
  a.node.TakeRequests(requests);
  for (auto& request : requests) {
    std::string error;
    if (!Exchange(a, request, error)) {
      const std::string key = a.candidate.key;  // `a` goes with the drop
      Drop(key, error);
      m_nextScanMs = std::min(m_nextScanMs, NowMs() + kScanPeriodMs);
      return false;
    }
  }
  return true;
}

// Slot 0 of `fds` is the stop descriptor, then comes one slot per adapter in the order of `keys`,
// so keys[0] belongs to fds[1]; the bus's descriptors follow from `firstEvent` on. poll ignores a
// negative descriptor, which is how a `stopFd` of -1 means none. A poll error other than an
// interruption also returns false and thereby ends Run.
bool CUsbBridge::RunOnce(int timeoutMs, int stopFd) {
  std::vector<pollfd> fds;
  fds.push_back({stopFd, POLLIN, 0});
  std::vector<std::string> keys;
  for (const auto& [key, a] : m_adapters) {
    fds.push_back({a->node.RequestFd(), POLLIN, 0});
    keys.push_back(key);
  }
  const std::size_t firstEvent = fds.size();
  for (const pollfd& p : m_bus.EventFds()) fds.push_back(p);
  // An overdue scan gives a negative difference; it is raised to 0 because poll would take a
  // negative wait as forever.
  const long long untilScan = std::max(0LL, m_nextScanMs - NowMs());
  // The scan caps the wait: with 700 ms to go, 200 stays 200, while 5000 and -1 both become 700.
  const int wait = static_cast<int>(std::min<long long>(timeoutMs < 0 ? untilScan : timeoutMs, untilScan));
  const int n = poll(fds.data(), fds.size(), wait);
  if (n < 0 && errno != EINTR) {
    m_say(std::string("poll: ") + std::strerror(errno));
    return false;
  }
  if (n > 0 && fds[0].revents != 0) return false;
  bool rescan = NowMs() >= m_nextScanMs;
  bool events = false;
  for (std::size_t i = firstEvent; i < fds.size(); ++i) events = events || fds[i].revents != 0;
  // The hot-plug callback only takes note; opening and claiming happen here, in the loop.
  if (events && m_bus.TakeHotplug()) rescan = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (fds[i + 1].revents == 0) continue;
    // Looked up afresh by key, because a Drop during this turn would leave a stored pointer
    // dangling.
    auto it = m_adapters.find(keys[i]);
    if (it != m_adapters.end()) Serve(*it->second);
  }
  if (rescan) Rescan();
  return true;
}

// The first scan publishes what is already attached before any waiting. RunOnce(-1) waits no
// longer than until the next scan is due, so adapters are noticed even when no descriptor fires.
void CUsbBridge::Run(int stopFd) {
  Rescan();
  while (RunOnce(-1, stopFd)) {
  }
  UnplugAll();
}
