// A tray that records every request and lets a test refuse, forget and inspect icons.
//
// Like a real tray it rejects adding an icon it already has and changing or removing one it
// does not have. Registered message numbers come from one table shared by every instance in
// the process, as the desktop's table is shared by every program. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/tray_service.h"
#include "platform/vocab/resources.h"

class FakeTrayService final : public ITrayService {
 public:
  struct Call {
    DWORD message;
    NOTIFYICONDATAW data;
    BOOL result;
  };
  struct Popup {
    CMenuItem popup;
    UINT flags;
    POINT pt;
    HWND owner;
  };
  struct Posted {
    HWND hWnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  // The icon as the tray shows it: what the accepted requests left.
  struct Icon {
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    CString tip;
    bool hasTip = false;
  };

  BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) override;
  UINT RegisterWindowMessage(const CString& name) override;
  BOOL IsWindow(HWND hWnd) override;
  POINT GetCursorPos() override;
  void SetForegroundWindow(HWND hWnd) override;
  void PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) override;
  void TrackPopupMenuEx(const CMenuItem& popup, UINT flags, POINT pt, HWND owner) override;

  // Test controls.
  void RefuseNextAdd();
  void RefuseNextModify();
  void RefuseNextDelete();
  // The tray host restarted: every icon is gone, so changing one now fails.
  void RestartHost();
  void AddWindow(HWND hWnd);
  void RemoveWindow(HWND hWnd);
  void SetCursorPos(POINT pt);

  // What happened, copied out under the lock.
  std::vector<Call> Calls() const;
  void ClearCalls();
  std::optional<Icon> IconOf(HWND hWnd, UINT uID) const;
  std::size_t IconCount() const;
  std::vector<Popup> Popups() const;
  std::vector<Posted> PostedMessages() const;
  std::vector<HWND> ForegroundRequests() const;
  // Every call in order as short words ("add", "modify", "delete", "cursor", "foreground",
  // "popup", "post"), for checking the order of the menu steps.
  std::vector<const char*> Trace() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<HWND, UINT>, Icon> m_icons;
  std::vector<HWND> m_windows;
  bool m_refuseAdd = false;
  bool m_refuseModify = false;
  bool m_refuseDelete = false;
  POINT m_cursor{};
  std::vector<Call> m_calls;
  std::vector<Popup> m_popups;
  std::vector<Posted> m_posted;
  std::vector<HWND> m_foreground;
  std::vector<const char*> m_trace;
};
