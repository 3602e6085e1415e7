#include "app/qt/monitor_app.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/clock.h"
#include "platform/posix/posix_device_backend.h"
#include "platform/posix/posix_owned_file.h"
#include "platform/vocab/resources.h"

CNIMBREL_USB_RS485App theApp;

namespace {

MonitorShellFactory g_createShell = nullptr;

// The dialog while it runs, for a process that is ended from under it.
std::atomic<CNIMBREL_USB_RS485Dlg*> g_pRunningDlg{nullptr};

// Qt's X11 platform ends the process with exit() when the connection to the X server breaks
// (the server ended, the session logged out), and its Wayland platform does the same when the
// compositor goes. The dialog would never be shut down: its workers
// would go on polling the adapter and rewriting the status file with no window, and the
// static destructors would wait for them. This runs first: the one shutdown with its bounds,
// and the process ends here, before any destructor can wait on anything.
void ShutdownAtExit() {
  CNIMBREL_USB_RS485Dlg* dlg = g_pRunningDlg.exchange(nullptr);
  if (dlg == nullptr) return;
  dlg->Shutdown();
  _exit(1);
}

}  // namespace

void SetMonitorShellFactory(MonitorShellFactory factory) { g_createShell = factory; }

BOOL CNIMBREL_USB_RS485App::InitInstance() {
  if (g_createShell == nullptr) return FALSE;
  // A pipe whose reader has gone must fail the write, not end the monitor.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared in the order they are needed, so they go in reverse: the dialog first, while the
  // window, the tray and the device it uses still exist.
  std::unique_ptr<IMonitorShell> shell = g_createShell();
  if (shell == nullptr) return FALSE;  // another monitor runs in this session
  CPosixDeviceBackend device(DeviceNamespaceRoot());
  // The status file's one writer is decided in the user's runtime directory, which every
  // session of the user shares.
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  CPosixOwnedFile statusFile(runtimeDir != nullptr ? runtimeDir : "");
  CNIMBREL_USB_RS485Dlg dlg({.host = shell->Host(),
                             .device = device,
                             .clock = SystemClock(),
                             .tray = shell->Tray(),
                             .resources = ProgramResources(),
                             .statusFile = statusFile});
  // Registered after the toolkit is up, so it runs before the toolkit's own clean-up at exit.
  static const bool atExit = std::atexit(ShutdownAtExit) == 0;
  (void)atExit;
  g_pRunningDlg.store(&dlg);
  shell->RunModal(dlg);
  g_pRunningDlg.store(nullptr);
  if (dlg.WorkerAbandoned()) {
    // A worker that did not stop may still be using the dialog, the device or the window's
    // backends: nothing may be destroyed under it, so the process ends here.
    _exit(0);
  }
  return FALSE;
}
