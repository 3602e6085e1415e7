// The application object: it exists only to run the monitor dialog once.
#pragma once

#include <memory>

#include "platform/tray_service.h"
#include "platform/ui.h"
#include "platform/vocab/types.h"

class CNIMBREL_USB_RS485App {
 public:
  // Runs the monitor dialog to its end. Returns FALSE: there is nothing to run afterwards.
  BOOL InitInstance();
};

extern CNIMBREL_USB_RS485App theApp;

// The window system the dialog runs in: the toolkit's application, the tray and the dialog's
// window. Destroying it tears them down, so it must outlive the dialog.
class IMonitorShell {
 public:
  virtual ~IMonitorShell() = default;
  virtual IDialogHost& Host() = 0;
  virtual ITrayService& Tray() = 0;
  // Shows the window and returns when the dialog has ended; the window's events go to
  // `events`, whose OnInitDialog runs just before the window is first shown.
  virtual int RunModal(IDialogEvents& events) = 0;
};

// How InitInstance makes its window system. The program's entry point, the one part of the
// program built with the toolkit, gives it before calling InitInstance. It makes nothing
// (null) when another monitor already runs in the user's session, which was asked to bring its
// window forward instead.
using MonitorShellFactory = std::unique_ptr<IMonitorShell> (*)();
void SetMonitorShellFactory(MonitorShellFactory factory);
