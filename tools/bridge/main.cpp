// nimbrel-usb-bridge: publishes attached Nimbrel adapters for the monitor (see --help).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bridge/bridge.h"
#include "tools/bridge/usb_libusb.h"
#include "tools/common/driver_namespace.h"

namespace {

// The line is assembled first so that it goes out in a single write. The bridge gets this function
// as its message callback.
void Say(const std::string& message) {
  const std::string line = "nimbrel-usb-bridge: " + message + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failed set-up step, and 0 help shown or the bridge's
// loop ended.
int main(int argc, char** argv) {
  BridgeOptions options;
  std::string error;
  if (!ParseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    Say(error);
    return 2;
  }
  if (options.bHelp) {
    const std::string_view text = BridgeHelpText();
    (void)!write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  CUniqueFd signals = WatchStopSignals();
  if (signals.Get() < 0) {
    Say(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }
  std::string classDir;
  if (!SetupClassDir(options.root, classDir, error)) {
    Say(error);
    return 1;
  }
  // Declared before the bridge, which keeps a reference to it: destruction runs in reverse, so the
  // bridge lets go of its links while the bus still exists.
  CLibusbBus bus(options.wVendor, options.wProduct);
  if (!bus.Init(error)) {
    Say(error);
    return 1;
  }
  const char* scanning = bus.ScansAfresh()
                             ? " (udevd is not running, so no hot-plug events: scanning the bus once a second)"
                         : bus.HasHotplug() ? ""
                                            : " (no hot-plug events: scanning the bus once a second)";
  Say("publishing adapters in " + classDir + scanning);
  CUsbBridge bridge(bus, classDir, options.nTimeoutMs, Say);
  // Blocks until the stop descriptor is readable; by the time it returns, every adapter has been
  // unpublished.
  bridge.Run(signals.Get());
  return 0;
}
