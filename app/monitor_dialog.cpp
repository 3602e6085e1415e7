#include "app/monitor_dialog.h"

#include "app/res/resource.h"
#include "platform/text.h"
#include "presentation/status_text.h"

CStatusText g_strStatus;
std::unique_ptr<CWinThread> g_pPollThread;
std::unique_ptr<CWinThread> g_pFileThread;

namespace {
constexpr unsigned kStopWaitMs = 500;
constexpr int kPaneEdges[6] = {35, 70, 105, 165, 225, 365};
}  // namespace

CNIMBREL_USB_RS485Dlg::CNIMBREL_USB_RS485Dlg(Services services)
    : m_UsbIF(services.device),
      m_hIcon(LoadIconW(&services.resources, IDI_APP)),
      m_host(services.host),
      m_device(services.device),
      m_clock(services.clock),
      m_tray(services.tray),
      m_resources(&services.resources),
      m_statusFile(services.statusFile) {}

CNIMBREL_USB_RS485Dlg::~CNIMBREL_USB_RS485Dlg() {
  // The members below must not go while a worker still uses them; a dialog that ends
  // normally has stopped its workers already, and this keeps a test that does not honest.
  if (!m_bStopped && (g_pPollThread || g_pFileThread)) StopThreads();
}

BOOL CNIMBREL_USB_RS485Dlg::OnInitDialog() {
  if (m_hIcon != nullptr) m_host.SetWindowIcon(m_hIcon);

  m_bNoDevice = TRUE;
  m_bReopen = TRUE;

  m_StatusBar.Create(m_host, IDC_STATUSBAR);
  m_StatusBar.SetParts(6, kPaneEdges);

  if (m_host.HasSystemMenu()) {
    const CString about = LoadStringText(m_resources, IDS_ABOUT);
    const CString exit = LoadStringText(m_resources, IDS_EXIT);
    if (!about.empty()) {
      m_host.AppendSystemMenuSeparator();
      m_host.AppendSystemMenuItem(IDM_ABOUT, about);
    }
    m_host.AppendSystemMenuSeparator();
    m_host.AppendSystemMenuItem(ID_EXIT, exit);
  }

  m_Buf.Init(m_host, IDC_READINGS);
  m_Buf.DrawValues(m_bNoDevice, &m_Report);

  g_strStatus.Set(StartupStatusText(m_Report));

  // Each global holds its thread before the thread runs: both start suspended. A worker that
  // cannot be created leaves its display as it is; there is nothing better to show.
  m_bPollRun.Set();
  m_UsbIF.SetGuid(NIMBREL_INTERFACE_CLASS);
  g_pPollThread = CWinThread::BeginSuspended(UsbPollThread, &m_PollView);
  if (g_pPollThread) g_pPollThread->Resume();

  m_bFileRun.Set();
  g_pFileThread = CWinThread::BeginSuspended(StatusFileThread, &m_FileView);
  if (g_pFileThread) g_pFileThread->Resume();
  return TRUE;
}

void CNIMBREL_USB_RS485Dlg::OnCancel() {
  Shutdown();
  m_host.EndDialog(IDOK);
}

void CNIMBREL_USB_RS485Dlg::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_TrayLock);
    m_pNotifyIcon.reset();
  }
  if (!m_bStopped) StopThreads();
}

void CNIMBREL_USB_RS485Dlg::OnOK() { OnCancel(); }

bool CNIMBREL_USB_RS485Dlg::StopWorker(CRunFlag& run, std::unique_ptr<CWinThread>& thread) {
  run.Clear();
  if (!thread) return true;
  // No thread can be ended from outside here; the run flag wakes every wait of the worker,
  // so the second wait only covers a worker that is slow to come back from a call.
  if (thread->Wait(kStopWaitMs)) return true;
  return thread->Wait(kStopWaitMs);
}

void CNIMBREL_USB_RS485Dlg::StopThreads() {
  m_bStopped = true;
  const bool pollEnded = StopWorker(m_bPollRun, g_pPollThread);
  const bool fileEnded = StopWorker(m_bFileRun, g_pFileThread);
  m_bAbandoned = !pollEnded || !fileEnded;
  // A worker that is still running owns its pipes; closing them under it could close a
  // descriptor number that something else has reused meanwhile.
  if (!pollEnded) return;
  if (m_hWritePipe != INVALID_HANDLE_VALUE) {
    m_UsbIF.ClosePipe(m_hWritePipe);
    m_hWritePipe = INVALID_HANDLE_VALUE;
  }
  if (m_hReadPipe != INVALID_HANDLE_VALUE) {
    m_UsbIF.ClosePipe(m_hReadPipe);
    m_hReadPipe = INVALID_HANDLE_VALUE;
  }
}

