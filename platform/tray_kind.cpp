#include "platform/tray_kind.h"

namespace {

struct Row {
  TrayGesture gesture;
  UINT xembed;
  UINT statusNotifier;
};

// The right button's press is not passed on: the menu opens on its release, where the
// pointer is let go, so that the release cannot choose an item of a menu opened under it.
constexpr Row kTable[] = {
    {TrayGesture::Trigger, WM_LBUTTONUP, WM_LBUTTONDBLCLK},
    {TrayGesture::DoubleClick, WM_LBUTTONDBLCLK, WM_LBUTTONDBLCLK},
    {TrayGesture::Context, 0, WM_RBUTTONUP},
    {TrayGesture::ContextRelease, WM_RBUTTONUP, 0},
};

}  // namespace

TrayKind ChooseTrayKind(bool statusNotifierHostRegistered) {
  return statusNotifierHostRegistered ? TrayKind::StatusNotifier : TrayKind::XEmbed;
}

UINT TrayGestureMessage(TrayKind kind, TrayGesture gesture) {
  for (const Row& row : kTable) {
    if (row.gesture == gesture) return kind == TrayKind::XEmbed ? row.xembed : row.statusNotifier;
  }
  return 0;
}

const char* TrayKindName(TrayKind kind) { return kind == TrayKind::XEmbed ? "XEmbed" : "StatusNotifierItem"; }
