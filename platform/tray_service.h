// The desktop's notification area (the tray), as the tray icon class speaks to it.
#pragma once

#include "platform/vocab/shell_notify.h"
#include "platform/vocab/types.h"

class ITrayService {
 public:
  virtual ~ITrayService() = default;
  // Adds, changes or removes the icon named by (hWnd, uID). Nonzero when the tray took it.
  // Never waits for the user-interface thread; may be called from any thread.
  virtual BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) = 0;
  // The same number for the same name, for every caller on the desktop.
  virtual UINT RegisterWindowMessage(const CString& name) = 0;
  virtual BOOL IsWindow(HWND hWnd) = 0;
  virtual POINT GetCursorPos() = 0;
  virtual void SetForegroundWindow(HWND hWnd) = 0;
  virtual void PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // Shows `popup` at `pt` for `owner`; the chosen command goes to the owner.
  virtual void TrackPopupMenuEx(const struct CMenuItem& popup, UINT flags, POINT pt, HWND owner) = 0;
};

// A tray for a program that has none: it refuses every icon, registers no message and knows no
// window, so a tray icon simply stays "not added".
class CNoTrayService final : public ITrayService {
 public:
  BOOL NotifyIcon(DWORD, const NOTIFYICONDATAW&) override { return FALSE; }
  UINT RegisterWindowMessage(const CString&) override { return 0; }
  BOOL IsWindow(HWND) override { return FALSE; }
  POINT GetCursorPos() override { return POINT{}; }
  void SetForegroundWindow(HWND) override {}
  void PostMessage(HWND, UINT, WPARAM, LPARAM) override {}
  void TrackPopupMenuEx(const struct CMenuItem&, UINT, POINT, HWND) override {}
};
