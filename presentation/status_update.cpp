// The status update: every polling cycle turns the link state and the last report into the
// panel, the six panes, the status text, the status-file text and the tray icon.
#include <mutex>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/text.h"
#include "presentation/status_text.h"

namespace {

CString StatusText(const SensorReport& report, const char16_t* unit) {
  return FormatW(u"%d%s%d%s%d%s", {static_cast<long long>(report.nTemperature), u"oC  ",
                                   static_cast<long long>(report.nHumidity), u"%  ",
                                   static_cast<long long>(report.wPressure), unit});
}

}  // namespace

CString StartupStatusText(const SensorReport& report) { return StatusText(report, kStartupPressureUnit); }

CString ReadingsStatusText(const SensorReport& report) { return StatusText(report, kPressureUnit); }

void CNIMBREL_USB_RS485Dlg::UpdateStatus() {
  // The link flags hold 0 or 1 and are compared with 1 exactly.
  UINT trayIcon = IDI_SEARCH;
  CString status;
  CString fileText;
  if (m_bNoDevice == TRUE) {
    // Nothing of the report shows while the link is down, whatever it holds.
    m_Buf.DrawValues(1, &m_Report);
    SetPaneTextCentered(u"----", 0);
    SetPaneTextCentered(u"----", 1);
    SetPaneTextCentered(u"----", 2);
    SetPaneTextCentered(u"------", 3);
    SetPaneTextCentered(u"------", 4);
    status.assign(kSearchText);
    g_strStatus.Set(status);
    SetPaneTextCentered(status, 5);
    fileText.assign(kSearchText);
  } else if (m_Report.wRs485Error != 0) {
    m_Buf.DrawValues(1, &m_Report);
    SetPaneTextCentered(u"----", 0);
    SetPaneTextCentered(u"----", 1);
    SetPaneTextCentered(u"----", 2);
    SetPaneNumber(m_Report.nPane3, 3);
    SetPaneNumber(m_Report.nPane4, 4);
    status.assign(kRs485ErrorText);
    g_strStatus.Set(status);
    SetPaneTextCentered(status, 5);
    fileText.assign(kRs485ErrorText);
  } else {
    m_Buf.DrawValues(0, &m_Report);
    SetPaneNumber(m_Report.nPane0, 0);
    SetPaneNumber(m_Report.nPane1, 1);
    SetPaneNumber(m_Report.nPane2, 2);
    SetPaneNumber(m_Report.nPane3, 3);
    SetPaneNumber(m_Report.nPane4, 4);
    // Pane 5 names the state; the readings go to the tooltip and the file only.
    SetPaneTextCentered(kConnectedText, 5);
    status = ReadingsStatusText(m_Report);
    g_strStatus.Set(status);
    fileText.assign(kFileOkPrefix);
    fileText.append(status);
    trayIcon = IDI_CONNECTED;
  }

  {
    // The file writer holds this lock while it writes; keep it to one move of the text.
    CSingleLock lock(m_FileLock);
    m_strFileText.swap(fileText);
  }

  // Taken only after m_FileLock is released: the tray object may not go away meanwhile, and
  // the UI thread, which deletes it under this lock, never waits for the file writer.
  std::lock_guard<std::mutex> trayLock(m_TrayLock);
  if (m_pNotifyIcon) m_pNotifyIcon->SetIcon(GetModuleHandleW(nullptr), trayIcon, status.c_str());
}

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(CString text, BYTE pane) {
  const int paneIndex = pane;
  RECT rect;
  // Without the pane's width there is nothing to centre in: the text goes in as it is.
  if (m_StatusBar.GetRect(paneIndex, &rect) == TRUE) {
    const int paneWidth = rect.right - rect.left;
    int width = m_StatusBar.GetTextExtent(text);
    if (width < paneWidth) {
      // Spaces go alternately in front and behind, so the first text that reaches the pane's
      // width has as many spaces in front as behind, or one more in front.
      text.reserve(text.size() + 16);
      bool front = true;
      while (width < paneWidth) {
        if (front) {
          text.insert(text.begin(), u' ');
        } else {
          text.push_back(u' ');
        }
        front = !front;
        const int wider = m_StatusBar.GetTextExtent(text);
        // A font whose space has no width would never reach the pane: stop rather than spin.
        if (wider <= width) break;
        width = wider;
      }
    }
  }
  m_StatusBar.SetText(text, paneIndex, 0);
}

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(const char16_t* text, int pane) {
  SetPaneTextCentered(CString(text != nullptr ? text : u""), static_cast<BYTE>(pane));
}

void CNIMBREL_USB_RS485Dlg::SetPaneNumber(std::int16_t value, int pane) {
  CString text;
  AppendDecimal(text, value);
  SetPaneTextCentered(std::move(text), static_cast<BYTE>(pane));
}
