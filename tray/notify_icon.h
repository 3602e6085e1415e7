// One icon in the desktop's notification area, with image, tooltip and callback message.
// Creating the object adds the icon; deleting it removes the icon.
//
// The object holds no lock: one object must never be used from two threads at once.
#pragma once

#include <memory>

#include "platform/tray_service.h"
#include "platform/vocab/resources.h"
#include "platform/vocab/types.h"

class CNotifyIcon {
 public:
  using OnMenuFn = void (*)(HWND owner, UINT id);
  using PrepareMenuFn = BOOL (*)(HWND owner, UINT id, HMENU* menu, UINT* flags, int* index);

  // What an icon works with: the desktop's tray, and the module a null module stands for (the
  // program's own).
  struct Context {
    ITrayService& tray;
    HINSTANCE programModule = nullptr;
  };

  // Adds the icon at once; the outcome is IsAdded(). `tip` may be null.
  CNotifyIcon(Context context, HWND owner, UINT id, UINT callbackMsg, HINSTANCE module, const char16_t* tip);
  virtual ~CNotifyIcon();
  CNotifyIcon(const CNotifyIcon&) = delete;
  CNotifyIcon& operator=(const CNotifyIcon&) = delete;

  // For owners that route the shell's messages here; the monitor does not (OnTrayNotify), so
  // on Linux nothing but tests calls OnNotify, ShowContextMenu, SetTooltipText, SetMenuHooks.
  virtual void OnNotify(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

  BOOL Add(HICON icon, const char16_t* tip);
  BOOL Modify(HICON icon, const char16_t* tip);
  BOOL Delete();
  void SetTooltipText(const char16_t* tip);
  BOOL IsAdded() const { return m_bAdded; }
  BOOL SetIcon(HINSTANCE module, UINT iconId, const char16_t* tip);
  void ShowContextMenu(HWND owner, UINT id);

  // The hooks have no setter of their own in the class's interface; owners set them here.
  void SetMenuHooks(OnMenuFn onMenu, PrepareMenuFn prepareMenu) {
    m_pfnOnMenu = onMenu;
    m_pfnPrepareMenu = prepareMenu;
  }

  // For tests and owners: the stored tooltip (empty when none was stored) and the callback.
  CString StoredTooltip() const;
  UINT CallbackMessage() const { return m_uCallbackMsg; }

 private:
  void FillRecord(NOTIFYICONDATAW& nid) const;
  // Image and tooltip parts of a request; the tooltip is also stored.
  void FillImageAndTip(NOTIFYICONDATAW& nid, HICON icon, const char16_t* tip);
  void StoreTip(const char16_t* tip);

  ITrayService& m_tray;
  UINT m_uTaskbarCreated = 0;  // asked for on the first notification; nothing sends it on Linux
  UINT m_uCallbackMsg = 0;
  OnMenuFn m_pfnOnMenu = nullptr;
  PrepareMenuFn m_pfnPrepareMenu = nullptr;
  HWND m_hWnd = 0;
  UINT m_uID = 0;
  HICON m_hIcon = nullptr;
  std::unique_ptr<char16_t[]> m_pszTip;  // 256 characters once obtained
  HINSTANCE m_hInstance = nullptr;
  UINT m_uMenuID = 0;
  BOOL m_bAdded = FALSE;
};
