#include "tray/notify_icon.h"

#include <new>

namespace {

// The tray shows at most this many characters of a tooltip; the object keeps more.
constexpr int kTrayTipChars = 63;
constexpr int kStoredTipChars = 255;

constexpr UINT LowWord(UINT value) { return value & 0xFFFFu; }

// Copies at most `limit` characters of the terminated `src` and a terminator into `dst`.
// `dst` must hold limit + 1 characters.
void CopyTip(char16_t* dst, const char16_t* src, int limit) {
  int n = 0;
  while (n < limit && src[n] != u'\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = u'\0';
}

}  // namespace

CNotifyIcon::CNotifyIcon(Context context, HWND owner, UINT id, UINT callbackMsg, HINSTANCE module, const char16_t* tip)
    : m_tray(context.tray) {
  // Owners that pick no message of their own share one that every program on the desktop
  // agrees on, so a shell extension can still recognise the icon's notifications.
  m_uCallbackMsg = callbackMsg != 0 ? callbackMsg : m_tray.RegisterWindowMessage(u"CNotifyIcon_regMsg");
  m_pfnOnMenu = nullptr;
  m_pfnPrepareMenu = nullptr;
  m_hWnd = owner;
  m_uID = id;
  m_hInstance = module != nullptr ? module : context.programModule;
  m_uMenuID = LowWord(id);

  char16_t loaded[kStoredTipChars + 1];
  if (tip == nullptr && LoadStringW(m_hInstance, id, loaded, kStoredTipChars + 1) != 0) {
    tip = loaded;
    StoreTip(tip);
  }

  if (!m_tray.IsWindow(m_hWnd)) {
    m_bAdded = FALSE;
    return;
  }
  if (m_hIcon != nullptr) DestroyIcon(m_hIcon);
  m_hIcon = LoadIconW(m_hInstance, LowWord(id));
  if (m_hIcon == nullptr) {
    m_bAdded = FALSE;
    return;
  }
  // The tray gets the tooltip even when the object could not keep a copy of it.
  if (tip != nullptr) StoreTip(tip);
  m_bAdded = Add(m_hIcon, tip);
}

CNotifyIcon::~CNotifyIcon() {
  if (m_hIcon != nullptr) DestroyIcon(m_hIcon);
  m_hIcon = nullptr;
  m_pszTip.reset();
  Delete();
}

void CNotifyIcon::FillRecord(NOTIFYICONDATAW& nid) const {
  nid = NOTIFYICONDATAW{};
  nid.cbSize = sizeof(NOTIFYICONDATAW);
  nid.hWnd = m_hWnd;
  nid.uID = m_uID;
}

void CNotifyIcon::FillImageAndTip(NOTIFYICONDATAW& nid, HICON icon, const char16_t* tip) {
  if (icon != nullptr) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = icon;
  }
  if (tip != nullptr) {
    nid.uFlags |= NIF_TIP;
    CopyTip(nid.szTip, tip, kTrayTipChars);
    StoreTip(tip);
  }
}

void CNotifyIcon::StoreTip(const char16_t* tip) {
  if (tip == nullptr) return;
  if (!m_pszTip) {
    // A tooltip that cannot be kept is no reason to fail: the tray still gets it this time.
    try {
      m_pszTip = std::make_unique<char16_t[]>(kStoredTipChars + 1);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Re-sending the stored tooltip passes the buffer itself; it is already in place.
  if (tip == m_pszTip.get()) return;
  CopyTip(m_pszTip.get(), tip, kStoredTipChars);
}

void CNotifyIcon::SetTooltipText(const char16_t* tip) { StoreTip(tip); }

CString CNotifyIcon::StoredTooltip() const { return m_pszTip ? CString(m_pszTip.get()) : CString(); }

BOOL CNotifyIcon::Add(HICON icon, const char16_t* tip) {
  if (!m_tray.IsWindow(m_hWnd)) return FALSE;
  NOTIFYICONDATAW nid;
  FillRecord(nid);
  nid.uFlags = NIF_MESSAGE;
  nid.uCallbackMessage = m_uCallbackMsg;
  FillImageAndTip(nid, icon, tip);
  m_bAdded = m_tray.NotifyIcon(NIM_ADD, nid) != 0 ? TRUE : FALSE;
  return m_bAdded;
}

BOOL CNotifyIcon::Modify(HICON icon, const char16_t* tip) {
  // The tray may have lost the icon (its host restarted, or an earlier change was refused):
  // adding it again is the only way back.
  if (!m_bAdded) return Add(icon, tip);
  NOTIFYICONDATAW nid;
  FillRecord(nid);
  FillImageAndTip(nid, icon, tip);
  m_bAdded = m_tray.NotifyIcon(NIM_MODIFY, nid) != 0 ? TRUE : FALSE;
  return m_bAdded;
}

BOOL CNotifyIcon::Delete() {
  NOTIFYICONDATAW nid;
  FillRecord(nid);
  const BOOL removed = m_tray.NotifyIcon(NIM_DELETE, nid) != 0 ? TRUE : FALSE;
  m_bAdded = removed ? FALSE : TRUE;
  return removed;
}

BOOL CNotifyIcon::SetIcon(HINSTANCE module, UINT iconId, const char16_t* tip) {
  if (m_hIcon != nullptr) DestroyIcon(m_hIcon);
  m_hIcon = LoadIconW(module, LowWord(iconId));
  // Without a new image the tray keeps showing the old one; nothing is sent.
  if (m_hIcon == nullptr) return FALSE;
  return Modify(m_hIcon, tip != nullptr ? tip : m_pszTip.get());
}

void CNotifyIcon::OnNotify(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The shell broadcasts this when it has rebuilt the notification area and forgotten every
  // icon; the number is the same for the whole desktop, so one lookup serves the icon's life.
  if (m_uTaskbarCreated == 0) m_uTaskbarCreated = m_tray.RegisterWindowMessage(u"TaskbarCreated");

  if (m_uTaskbarCreated != 0 && message == m_uTaskbarCreated) {
    if (m_bAdded && m_hIcon != nullptr) Add(m_hIcon, m_pszTip.get());
    return;
  }
  if (hWnd == m_hWnd && message == m_uCallbackMsg && wParam == m_uID && lParam == static_cast<LPARAM>(WM_RBUTTONUP)) {
    if (m_pfnOnMenu != nullptr)
      m_pfnOnMenu(hWnd, static_cast<UINT>(wParam));
    else
      ShowContextMenu(hWnd, static_cast<UINT>(wParam));
  }
}

void CNotifyIcon::ShowContextMenu(HWND owner, UINT id) {
  if (m_uMenuID == 0) return;
  ITrayService& tray = m_tray;
  const POINT pt = tray.GetCursorPos();

  HMENU menu = LoadMenuW(m_hInstance, m_uMenuID);
  if (menu == nullptr) return;
  UINT flags = TPM_CENTERALIGN | TPM_BOTTOMALIGN;
  int index = 0;
  // A hook that declines takes the menu over, including its release.
  if (m_pfnPrepareMenu != nullptr && !m_pfnPrepareMenu(owner, id, &menu, &flags, &index)) return;

  const CMenuItem* popup = GetSubMenu(menu, index);
  if (popup == nullptr) {
    DestroyMenu(menu);
    return;
  }
  tray.SetForegroundWindow(owner);
  tray.TrackPopupMenuEx(*popup, flags, pt, owner);
  // Without a message after the menu, a second right-click on the icon can leave the menu
  // unable to close on some trays.
  tray.PostMessage(owner, WM_NULL, 0, 0);
  DestroyMenu(menu);
}
