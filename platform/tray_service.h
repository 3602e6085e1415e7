// The desktop's notification area (the tray), as the tray icon class speaks to it.
#pragma once

#include "platform/types.h"

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;

inline constexpr UINT NIF_MESSAGE = 0x1;
inline constexpr UINT NIF_ICON = 0x2;
inline constexpr UINT NIF_TIP = 0x4;

// One request to the tray. szTip holds a terminated text of at most 63 characters.
struct NOTIFYICONDATAW {
  DWORD cbSize = 0;
  HWND hWnd = 0;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char16_t szTip[128] = {};
};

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
