/*
 * Follows the owner of the X tray selection on a private xcb connection. The constructor finds the
 * screen, starts listening and asks for the present owner; after that the socket notifier calls
 * Drain, which updates owner and calls changed. The public answers come straight from State: a
 * null conn means unusable, a zero owner means no tray.
 */
#include "platform/qt/qt_xembed_watch.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>

struct CXEmbedTrayWatch::State {
  std::function<void(bool)> changed;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t selection = 0;
  xcb_atom_t manager = 0;
  xcb_window_t owner = 0;
  std::unique_ptr<QSocketNotifier> notifier;

  // The notifier goes first because it watches the descriptor that xcb_disconnect closes.
  ~State() {
    notifier.reset();
    if (conn != nullptr) xcb_disconnect(conn);
  }

  xcb_atom_t Atom(const std::string& name) {
    // The 0 lets the server create a missing atom, so the selection can be named before a tray
    // host has ever run.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
  }

  // Follows the owner's window: its destruction is the host going.
  void Follow(xcb_window_t window) {
    owner = window;
    if (owner == 0) return;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, owner, XCB_CW_EVENT_MASK, &mask);
    // xcb only buffers requests: without the flush the mask could stay unsent while the event loop
    // waits for the destruction it asks about.
    xcb_flush(conn);
  }

  xcb_window_t QueryOwner() {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
    const xcb_window_t window = reply != nullptr ? reply->owner : 0;
    std::free(reply);
    return window;
  }

  void Drain() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      // The top bit marks events sent by a client, as MANAGER messages are: 0xA1 becomes 0x21,
      // XCB_CLIENT_MESSAGE.
      switch (event->response_type & 0x7F) {
        case XCB_CLIENT_MESSAGE: {
          const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
          if (message->type == manager && message->format == 32 && message->data.data32[1] == selection) {
            const auto window = static_cast<xcb_window_t>(message->data.data32[2]);
            if (window != owner) {
              if (owner != 0) changed(false);  // replaced without dying first
              Follow(window);
              changed(true);
            }
          }
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          const auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          // A replaced host's window is still listened to; its late destruction fails this test
          // and leaves the new owner alone.
          if (destroyed->window == owner && owner != 0) {
            owner = 0;
            changed(false);
          }
          break;
        }
        default:
          break;
      }
      std::free(event);
    }
  }
};

CXEmbedTrayWatch::CXEmbedTrayWatch(std::function<void(bool present)> changed) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.changed = std::move(changed);
  int screenNumber = 0;
  s.conn = xcb_connect(nullptr, &screenNumber);
  if (s.conn == nullptr || xcb_connection_has_error(s.conn) != 0) {
    if (s.conn != nullptr) xcb_disconnect(s.conn);
    s.conn = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(s.conn));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(s.conn);
    s.conn = nullptr;
    return;
  }
  s.root = it.data->root;
  s.selection = s.Atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
  s.manager = s.Atom("MANAGER");
  // The root's structure events carry the MANAGER announcements. Listening starts before the
  // owner is asked for, so that a host arriving in between is not missed.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(s.conn, s.root, XCB_CW_EVENT_MASK, &mask);
  // An owner found here is not reported through changed; Present() gives the starting state.
  s.Follow(s.QueryOwner());
  // The owner may have gone between the question and the listening on its window.
  if (s.owner != 0 && s.QueryOwner() != s.owner) s.Follow(s.QueryOwner());
  s.notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(s.conn), QSocketNotifier::Read);
  QObject::connect(s.notifier.get(), &QSocketNotifier::activated, [state = m_state.get()] { state->Drain(); });
  // Waiting for the replies above may already have moved events into xcb's queue, where the socket
  // no longer signals them. So changed can run before the constructor returns.
  s.Drain();
}

CXEmbedTrayWatch::~CXEmbedTrayWatch() = default;

bool CXEmbedTrayWatch::Usable() const { return m_state->conn != nullptr; }

bool CXEmbedTrayWatch::Present() const { return m_state->owner != 0; }
