#include "platform/qt/qt_bus_single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace {

const QString kApplicationInterface = QStringLiteral("org.freedesktop.Application");
// The platform data's entries for the launch's activation, as GApplication and KDBusService
// send and read them.
const QString kStartupIdKey = QStringLiteral("desktop-startup-id");
const QString kActivationTokenKey = QStringLiteral("activation-token");

}  // namespace

void CQtApplicationObject::Run(const QVariantMap& platformData) const {
  if (!m_onActivate) return;
  LaunchActivation activation;
  activation.startupId = platformData.value(kStartupIdKey).toString().toStdString();
  activation.activationToken = platformData.value(kActivationTokenKey).toString().toStdString();
  m_onActivate(activation);
}

void CQtApplicationObject::Activate(const QVariantMap& platformData) { Run(platformData); }

void CQtApplicationObject::Open(const QStringList& /*uris*/, const QVariantMap& platformData) { Run(platformData); }

void CQtApplicationObject::ActivateAction(const QString& /*name*/, const QVariantList& /*parameter*/,
                                          const QVariantMap& platformData) {
  Run(platformData);
}

CQtBusSingleInstance::CQtBusSingleInstance(QDBusConnection bus, const QString& applicationId, Reconnect reconnect,
                                           Fallback fallback)
    : m_bus(std::move(bus)),
      m_id(applicationId),
      m_path(ObjectPath(applicationId)),
      m_reconnect(std::move(reconnect)),
      m_fallback(std::move(fallback)) {}

CQtBusSingleInstance::~CQtBusSingleInstance() {
  if (m_registered) Bus().unregisterObject(m_path);
  m_keeper.reset();  // and with it the connection it made
}

QString CQtBusSingleInstance::ObjectPath(const QString& applicationId) {
  QString path = QStringLiteral("/") + applicationId;
  path.replace(QLatin1Char('.'), QLatin1Char('/'));
  path.replace(QLatin1Char('-'), QLatin1Char('_'));
  return path;
}

ClaimResult CQtBusSingleInstance::Claim(ActivateHandler onActivate) {
  if (!m_bus.isConnected()) {
    m_problem = "no session bus: " + m_bus.lastError().message().toStdString();
    return ClaimResult::Unavailable;
  }
  // The object goes up before the name: a later start that sees the name may call Activate at
  // once, and the call then waits in the queue until this monitor's event loop runs.
  m_onActivate = std::move(onActivate);
  if (!Export()) {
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
  if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    if (m_reconnect)
      m_keeper = std::make_unique<CQtBusKeeper>(
          m_bus, m_id + QStringLiteral(".claim"), m_reconnect, [this] { Lost(); },
          [this](QDBusConnection&) { return ClaimAgain(); });
    return ClaimResult::Ours;
  }
  m_bus.unregisterObject(m_path);
  m_registered = false;
  m_object.reset();
  return ClaimResult::Held;
}

bool CQtBusSingleInstance::ActivateHolder(int timeoutMs, const LaunchActivation& launch) {
  QDBusMessage call = QDBusMessage::createMethodCall(m_id, m_path, kApplicationInterface, QStringLiteral("Activate"));
  // platform_data as the interface defines it: the start's launch, which the holder hands to
  // the window system as it brings its window forward.
  QVariantMap platformData;
  for (const auto& [key, value] :
       {std::pair{kStartupIdKey, &launch.startupId}, std::pair{kActivationTokenKey, &launch.activationToken}}) {
    if (!value->empty()) platformData.insert(key, QString::fromStdString(*value));
  }
  call << platformData;
  const QDBusMessage answer = m_bus.call(call, QDBus::Block, timeoutMs);
  if (answer.type() == QDBusMessage::ReplyMessage) return true;
  m_problem = "it did not answer: " + answer.errorMessage().toStdString();
  return false;
}

bool CQtBusSingleInstance::Export() {
  m_object = std::make_unique<CQtApplicationObject>(m_onActivate);
  m_registered = Bus().registerObject(m_path, m_object.get(), QDBusConnection::ExportScriptableSlots);
  return m_registered;
}

void CQtBusSingleInstance::Lost() {
  if (m_registered) Bus().unregisterObject(m_path);
  m_registered = false;
  if (m_fallback && !m_heldWithoutBus) {
    m_heldWithoutBus = m_fallback();
    if (m_heldWithoutBus && m_heldWithoutBus->Claim({}) != ClaimResult::Ours) m_heldWithoutBus.reset();
  }
}

bool CQtBusSingleInstance::ClaimAgain() {
  // Queued: a monitor that started while the bus was away holds the name now, and this one
  // takes it over when that one ends.
  const bool exported = Export();
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = Bus().interface()->registerService(
      m_id, QDBusConnectionInterface::QueueService, QDBusConnectionInterface::DontAllowReplacement);
  if (!exported || !reply.isValid()) {
    if (m_registered) Bus().unregisterObject(m_path);
    m_registered = false;
    return false;
  }
  m_heldWithoutBus.reset();  // starts find the bus again, and the name on it
  return true;
}
