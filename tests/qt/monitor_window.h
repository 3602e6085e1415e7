// The monitor's window as the program makes it, for the Qt tests: the dialog host with the real
// status bar and readings panel, and the readings' drawing (CBUF) on that panel.
#pragma once

#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_panel_surface.h"
#include "platform/qt/qt_status_bar.h"
#include "presentation/buf.h"

struct CTestMonitorWindow {
  // Lays the readings panel into the window as the dialog does; the panel made, or null.
  CQtPanelSurface* MakePanel() {
    buf.Init(host, IDC_READINGS);
    panel = dynamic_cast<CQtPanelSurface*>(lastMade);
    return panel;
  }

  IPanelSurface* lastMade = nullptr;  // by the host's factory
  CQtDialogHost host{QtDialogIds{IDC_READINGS, WM_TRAYNOTIFY}, ProgramIconFolder(),
                     QtControlFactories{MakeQtStatusBar, [this](QWidget* parent, UINT id, int w, int h) {
                                          auto control = MakeQtPanelSurface(parent, id, w, h);
                                          lastMade = control.backend;
                                          return control;
                                        }}};
  CBUF buf;
  CQtPanelSurface* panel = nullptr;
};
