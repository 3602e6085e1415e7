// A bus connection kept across the bus's end and return (the session bus killed or restarted).
// The end is heard, not asked: libdbus's local Disconnected signal, delivered on that
// connection alone. Then, every kRetryMs, a new connection is tried until one is up and its
// user accepts it. Nothing is asked of the bus while the connection holds.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <utility>

// Hears a connection's end.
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

class CQtBusKeeper {
 public:
  // A new connection named `name` to the bus; disconnected while that bus is not there.
  using Connect = std::function<QDBusConnection(const QString& name)>;

  static constexpr int kRetryMs = 250;

  // Keeps `bus`. `onLost` runs when its connection ends; `onBack` with each new connection up,
  // and answers whether it is taken (false: tried again at the next tick, on a new one). The
  // connections are named `prefix` and a number.
  CQtBusKeeper(QDBusConnection bus, QString prefix, Connect connect, std::function<void()> onLost,
               std::function<bool(QDBusConnection&)> onBack);
  ~CQtBusKeeper();
  CQtBusKeeper(const CQtBusKeeper&) = delete;
  CQtBusKeeper& operator=(const CQtBusKeeper&) = delete;

  QDBusConnection& Bus() { return m_bus; }

 private:
  void Lost();
  void TryAgain();
  void DropOwnConnection();

  QDBusConnection m_bus;
  QString m_prefix;
  Connect m_connect;
  std::function<void()> m_onLost;
  std::function<bool(QDBusConnection&)> m_onBack;
  bool m_ownConnection = false;  // m_bus was made here, and is ended here
  int m_connections = 0;
  CQtBusLossWatch m_watch;
  QTimer m_retry;
};
