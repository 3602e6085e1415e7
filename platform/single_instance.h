// One monitor per user session. The first monitor to start holds the session's claim for as
// long as it runs; a later start (the menu entry clicked twice, an autostart entry and a
// manual start) finds the claim held, asks the holder to bring its window forward and ends
// before it opens the adapter or the status file: the status file never has two writers and
// the tray never two icons.
//
// Backends: the session bus's well-known name (the desktop's own convention for unique
// applications, with org.freedesktop.Application's Activate to bring the window forward), and
// where there is no session bus, a lock file in the user's runtime directory, which can keep a
// second monitor out but cannot reach the first one's window.
#pragma once

#include <functional>
#include <string>

// What a later start passes on of its launcher's activation (from its DESKTOP_STARTUP_ID and
// XDG_ACTIVATION_TOKEN), so that the window system lets the running monitor's window come to
// the front as the launch the user made: the X11 startup notification id and the Wayland
// activation token; each empty when the start had none.
struct LaunchActivation {
  std::string startupId;
  std::string activationToken;
};

// What the holder runs, on its own thread and from its event loop, each time a later start asks
// for the window.
using ActivateHandler = std::function<void(const LaunchActivation&)>;

enum class ClaimResult {
  Ours,         // this process is the session's monitor
  Held,         // another monitor holds the session
  Unavailable,  // the claim could not be made here (why: Problem())
};

class ISingleInstance {
 public:
  virtual ~ISingleInstance() = default;
  // Tries to become the session's monitor; once Ours, the claim lasts until this object goes.
  // `onActivate` runs on the caller's thread, from its event loop, each time a later start
  // asks for the window.
  virtual ClaimResult Claim(ActivateHandler onActivate) = 0;
  // For a start that found the claim held: asks the holder to bring its window forward, with
  // this start's `launch`, waiting at most `timeoutMs`. False when the holder cannot be asked
  // or did not answer.
  virtual bool ActivateHolder(int timeoutMs, const LaunchActivation& launch) = 0;
  // What went wrong, for the user, after Unavailable (or a failed ActivateHolder).
  virtual std::string Problem() const = 0;
};

// How long a later start waits for the holder's answer: it must end within 2 s of its start.
inline constexpr int kActivateHolderTimeoutMs = 1500;

// What a start does after the claim.
enum class SessionStart {
  Run,         // run the monitor: the claim is ours, or cannot be known
  HandedOver,  // end: the running monitor was asked for its window and answered
  Unreached,   // end as a failure: another monitor holds the session but was not reached
};

// Makes the claim and says what this process does next. A held claim asks the holder for its
// window, passing on this start's `launch`: HandedOver when it answered, else Unreached, told on `report` (one line),
// since the window the user asked for did not come. An unavailable claim is told on `report` too and answers Run: with
// the claim unknowable, refusing to start would leave the user with no monitor at all, and the adapter's own lock still
// keeps a second reader off it.
SessionStart ClaimSessionOrHandOver(ISingleInstance& claim, const LaunchActivation& launch, ActivateHandler onActivate,
                                    const std::function<void(const std::string&)>& report);
