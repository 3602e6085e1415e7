#include "platform/qt/qt_bus_single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

const QString kApplicationInterface = QStringLiteral("org.freedesktop.Application");

}  // namespace

void CQtApplicationObject::Activate(const QVariantMap& /*platformData*/) {
  if (m_onActivate) m_onActivate();
}

void CQtApplicationObject::Open(const QStringList& /*uris*/, const QVariantMap& /*platformData*/) {
  if (m_onActivate) m_onActivate();
}

void CQtApplicationObject::ActivateAction(const QString& /*name*/, const QVariantList& /*parameter*/,
                                          const QVariantMap& /*platformData*/) {
  if (m_onActivate) m_onActivate();
}

CQtBusSingleInstance::CQtBusSingleInstance(QDBusConnection bus, const QString& applicationId)
    : m_bus(std::move(bus)), m_id(applicationId), m_path(ObjectPath(applicationId)) {}

CQtBusSingleInstance::~CQtBusSingleInstance() {
  if (m_registered) m_bus.unregisterObject(m_path);
}

QString CQtBusSingleInstance::ObjectPath(const QString& applicationId) {
  QString path = QStringLiteral("/") + applicationId;
  path.replace(QLatin1Char('.'), QLatin1Char('/'));
  path.replace(QLatin1Char('-'), QLatin1Char('_'));
  return path;
}

ClaimResult CQtBusSingleInstance::Claim(std::function<void()> onActivate) {
  if (!m_bus.isConnected()) {
    m_problem = "no session bus: " + m_bus.lastError().message().toStdString();
    return ClaimResult::Unavailable;
  }
  // The object goes up before the name: a later start that sees the name may call Activate at
  // once, and the call then waits in the queue until this monitor's event loop runs.
  m_object = std::make_unique<CQtApplicationObject>(std::move(onActivate));
  m_registered = m_bus.registerObject(m_path, m_object.get(), QDBusConnection::ExportScriptableSlots);
  if (!m_registered) {
    m_problem = "cannot export " + m_path.toStdString() + " on the session bus";
    return ClaimResult::Unavailable;
  }
  QDBusConnectionInterface* bus = m_bus.interface();
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
      m_id, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    m_problem = "the session bus refused the name " + m_id.toStdString() + ": " + reply.error().message().toStdString();
    return ClaimResult::Unavailable;
  }
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered) return ClaimResult::Ours;
  m_bus.unregisterObject(m_path);
  m_registered = false;
  m_object.reset();
  return ClaimResult::Held;
}

bool CQtBusSingleInstance::ActivateHolder(int timeoutMs) {
  QDBusMessage call = QDBusMessage::createMethodCall(m_id, m_path, kApplicationInterface, QStringLiteral("Activate"));
  // platform_data as the interface defines it: the start's launch token, for a holder that can
  // hand it to the window system (this monitor's own holder raises its window without it).
  QVariantMap platformData;
  for (const auto& [key, variable] :
       {std::pair{"desktop-startup-id", "DESKTOP_STARTUP_ID"}, std::pair{"activation-token", "XDG_ACTIVATION_TOKEN"}}) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty()) platformData.insert(QString::fromLatin1(key), value);
  }
  call << platformData;
  const QDBusMessage answer = m_bus.call(call, QDBus::Block, timeoutMs);
  if (answer.type() == QDBusMessage::ReplyMessage) return true;
  m_problem = "it did not answer: " + answer.errorMessage().toStdString();
  return false;
}