void CNIMBREL_USB_RS485Dlg::OnSysCommand(UINT id, LPARAM /*lParam*/) {
  if ((id & 0xFFF0) == IDM_ABOUT) {
    OnAbout();
  } else if ((id & 0xFFF0) == ID_EXIT) {
    OnCancel();
  } else if (id == SC_MINIMIZE) {
    MinimizeToTray();
  } else {
    m_host.DefaultSysCommand(id);
  }
}

void CNIMBREL_USB_RS485Dlg::OnCommand(UINT id) {
  switch (id) {
    case ID_TRAY_ABOUT:
      OnAbout();
      break;
    case ID_EXIT:
      OnExit();
      break;
    case IDOK:
      OnOK();
      break;
    case IDCANCEL:
      OnCancel();
      break;
    default:
      break;
  }
}

void CNIMBREL_USB_RS485Dlg::MinimizeToTray() {
  bool added = false;
  {
    const CString tip = g_strStatus.Get();
    std::lock_guard<std::mutex> lock(m_TrayLock);
    // An earlier object exists only when the tray refused its icon. It goes first: its
    // destructor asks the tray to remove the icon of this window and id, which would
    // otherwise take away the icon the new object has just added.
    m_pNotifyIcon.reset();
    m_pNotifyIcon = std::make_unique<CNotifyIcon>(CNotifyIcon::Context{m_tray, m_resources}, m_host.GetSafeHwnd(),
                                                  IDI_CONNECTED, WM_TRAYNOTIFY, nullptr, tip.c_str());
    added = m_pNotifyIcon->IsAdded() == TRUE;
  }
  if (added) {
    m_host.ShowWindow(SW_MINIMIZE);
    m_host.ShowWindow(SW_HIDE);
  } else if (m_host.IsIconic()) {
    // The window manager minimises before it tells us; without a tray icon the user must
    // not lose the window.
    m_host.ShowWindow(SW_RESTORE);
  }
}

void CNIMBREL_USB_RS485Dlg::OnBringBackFromTray() {
  m_host.ShowWindow(SW_SHOW);
  m_host.ShowWindow(SW_RESTORE);
  std::lock_guard<std::mutex> lock(m_TrayLock);
  m_pNotifyIcon.reset();
}

LRESULT CNIMBREL_USB_RS485Dlg::OnTrayNotify(WPARAM /*wParam*/, LPARAM lParam) {
  // The double-click as the callback message carries it; the trays here send the way back as
  // the intent itself (OnBringBackFromTray) and only the menu as a message.
  if (lParam == WM_LBUTTONDBLCLK) {
    OnBringBackFromTray();
    return 1;
  }
  if (lParam == WM_RBUTTONUP) {
    HMENU menu = LoadMenuW(m_resources, IDR_TRAYMENU);
    if (menu == nullptr) return 1;
    const CMenuItem* popup = GetSubMenu(menu, 0);
    if (popup == nullptr) {
      DestroyMenu(menu);
      return 1;
    }
    m_host.SetForegroundWindow();
    const POINT pt = m_host.GetCursorPos();
    m_host.TrackPopupMenu(*popup, TPM_LEFTALIGN, pt);
    DestroyMenu(menu);
    return 1;
  }
  return 0;
}

void CNIMBREL_USB_RS485Dlg::UpdateStatus() {
  // The tray icon only after m_FileLock is released: the window thread deletes the icon under
  // m_TrayLock and never waits for the file writer.
  const CTrayState tray = RunStatusUpdate(m_StatusView);
  SetTrayIcon(tray.image, tray.tip);
}

void CNIMBREL_USB_RS485Dlg::SetTrayIcon(TrayImage image, const char16_t* tip) {
  const UINT iconId = image == TrayImage::Connected ? IDI_CONNECTED : IDI_SEARCH;
  std::lock_guard<std::mutex> lock(m_TrayLock);
  if (m_pNotifyIcon) m_pNotifyIcon->SetIcon(m_resources, iconId, tip);
}

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(CString text, BYTE pane) { CenterPaneText(m_StatusBar, text, pane); }

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(const char16_t* text, int pane) {
  CenterPaneText(m_StatusBar, text != nullptr ? std::u16string_view(text) : std::u16string_view(), pane);
}

void CNIMBREL_USB_RS485Dlg::SetPaneNumber(std::int16_t value, int pane) { SetPaneNumberText(m_StatusBar, value, pane); }

CString CNIMBREL_USB_RS485Dlg::SerialText() const {
  // One load: the four bytes of one and the same report.
  const std::uint32_t serial = m_SerialSnapshot.load(std::memory_order_acquire);
  return FormatW(
      u"s/n - %d%s%d%s%d%s%d",
      {static_cast<long long>(serial & 0xFF), u".", static_cast<long long>((serial >> 8) & 0xFF), u".",
       static_cast<long long>((serial >> 16) & 0xFF), u" - ", static_cast<long long>((serial >> 24) & 0xFF)});
}

void CNIMBREL_USB_RS485Dlg::OnAbout() { m_host.ShowAboutBox(SerialText()); }

void CNIMBREL_USB_RS485Dlg::OnExit() { OnCancel(); }
