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

// The tray the program uses, chosen once at start-up.
ITrayService& TrayService();
void SetTrayService(ITrayService* service);
