// The two kinds of tray a Linux desktop offers, and what a gesture on the icon means on each.
//
// - XEmbed: the tray host embeds a small window of ours (trayer, older panels). We see the
//   mouse itself: a click, a double-click, the right button going down and coming up.
// - StatusNotifierItem: the icon is an object on the session bus and the host draws it
//   (Plasma, Xfce 4.18, LXQt, GNOME with AppIndicator). We never see the mouse: the host calls
//   Activate for its primary gesture (a single click on most hosts; a double-click arrives as
//   two), shows our exported menu itself, and calls ContextMenu only when it cannot show one.
//
// What a gesture means to the icon's owner is decided here, in one table, next to where the
// gestures arrive: the host's primary activation and an XEmbed double-click bring the window
// back from the tray; the right button's release (XEmbed) or the host asking for a menu open
// the icon's menu; a single XEmbed click means nothing.
//
// Which kind the desktop has is decided once, when the program starts, the way the window
// toolkit decides it (a StatusNotifierItem host registered with the session bus's
// org.kde.StatusNotifierWatcher), because the toolkit keeps its choice for the whole run.
#pragma once

enum class TrayKind { XEmbed, StatusNotifier };

enum class TrayGesture {
  Trigger,         // XEmbed: left button pressed; StatusNotifierItem: the host's Activate
  DoubleClick,     // XEmbed: left button double-clicked (never sent by a StatusNotifierItem host)
  Context,         // XEmbed: right button pressed; StatusNotifierItem: the host's ContextMenu
  ContextRelease,  // XEmbed: right button released over the icon
};

TrayKind ChooseTrayKind(bool statusNotifierHostRegistered);

// What the icon's owner is asked to do.
enum class TrayIntent {
  None,
  BringBack,  // bring the window back from the tray
  OpenMenu,   // open the icon's menu (the owner's right-button-release message)
};

// What a gesture on a tray of this kind means.
TrayIntent TrayGestureIntent(TrayKind kind, TrayGesture gesture);

const char* TrayKindName(TrayKind kind);
