// The launcher's activation of a later start, used when the running monitor brings its window
// forward for it, so that the window system's focus-stealing prevention sees the launch the
// user made rather than a program pushing itself to the front (as GApplication and
// KDBusService hand it on):
//   - X11: the startup notification id goes on the window as _NET_STARTUP_ID before it is
//     shown; once shown the window is activated with the launch's time (the id's "_TIME"
//     part), and the launch's feedback is ended by the startup notification's "remove" message.
//   - Wayland: the activation token is put where Qt's Wayland platform reads it when the
//     window asks to be activated (XDG_ACTIVATION_TOKEN), which hands it to the compositor
//     through xdg-activation; it is taken away again at once, so no child process inherits it.
// Each falls back on the other's value when the start gave only one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

class QWidget;

// Leaves the window's activation to the monitor's own requests (a restore, a second start).
// Qt's Wayland platform before 6.6 also asks the compositor for activation whenever the focus
// moves inside the program, which includes every time the compositor gives the window the
// focus back (Alt+Tab, leaving an overview) once the user has typed or clicked in it: each
// asks for a token and activates with it, and that races what the user does meanwhile, such
// as the shell's Hide in the window's menu. Call once the Qt application is made; elsewhere
// than on Wayland it does nothing.
void ActivateOnlyWhenAsked();

// Runs `bringForward`, which shows and activates `window`, as the launch `launch`.
void BringForwardAsLaunched(QWidget& window, const LaunchActivation& launch, const std::function<void()>& bringForward);

// The launch's X server time: the number after the last "_TIME" of a startup notification id;
// 0 when it has none.
std::uint32_t StartupIdTime(std::string_view startupId);

// The startup notification message that ends the launch's feedback, its value escaped as the
// startup notification protocol has it.
std::string StartupRemoveMessage(std::string_view startupId);
