#include "platform/tray_service.h"

#include <atomic>

namespace {

// Stands in until the program chooses a tray (and in programs that never do): it refuses every
// icon, registers no message and knows no window, so a tray icon simply stays "not added".
class CNoTrayService final : public ITrayService {
 public:
  BOOL NotifyIcon(DWORD, const NOTIFYICONDATAW&) override { return FALSE; }
  UINT RegisterWindowMessage(const CString&) override { return 0; }
  BOOL IsWindow(HWND) override { return FALSE; }
  POINT GetCursorPos() override { return POINT{}; }
  void SetForegroundWindow(HWND) override {}
  void PostMessage(HWND, UINT, WPARAM, LPARAM) override {}
  void TrackPopupMenuEx(const CMenuItem&, UINT, POINT, HWND) override {}
};

CNoTrayService g_noTray;
std::atomic<ITrayService*> g_tray{nullptr};

}  // namespace

ITrayService& TrayService() {
  ITrayService* tray = g_tray.load(std::memory_order_acquire);
  return tray != nullptr ? *tray : g_noTray;
}

void SetTrayService(ITrayService* service) { g_tray.store(service, std::memory_order_release); }
