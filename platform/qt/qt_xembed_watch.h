// Whether an XEmbed tray is on the X screen, told by the X server as it changes: the tray host
// announces itself with the MANAGER message when it takes the _NET_SYSTEM_TRAY_S<n> selection,
// and its window is destroyed when it goes. Our own small connection to the display listens for
// both, so an icon resting in the tray costs nothing, and a host that is restarted between two
// glances is still noticed.
#pragma once

#include <functional>
#include <memory>

class CXEmbedTrayWatch {
 public:
  // `changed(present)` runs on the thread that made the watch, from its event loop, whenever
  // the tray comes or goes (a new host replacing an old one reads as a going and a coming).
  explicit CXEmbedTrayWatch(std::function<void(bool present)> changed);
  ~CXEmbedTrayWatch();
  CXEmbedTrayWatch(const CXEmbedTrayWatch&) = delete;
  CXEmbedTrayWatch& operator=(const CXEmbedTrayWatch&) = delete;

  // False when the display could not be reached: the caller has to ask in its own way.
  bool Usable() const;
  bool Present() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
