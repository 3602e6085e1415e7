#include "platform/tray_kind.h"

namespace {

struct Row {
  TrayGesture gesture;
  TrayIntent xembed;
  TrayIntent statusNotifier;
};

// The right button's press means nothing: the menu opens on its release, where the pointer is
// let go, so that the release cannot choose an item of a menu opened under it.
constexpr Row kTable[] = {
    {TrayGesture::Trigger, TrayIntent::None, TrayIntent::BringBack},
    {TrayGesture::DoubleClick, TrayIntent::BringBack, TrayIntent::BringBack},
    {TrayGesture::Context, TrayIntent::None, TrayIntent::OpenMenu},
    {TrayGesture::ContextRelease, TrayIntent::OpenMenu, TrayIntent::None},
};

}  // namespace

TrayKind ChooseTrayKind(bool statusNotifierHostRegistered) {
  return statusNotifierHostRegistered ? TrayKind::StatusNotifier : TrayKind::XEmbed;
}

TrayIntent TrayGestureIntent(TrayKind kind, TrayGesture gesture) {
  for (const Row& row : kTable) {
    if (row.gesture == gesture) return kind == TrayKind::XEmbed ? row.xembed : row.statusNotifier;
  }
  return TrayIntent::None;
}

const char* TrayKindName(TrayKind kind) { return kind == TrayKind::XEmbed ? "XEmbed" : "StatusNotifierItem"; }
