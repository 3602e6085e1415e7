/*
 * Carries a D-Bus connection across its loss: the local Disconnected signal leads to Lost, which
 * reports it and starts the retry timer, and TryAgain then puts a new connection in m_bus. The
 * watch is set again there, because the earlier subscription was made on the lost connection.
 */
#include "platform/qt/qt_bus_loss_watch.h"

bool CQtBusLossWatch::Watch(QDBusConnection& bus) {
  return bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                     QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                     SLOT(Disconnected()));
}

void CQtBusLossWatch::Disconnected() {
  if (m_onLost) m_onLost();
}

CQtBusKeeper::CQtBusKeeper(QDBusConnection bus, QString prefix, Connect connect, std::function<void()> onLost,
                           std::function<bool(QDBusConnection&)> onBack)
    : m_bus(std::move(bus)),
      m_prefix(std::move(prefix)),
      m_connect(std::move(connect)),
      m_onLost(std::move(onLost)),
      m_onBack(std::move(onBack)),
      m_watch([this] { Lost(); }) {
  m_retry.setInterval(kRetryMs);
  QObject::connect(&m_retry, &QTimer::timeout, &m_retry, [this] { TryAgain(); });
  m_watch.Watch(m_bus);
}

CQtBusKeeper::~CQtBusKeeper() {
  m_retry.stop();
  DropOwnConnection();
}

void CQtBusKeeper::Lost() {
  if (m_onLost) m_onLost();
  m_retry.start();
}

void CQtBusKeeper::TryAgain() {
  const QString name = m_prefix + QString::number(++m_connections);
  QDBusConnection next = m_connect(name);
  if (!next.isConnected()) {
    QDBusConnection::disconnectFromBus(name);
    return;
  }
  DropOwnConnection();
  m_bus = next;
  m_ownConnection = true;
  // On a refusal the timer keeps running, and the next try that connects drops this connection
  // first.
  if (m_onBack && !m_onBack(m_bus)) return;
  m_retry.stop();
  m_watch.Watch(m_bus);
}

void CQtBusKeeper::DropOwnConnection() {
  if (!m_ownConnection) return;
  const QString name = m_bus.name();
  // Qt closes a named connection only once no QDBusConnection refers to it, so m_bus lets go
  // first.
  m_bus = QDBusConnection(QString());
  m_ownConnection = false;
  QDBusConnection::disconnectFromBus(name);
}
