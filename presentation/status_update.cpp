// The status update: every polling cycle turns the link state and the last report into the
// panel, the six panes, the status text, the status-file text and the tray icon.
#include <mutex>

#include "app/monitor_dialog.h"
#include "app/res/resource.h"
#include "platform/text.h"
#include "presentation/status_text.h"

namespace {

// The status update runs every second on the polling worker for as long as the monitor runs:
// its texts are built in buffers kept by that thread, so that a steady display allocates
// nothing once they have grown to their texts' length.
struct CStatusBuffers {
  CString status;
  CString file;
  CString number;
  CString pane;
};

CStatusBuffers& Buffers() {
  thread_local CStatusBuffers buffers;
  return buffers;
}

// "%d%s%d%s%d%s": temperature, "oC  ", humidity, "%  ", pressure, unit.
void AppendStatusText(CString& out, const SensorReport& report, const char16_t* unit) {
  AppendDecimal(out, report.nTemperature);
  out.append(u"oC  ");
  AppendDecimal(out, report.nHumidity);
  out.append(u"%  ");
  AppendDecimal(out, report.wPressure);
  out.append(unit);
}

void CenterPaneText(CStatusBarCtrl& bar, std::u16string_view source, int pane) {
  CString& text = Buffers().pane;
  text.assign(source);
  RECT rect;
  // Without the pane's width there is nothing to centre in: the text goes in as it is.
  if (bar.GetRect(pane, &rect) == TRUE) {
    const int paneWidth = rect.right - rect.left;
    int width = bar.GetTextExtent(text);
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
        const int wider = bar.GetTextExtent(text);
        // A font whose space has no width would never reach the pane: stop rather than spin.
        if (wider <= width) break;
        width = wider;
      }
    }
  }
  bar.SetText(text, pane, 0);
}

}  // namespace

CString StartupStatusText(const SensorReport& report) {
  CString text;
  AppendStatusText(text, report, kStartupPressureUnit);
  return text;
}

CString ReadingsStatusText(const SensorReport& report) {
  CString text;
  AppendStatusText(text, report, kPressureUnit);
  return text;
}

void CNIMBREL_USB_RS485Dlg::UpdateStatus() {
  // The link flags hold 0 or 1 and are compared with 1 exactly.
  UINT trayIcon = IDI_SEARCH;
  CString& status = Buffers().status;
  CString& fileText = Buffers().file;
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
    CenterPaneText(m_StatusBar, status, 5);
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
    CenterPaneText(m_StatusBar, status, 5);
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
    status.clear();
    AppendStatusText(status, m_Report, kPressureUnit);
    g_strStatus.Set(status);
    fileText.assign(kFileOkPrefix);
    fileText.append(status);
    trayIcon = IDI_CONNECTED;
  }

  {
    // The file writer holds this lock while it writes; keep it to one copy of a short text,
    // which fits in the storage the previous one left.
    CSingleLock lock(m_FileLock);
    m_strFileText.assign(fileText);
  }

  // Taken only after m_FileLock is released: the tray object may not go away meanwhile, and
  // the UI thread, which deletes it under this lock, never waits for the file writer.
  std::lock_guard<std::mutex> trayLock(m_TrayLock);
  if (m_pNotifyIcon) m_pNotifyIcon->SetIcon(GetModuleHandleW(nullptr), trayIcon, status.c_str());
}

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(CString text, BYTE pane) {
  CenterPaneText(m_StatusBar, text, pane);
}

void CNIMBREL_USB_RS485Dlg::SetPaneTextCentered(const char16_t* text, int pane) {
  CenterPaneText(m_StatusBar, text != nullptr ? std::u16string_view(text) : std::u16string_view(), pane);
}

void CNIMBREL_USB_RS485Dlg::SetPaneNumber(std::int16_t value, int pane) {
  CString& text = Buffers().number;
  text.clear();
  AppendDecimal(text, value);
  CenterPaneText(m_StatusBar, text, pane);
}
