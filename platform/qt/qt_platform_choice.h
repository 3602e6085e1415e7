// Which of Qt's window-system platforms the monitor runs on.
//
// The monitor goes to the tray when it is minimised, but on Wayland a program is never told that
// its window was minimised (xdg-shell has no such state), so under Qt's native Wayland platform
// the window would never reach the tray. In a Wayland session that also offers X11 through
// XWayland (DISPLAY set, as Plasma, GNOME and sway do), the monitor therefore runs as an X11
// client, where minimising is reported and both kinds of tray work. A platform the user chose
// (QT_QPA_PLATFORM, or -platform on the command line) is always kept.
#pragma once

#include <functional>
#include <string>

// The platform to ask Qt for, or "" to leave the choice to Qt. `env` reads an environment
// variable (nullptr when unset).
std::string ChooseQtPlatform(const std::function<const char*(const char*)>& env, int argc, const char* const* argv);

// Applies that choice to this process (QT_QPA_PLATFORM), before the Qt application is made.
void ApplyQtPlatformChoice(int argc, const char* const* argv);
