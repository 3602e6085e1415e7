// The monitor dialog: owns the run-time state but for the globals beside it (g_strStatus and
// the two workers' threads), starts the two workers and stops them. Free of any window
// toolkit: its window is an IDialogHost.
//
// Each worker gets a view of the members it uses (CPollView, CStatusFileView), and the status
// update one of its own (CStatusView): what runs in device/, presentation/ and statusfile/
// knows nothing of the dialog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/poll_worker.h"
#include "device/records.h"
#include "device/usb_if.h"
#include "platform/clock.h"
#include "platform/device_backend.h"
#include "platform/run_flag.h"
#include "platform/status_bar_ctrl.h"
#include "platform/tray_service.h"
#include "platform/ui.h"
#include "platform/vocab/resources.h"
#include "platform/vocab/semaphore.h"
#include "platform/vocab/thread.h"
#include "presentation/buf.h"
#include "presentation/status_update.h"
#include "statusfile/status_file.h"
#include "tray/notify_icon.h"

extern CStatusText g_strStatus;
extern std::unique_ptr<CWinThread> g_pPollThread;
extern std::unique_ptr<CWinThread> g_pFileThread;

class CNIMBREL_USB_RS485Dlg : public IDialogEvents, public IStatusRenderer {
 public:
  // What the dialog runs on; chosen once, by the program or by a test.
  struct Services {
    IDialogHost& host;
    IDeviceBackend& device;
    IClock& clock;
    ITrayService& tray;
    const CResourceModule& resources;  // the icons, strings and menus the dialog loads
    IOwnedFile& statusFile;            // what the status file writer writes through
  };

  explicit CNIMBREL_USB_RS485Dlg(Services services);
  ~CNIMBREL_USB_RS485Dlg() override;
  CNIMBREL_USB_RS485Dlg(const CNIMBREL_USB_RS485Dlg&) = delete;
  CNIMBREL_USB_RS485Dlg& operator=(const CNIMBREL_USB_RS485Dlg&) = delete;

  // Window events.
  BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnOK() override;
  void OnSysCommand(UINT id, LPARAM lParam) override;
  void OnCommand(UINT id) override;
  LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam) override;
  void OnBringBackFromTray() override;

  // The one shutdown, whatever ends the monitor: the tray icon goes, the workers stop in
  // order within their bounds, the pipes still open are closed. OnCancel runs it and then
  // ends the dialog; a process ended from outside the window runs it alone.
  void Shutdown();
  void StopThreads();
  void MinimizeToTray();
  void OnAbout();
  void OnExit();

  // Status update, on the polling worker.
  void UpdateStatus() override;
  // Nothing calls these three: UpdateStatus (presentation/) calls CenterPaneText, SetPaneNumberText.
  void SetPaneTextCentered(CString text, BYTE pane);
  void SetPaneTextCentered(const char16_t* text, int pane);
  void SetPaneNumber(std::int16_t value, int pane);

  // The About box's text for the serial bytes of one report.
  CString SerialText() const;

  // True when StopThreads saw a worker that did not end within its bounds. That worker may
  // still be using this object, so the program must then end without destroying it.
  bool WorkerAbandoned() const { return m_bAbandoned; }

  IClock& Clock() { return m_clock; }
  IDeviceBackend& Device() { return m_device; }
  IDialogHost& Host() { return m_host; }

  // Members, in declaration order.
  std::unique_ptr<CNotifyIcon> m_pNotifyIcon;
  CUsbIF m_UsbIF;
  SensorReport m_Report;
  SensorRequest m_Request;
  HANDLE m_hReadPipe = INVALID_HANDLE_VALUE;
  HANDLE m_hWritePipe = INVALID_HANDLE_VALUE;
  CRunFlag m_bPollRun;
  CRunFlag m_bFileRun;
  BOOL m_bNoDevice = FALSE;
  BOOL m_bReopen = FALSE;
  CBUF m_Buf;
  CStatusBarCtrl m_StatusBar;
  CString m_strFileText;
  CSemaphore m_FileLock;
  HICON m_hIcon = nullptr;

  // Serial bytes of the report last decoded, published whole by the worker for the About box.
  std::atomic<std::uint32_t> m_SerialSnapshot{0};
  // Held around every use of m_pNotifyIcon: its creation and deletion on the UI thread and
  // the worker's SetIcon, so the object is never used after it is deleted or by two threads.
  std::mutex m_TrayLock;

 private:
  // The status update's tray icon: m_pNotifyIcon, under m_TrayLock.
  void SetTrayIcon(TrayImage image, const char16_t* tip);

  bool StopWorker(CRunFlag& run, std::unique_ptr<CWinThread>& thread);

  IDialogHost& m_host;
  IDeviceBackend& m_device;
  IClock& m_clock;
  ITrayService& m_tray;
  HINSTANCE m_resources;
  IOwnedFile& m_statusFile;
  bool m_bAbandoned = false;
  bool m_bStopped = false;

 public:
  // What each worker and the status update see of the members above; last, so that all they
  // refer to exists before them.
  CPollView m_PollView{.renderer = *this,
                       .device = m_device,
                       .clock = m_clock,
                       .m_UsbIF = m_UsbIF,
                       .m_Report = m_Report,
                       .m_Request = m_Request,
                       .m_hReadPipe = m_hReadPipe,
                       .m_hWritePipe = m_hWritePipe,
                       .m_bPollRun = m_bPollRun,
                       .m_bNoDevice = m_bNoDevice,
                       .m_bReopen = m_bReopen,
                       .m_SerialSnapshot = m_SerialSnapshot};
  CStatusView m_StatusView{.m_bNoDevice = m_bNoDevice,
                           .m_bReopen = m_bReopen,
                           .m_Report = m_Report,
                           .m_Buf = m_Buf,
                           .m_StatusBar = m_StatusBar,
                           .strStatus = g_strStatus,
                           .m_FileLock = m_FileLock,
                           .m_strFileText = m_strFileText};
  CStatusFileView m_FileView{.m_bFileRun = m_bFileRun,
                             .m_FileLock = m_FileLock,
                             .m_strFileText = m_strFileText,
                             .clock = m_clock,
                             .file = m_statusFile};
};
