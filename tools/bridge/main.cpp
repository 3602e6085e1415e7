// nimbrel-usb-bridge: publishes attached Nimbrel adapters for the monitor (see --help).
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device_backend.h"
#include "platform/posix/posix_device_backend.h"
#include "tools/bridge/bridge.h"
#include "tools/bridge/usb_libusb.h"

namespace {

// {3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}
constexpr GUID kAdapterClass = {0x3c8f1d2e, 0x5a47, 0x4b9c, {0x9e, 0x61, 0x0d, 0x2f, 0x7b, 0x84, 0xa5, 0xc3}};

void Say(const std::string& message) {
  const std::string line = "nimbrel-usb-bridge: " + message + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

bool SetupClassDir(const BridgeOptions& options, std::string& classDir, std::string& error) {
  const bool chosenRoot = !options.root.empty();
  const std::string root = chosenRoot ? options.root : DeviceNamespaceRoot();
  if (!MakeNamespaceDirs(root, error)) return false;
  if (!chosenRoot) {
    // /tmp/nimbrel-<uid> is a name anyone can take first; adapters go only into our own.
    struct stat st {};
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      error = root + " is not a directory of this user";
      return false;
    }
  }
  classDir = root + "/interfaces/" + GuidToString(kAdapterClass);
  return MakeNamespaceDirs(classDir, error);
}

}  // namespace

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
  // A monitor that goes away must not take the bridge with it.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  CSimFd signals(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.Get() < 0) {
    Say(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }
  std::string classDir;
  if (!SetupClassDir(options, classDir, error)) {
    Say(error);
    return 1;
  }
  CLibusbBus bus(options.wVendor, options.wProduct);
  if (!bus.Init(error)) {
    Say(error);
    return 1;
  }
  Say("publishing adapters in " + classDir + (bus.HasHotplug() ? "" : " (no hot-plug events: scanning once a second)"));
  CUsbBridge bridge(bus, classDir, options.nTimeoutMs, Say);
  bridge.Run(signals.Get());
  return 0;
}
