#include "app/monitor_app.h"

#include <unistd.h>

#include <csignal>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/clock.h"
#include "platform/posix/posix_device_backend.h"
#include "platform/vocab/resources.h"

CNIMBREL_USB_RS485App theApp;

BOOL CNIMBREL_USB_RS485App::InitInstance() {
  // A pipe whose reader has gone must fail the write, not end the monitor.
  std::signal(SIGPIPE, SIG_IGN);
  SetProgramModule(&ProgramResources());

  // Declared in the order they are needed, so they go in reverse: the dialog first, while the
  // window, the tray and the device it uses still exist.
  std::unique_ptr<IMonitorShell> shell = CreateMonitorShell();
  CPosixDeviceBackend device(DeviceNamespaceRoot());
  CNIMBREL_USB_RS485Dlg dlg({shell->Host(), device, SystemClock()});
  shell->RunModal(dlg);
  if (dlg.WorkerAbandoned()) {
    // A worker that did not stop may still be using the dialog, the device or the window's
    // backends: nothing may be destroyed under it, so the process ends here.
    _exit(0);
  }
  return FALSE;
}
