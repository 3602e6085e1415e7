#include "presentation/status_update.h"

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

}  // namespace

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

CTrayState RunStatusUpdate(CStatusView& view) {
  // The link flags hold 0 or 1 and are compared with 1 exactly.
  TrayImage trayImage = TrayImage::Search;
  CString& status = Buffers().status;
  CString& fileText = Buffers().file;
  CStatusBarCtrl& bar = view.m_StatusBar;
  const SensorReport& report = view.m_Report;
  // Only a link that is up shows a report. Reopen pending (PIPE00 opened, PIPE01 did not) is
  // a dead or half-gone adapter, and the report still held is an old one, or all zero before
  // the first exchange: it shows the search state like a link that is down.
  if (view.m_bNoDevice == TRUE || view.m_bReopen == TRUE) {
    // Nothing of the report shows while the link is down, whatever it holds.
    view.m_Buf.DrawValues(1, &report);
    CenterPaneText(bar, u"----", 0);
    CenterPaneText(bar, u"----", 1);
    CenterPaneText(bar, u"----", 2);
    CenterPaneText(bar, u"------", 3);
    CenterPaneText(bar, u"------", 4);
    status.assign(kSearchText);
    view.strStatus.Set(status);
    CenterPaneText(bar, status, 5);
    fileText.assign(kSearchText);
  } else if (report.wRs485Error != 0) {
    view.m_Buf.DrawValues(1, &report);
    CenterPaneText(bar, u"----", 0);
    CenterPaneText(bar, u"----", 1);
    CenterPaneText(bar, u"----", 2);
    SetPaneNumberText(bar, report.nPane3, 3);
    SetPaneNumberText(bar, report.nPane4, 4);
    status.assign(kRs485ErrorText);
    view.strStatus.Set(status);
    CenterPaneText(bar, status, 5);
    fileText.assign(kRs485ErrorText);
  } else {
    view.m_Buf.DrawValues(0, &report);
    SetPaneNumberText(bar, report.nPane0, 0);
    SetPaneNumberText(bar, report.nPane1, 1);
    SetPaneNumberText(bar, report.nPane2, 2);
    SetPaneNumberText(bar, report.nPane3, 3);
    SetPaneNumberText(bar, report.nPane4, 4);
    // Pane 5 names the state; the readings go to the tooltip and the file only.
    CenterPaneText(bar, kConnectedText, 5);
    status.clear();
    AppendStatusText(status, report, kPressureUnit);
    view.strStatus.Set(status);
    fileText.assign(kFileOkPrefix);
    fileText.append(status);
    trayImage = TrayImage::Connected;
  }

  {
    // The file writer holds this lock while it writes; keep it to one copy of a short text,
    // which fits in the storage the previous one left.
    CSingleLock lock(view.m_FileLock);
    view.m_strFileText.assign(fileText);
  }

  return {trayImage, status.c_str()};
}

void SetPaneNumberText(CStatusBarCtrl& bar, std::int16_t value, int pane) {
  CString& text = Buffers().number;
  text.clear();
  AppendDecimal(text, value);
  CenterPaneText(bar, text, pane);
}
