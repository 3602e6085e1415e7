// Hears a bus connection's own end (libdbus's local Disconnected signal, delivered on that
// connection alone): the session bus killed, restarted, or gone with the session. Nothing is
// asked of the bus meanwhile.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <utility>

class CQtBusLossWatch final : public QObject {
  Q_OBJECT

 public:
  explicit CQtBusLossWatch(std::function<void()> onLost) : m_onLost(std::move(onLost)) {}

  // Starts hearing `bus` end; false when the connection would not take the watch.
  bool Watch(QDBusConnection& bus);

 public Q_SLOTS:
  void Disconnected();

 private:
  std::function<void()> m_onLost;
};
