#include "platform/qt/qt_bus_loss_watch.h"

#include <QString>

bool CQtBusLossWatch::Watch(QDBusConnection& bus) {
  return bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                     QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                     SLOT(Disconnected()));
}

void CQtBusLossWatch::Disconnected() {
  if (m_onLost) m_onLost();
}
