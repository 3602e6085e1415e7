// What the tests on a session bus of their own share: an object served on a connection of its
// own, answering on a thread of its own (the program's questions block the thread that asks).
#pragma once

#include <QDBusConnection>
#include <QString>
#include <QThread>
#include <memory>
#include <utility>

template <class Object>
class COnTheBus {
 public:
  // `serve(bus, object)` registers the object, already on its thread, on the connection.
  template <class Serve>
  COnTheBus(const QString& address, QString connectionName, std::unique_ptr<Object> object, Serve serve)
      : m_name(std::move(connectionName)), m_object(std::move(object)) {
    m_thread.start();
    m_object->moveToThread(&m_thread);
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_name);
    registered = bus.isConnected() && serve(bus, *m_object);
  }
  ~COnTheBus() {
    QDBusConnection::disconnectFromBus(m_name);
    m_thread.quit();
    m_thread.wait();
  }
  COnTheBus(const COnTheBus&) = delete;
  COnTheBus& operator=(const COnTheBus&) = delete;

  Object& Served() { return *m_object; }
  bool registered = false;

 private:
  QString m_name;
  QThread m_thread;
  std::unique_ptr<Object> m_object;
};
