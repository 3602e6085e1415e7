// The two kinds of tray a Linux desktop offers, and what a gesture on the icon means on each.
//
// - XEmbed: the tray host embeds a small window of ours (trayer, older panels). We see the
//   mouse itself: a click, a double-click, the right button going down and coming up.
// - StatusNotifierItem: the icon is an object on the session bus and the host draws it
//   (Plasma, Xfce 4.18, LXQt, GNOME with AppIndicator). We never see the mouse: the host calls
//   Activate for its primary gesture (a single click on most hosts; a double-click arrives as
//   two), shows our exported menu itself, and calls ContextMenu only when it cannot show one.
//
// The owner of an icon speaks in window messages (a double-click restores the window, the
// right button's release opens its menu, a single click does nothing). The host's primary
// activation is the gesture that brings the window back, so it reads as the double-click;
// the host asking us for a menu reads as the right button's release.
//
// Which kind the desktop has is decided once, when the program starts, the way the window
// toolkit decides it (a StatusNotifierItem host registered with the session bus's
// org.kde.StatusNotifierWatcher), because the toolkit keeps its choice for the whole run.
#pragma once

#include "platform/vocab/types.h"

enum class TrayKind { XEmbed, StatusNotifier };

enum class TrayGesture {
  Trigger,         // XEmbed: left button pressed; StatusNotifierItem: the host's Activate
  DoubleClick,     // XEmbed: left button double-clicked (never sent by a StatusNotifierItem host)
  Context,         // XEmbed: right button pressed; StatusNotifierItem: the host's ContextMenu
  ContextRelease,  // XEmbed: right button released over the icon
};

TrayKind ChooseTrayKind(bool statusNotifierHostRegistered);

// The mouse message the icon's owner receives for a gesture on a tray of this kind; 0 for
// none.
UINT TrayGestureMessage(TrayKind kind, TrayGesture gesture);

const char* TrayKindName(TrayKind kind);
