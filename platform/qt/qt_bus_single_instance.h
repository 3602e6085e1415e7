// The session's claim on the session bus, as desktops expect of a unique application: the
// well-known name of the program's application id (the desktop file's name), and at
// /<id with dots as slashes> the org.freedesktop.Application interface, whose Activate brings
// the window forward. A later start finds the name taken and calls Activate on its owner.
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

#include "platform/single_instance.h"

// The object the holder exports. Its slots are the interface's methods.
class CQtApplicationObject final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  explicit CQtApplicationObject(std::function<void()> onActivate) : m_onActivate(std::move(onActivate)) {}

 public Q_SLOTS:
  Q_SCRIPTABLE void Activate(const QVariantMap& platformData);
  // The monitor opens no files and has no actions: both only bring the window forward.
  Q_SCRIPTABLE void Open(const QStringList& uris, const QVariantMap& platformData);
  Q_SCRIPTABLE void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

 private:
  std::function<void()> m_onActivate;
};

class CQtBusSingleInstance final : public ISingleInstance {
 public:
  // `applicationId` such as "org.example.App"; `bus` is the session bus to claim on.
  CQtBusSingleInstance(QDBusConnection bus, const QString& applicationId);
  ~CQtBusSingleInstance() override;
  CQtBusSingleInstance(const CQtBusSingleInstance&) = delete;
  CQtBusSingleInstance& operator=(const CQtBusSingleInstance&) = delete;

  ClaimResult Claim(std::function<void()> onActivate) override;
  bool ActivateHolder(int timeoutMs) override;
  std::string Problem() const override { return m_problem; }

  // The object path of an application id: "/" and its dots as slashes.
  static QString ObjectPath(const QString& applicationId);

 private:
  QDBusConnection m_bus;
  QString m_id;
  QString m_path;
  std::string m_problem;
  std::unique_ptr<CQtApplicationObject> m_object;
  bool m_registered = false;
};
