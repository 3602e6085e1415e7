/*
 * Gives the window the launcher's activation when it is brought forward, by whichever means the
 * running Qt platform offers. BringForwardAsLaunched picks the path: on xcb the startup id goes
 * through window properties and client messages, on Wayland the token goes through an environment
 * variable, and otherwise the callback runs plainly. Each path runs the callback exactly once, and
 * what surrounds it depends on that order: the id or token is in place before the callback, and
 * the X11 messages follow it. The helpers share no state beyond Qt's own X connection, which they
 * borrow and must not close.
 */
#include "platform/qt/qt_launch_activation.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// xcb hands out replies allocated with malloc, so they must go back through free, not delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// Waits for a round trip to the server. The 0 has the atom created if it does not exist yet; a
// failed request gives XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  const ReplyPtr<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t RootOf(xcb_connection_t* c, xcb_window_t window) {
  const ReplyPtr<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  return reply ? reply->root : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_connection_t* X11Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The message in pieces of 20 bytes, the first as _NET_STARTUP_INFO_BEGIN and the rest as
// _NET_STARTUP_INFO, to the root window with its terminating zero, from `sender`.
void BroadcastStartupMessage(xcb_connection_t* c, xcb_window_t sender, xcb_window_t root, const std::string& text) {
  const xcb_atom_t begin = Atom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = Atom(c, "_NET_STARTUP_INFO");
  // Counts the terminating zero, which tells the receiver where the message ends. A text of 40
  // characters makes 41 bytes and so three events of 20, 20 and 1 bytes.
  const std::size_t length = text.size() + 1;
  for (std::size_t sent = 0; sent < length; sent += 20) {
    // Zeroed for each piece, so a short last one carries no bytes of the piece before.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = sender;
    event.type = sent == 0 ? begin : more;
    std::memcpy(event.data.data8, text.c_str() + sent, std::min<std::size_t>(20, length - sent));
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
  }
}

// A request to the window manager to activate `window`, as a program does on its user's
// behalf (source 1), at the launch's time.
void RequestActivation(xcb_connection_t* c, xcb_window_t window, xcb_window_t root, std::uint32_t time) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom(c, "_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 1;
  event.data.data32[1] = time;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
}

void BringForwardOnX11(xcb_connection_t* c, QWidget& window, const std::string& startupId,
                       const std::function<void()>& bringForward) {
  // winId() creates the native window if there is none yet, so the property has something to go on
  // before the first show.
  const auto id = static_cast<xcb_window_t>(window.winId());
  // Before the window is mapped, where window managers read it.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, Atom(c, "_NET_STARTUP_ID"), Atom(c, "UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(startupId.size()), startupId.data());
  xcb_flush(c);
  bringForward();
  const xcb_window_t root = RootOf(c, id);
  if (root != XCB_WINDOW_NONE) {
    // Without a usable time no activation is requested, since 0 means "current time" in X11; the
    // launch's feedback is still ended below.
    if (const std::uint32_t time = StartupIdTime(startupId); time != 0) RequestActivation(c, id, root, time);
    BroadcastStartupMessage(c, id, root, StartupRemoveMessage(startupId));
  }
  // xcb_send_event only queues the messages; this sends them without waiting for later traffic.
  xcb_flush(c);
}

}  // namespace

std::uint32_t StartupIdTime(std::string_view startupId) {
  const std::size_t at = startupId.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::uint64_t time = 0;
  const std::string_view digits = startupId.substr(at + 5);
  // The largest 32-bit value, 4294967295, has ten digits. Ten digits can still exceed it, as
  // 9999999999 does, so the sum is kept in 64 bits and checked at the end.
  if (digits.empty() || digits.size() > 10) return 0;
  for (const char d : digits) {
    if (d < '0' || d > '9') return 0;
    time = time * 10 + static_cast<std::uint64_t>(d - '0');
  }
  return time <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(time) : 0;
}

std::string StartupRemoveMessage(std::string_view startupId) {
  std::string text = "remove: ID=";
  for (const char ch : startupId) {
    if (ch == ' ' || ch == '"' || ch == '\\') text += '\\';
    text += ch;
  }
  return text;
}

void ActivateOnlyWhenAsked() {
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
  // The platform connects that request to the application's focusObjectChanged with the
  // application as its context; nothing of Qt's own or the monitor's listens there so.
  QObject::disconnect(qGuiApp, &QGuiApplication::focusObjectChanged, qGuiApp, nullptr);
}

void BringForwardAsLaunched(QWidget& window, const LaunchActivation& launch,
                            const std::function<void()>& bringForward) {
  // Both values are empty only when the launch gave neither, and then the last branch runs.
  const std::string& startupId = launch.startupId.empty() ? launch.activationToken : launch.startupId;
  const std::string& token = launch.activationToken.empty() ? launch.startupId : launch.activationToken;
  if (xcb_connection_t* c = X11Connection(); c != nullptr && !startupId.empty()) {
    BringForwardOnX11(c, window, startupId, bringForward);
  } else if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && !token.empty()) {
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(token));
    bringForward();
    qunsetenv("XDG_ACTIVATION_TOKEN");
  } else {
    bringForward();
  }
}
