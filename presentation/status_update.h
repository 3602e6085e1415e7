// The status update: every polling cycle turns the link state and the last report into the
// panel, the six panes, the status text, the status-file text and the tray icon.
//
// It works on a view of the dialog's members, which the dialog owns and hands it.
#pragma once

#include <cstdint>
#include <mutex>

#include "device/records.h"
#include "platform/status_bar_ctrl.h"
#include "platform/vocab/semaphore.h"
#include "platform/vocab/types.h"
#include "presentation/buf.h"

// The status text shared between the polling worker, which writes it, and the user-interface
// thread, which reads it when the window goes to the tray. Always read and written whole.
class CStatusText {
 public:
  CString Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  void Set(const CString& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.assign(text);  // reuses the existing storage when it is large enough
  }

 private:
  mutable std::mutex m_mutex;
  CString m_text;
};

// The image the tray icon shows for the display state.
enum class TrayImage { Search, Connected };

// What the tray icon shows while the window is in the tray: the state's image, and the status
// text as its tooltip. The text lives in the updating thread's buffer until its next update.
struct CTrayState {
  TrayImage image;
  const char16_t* tip;
};

// The dialog's members the status update reads and writes. Build it by name, as the worker's
// view: the two link flags share a type, and swapped they would invert the state shown.
struct CStatusView {
  const BOOL& m_bNoDevice;
  const BOOL& m_bReopen;
  const SensorReport& m_Report;
  CBUF& m_Buf;
  CStatusBarCtrl& m_StatusBar;
  CStatusText& strStatus;  // the program's g_strStatus
  CSemaphore& m_FileLock;
  CString& m_strFileText;  // guarded by m_FileLock
};

// One status update, on the polling worker. Returns once m_FileLock is released again, with
// what the tray icon should show: the owner of the icon sets it, under the icon's own lock.
CTrayState RunStatusUpdate(CStatusView& view);

// Sets `text` in `pane`, with spaces in front and behind until it fills the pane's width.
void CenterPaneText(CStatusBarCtrl& bar, std::u16string_view text, int pane);
// The decimal text of `value`, centred in `pane`.
void SetPaneNumberText(CStatusBarCtrl& bar, std::int16_t value, int pane);
