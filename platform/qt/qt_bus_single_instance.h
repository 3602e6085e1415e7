// The session's claim on the session bus, as desktops expect of a unique application: the
// well-known name of the program's application id (the desktop file's name), and at
// /<id with dots as slashes> the org.freedesktop.Application interface, whose Activate brings
// the window forward. A later start finds the name taken and calls Activate on its owner.
//
// The claim outlives its bus: when the bus connection is lost (the session bus ended or was
// restarted), the holder tries every kRetryMs to reach the bus again on a connection of its
// own (CQtBusKeeper) and, once there, exports its object and asks for the name again, queued
// behind a monitor that may have taken it meanwhile. Nothing is asked while the connection
// holds.
// While the bus is away the holder takes the claim that starts without a bus make (the
// runtime directory's lock), so that they find it held rather than start a second monitor.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/qt/qt_bus_loss_watch.h"
#include "platform/single_instance.h"

// The object the holder exports. Its slots are the interface's methods.
class CQtApplicationObject final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  explicit CQtApplicationObject(ActivateHandler onActivate) : m_onActivate(std::move(onActivate)) {}

 public Q_SLOTS:
  Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
  // The monitor opens no files and has no actions: both only bring the window forward. Each
  // passes on the platform data's "desktop-startup-id" and "activation-token".
  Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
  Q_SCRIPTABLE void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

 private:
  void Run(const QVariantMap& platformData) const;

  ActivateHandler m_onActivate;
};

class CQtBusSingleInstance final : public ISingleInstance {
 public:
  // A new connection named `name` to the bus the claim was made on; disconnected while that
  // bus is not there.
  using Reconnect = CQtBusKeeper::Connect;
  // The claim a start makes where it finds no bus.
  using Fallback = std::function<std::unique_ptr<ISingleInstance>()>;

  static constexpr int kRetryMs = CQtBusKeeper::kRetryMs;

  // `applicationId` such as "org.example.App"; `bus` is the session bus to claim on. Without
  // `reconnect` a lost bus is not looked for again; without `fallback` nothing is held while
  // it is away.
  CQtBusSingleInstance(QDBusConnection bus, const QString& applicationId, Reconnect reconnect = {},
                       Fallback fallback = {});
  ~CQtBusSingleInstance() override;
  CQtBusSingleInstance(const CQtBusSingleInstance&) = delete;
  CQtBusSingleInstance& operator=(const CQtBusSingleInstance&) = delete;

  ClaimResult Claim(ActivateHandler onActivate) override;
  bool ActivateHolder(int timeoutMs, const LaunchActivation& launch) override;
  std::string Problem() const override { return m_problem; }

  // The object path of an application id: "/" and its dots as slashes.
  static QString ObjectPath(const QString& applicationId);

  // Whether the claim is on a live connection now (false while its bus is lost).
  bool Connected() { return Bus().isConnected(); }

 private:
  QDBusConnection& Bus() { return m_keeper ? m_keeper->Bus() : m_bus; }
  bool Export();
  void Lost();
  bool ClaimAgain();

  QDBusConnection m_bus;
  QString m_id;
  QString m_path;
  Reconnect m_reconnect;
  Fallback m_fallback;
  std::unique_ptr<ISingleInstance> m_heldWithoutBus;  // the fallback's claim, while the bus is away
  std::string m_problem;
  ActivateHandler m_onActivate;
  std::unique_ptr<CQtApplicationObject> m_object;
  bool m_registered = false;
  std::unique_ptr<CQtBusKeeper> m_keeper;  // once the claim is ours, with m_reconnect
};
