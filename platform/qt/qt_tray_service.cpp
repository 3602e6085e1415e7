#include "platform/qt/qt_tray_service.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QObject>
#include <QPoint>
#include <QThread>
#include <QTimer>

#include "platform/vocab/resources.h"

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kHostPrefix = QStringLiteral("org.kde.StatusNotifierHost-");
// The names below org.kde, as the bus matches them (arg0namespace): the watcher and the hosts.
const QString kKdeNames = QStringLiteral("org.kde*");

// Calls `onRelease` with the global position of every right-button release on an XEmbed tray
// icon's window. Qt reports the press only (as a context request); the menu belongs to the
// release, as the other desktop's trays have it.
class CReleaseWatch final : public QObject {
 public:
  explicit CReleaseWatch(std::function<void(QPoint)> onRelease) : m_onRelease(std::move(onRelease)) {
    qApp->installEventFilter(this);
  }
  ~CReleaseWatch() override {
    if (qApp != nullptr) qApp->removeEventFilter(this);
  }
  CReleaseWatch(const CReleaseWatch&) = delete;
  CReleaseWatch& operator=(const CReleaseWatch&) = delete;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease && watched->inherits("QSystemTrayIconSys")) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton) m_onRelease(mouse->globalPosition().toPoint());
    }
    return false;
  }

 private:
  std::function<void(QPoint)> m_onRelease;
};

// The gesture Qt reports for an icon; none for the reasons the monitor gives no meaning (a
// middle click).
std::optional<TrayGesture> GestureOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return TrayGesture::Trigger;
    case QSystemTrayIcon::DoubleClick:
      return TrayGesture::DoubleClick;
    case QSystemTrayIcon::Context:
      return TrayGesture::Context;
    default:
      return std::nullopt;
  }
}

void DropMessage(HWND, UINT, WPARAM, LPARAM) {}

QString TipText(const NOTIFYICONDATAW& data) {
  qsizetype n = 0;
  while (n < static_cast<qsizetype>(std::size(data.szTip)) && data.szTip[n] != u'\0') ++n;
  return QString::fromUtf16(data.szTip, n);
}

}  // namespace

void CQtTrayService::DeleteLater::operator()(QObject* object) const {
  if (object != nullptr) object->deleteLater();
}

TrayKind CQtTrayService::DetectTrayKind() {
  // The host's presence as the watcher states it, read once over the connection the program
  // keeps for its whole run.
  bool hostRegistered = false;
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && bus.interface() != nullptr && bus.interface()->isServiceRegistered(kWatcherService)) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
    hostRegistered = reply.isValid() && reply.value().variant().toBool();
  }
  // Qt makes its own choice, once per process, on the first question about the tray: ask it
  // now, next to ours, so that both read the same desktop.
  (void)QSystemTrayIcon::isSystemTrayAvailable();
  return ChooseTrayKind(hostRegistered);
}

CQtTrayService::CQtTrayService(QString iconFolder, AvailabilityProbe probe, std::optional<TrayKind> kind)
    : m_probe(probe ? std::move(probe) : AvailabilityProbe([] { return QSystemTrayIcon::isSystemTrayAvailable(); })),
      m_iconFolder(std::move(iconFolder)),
      m_kind(kind ? *kind : DetectTrayKind()),
      m_ui(std::make_unique<QObject>()),
      m_sink(DropMessage) {
  if (m_kind == TrayKind::StatusNotifier) {
    // Decided on a host being there; from now on the bus says when the watcher comes or goes.
    m_available.store(true);
    if (!kind) FollowStatusNotifierNames();
  } else {
    if (!probe && !kind && QGuiApplication::platformName() == QLatin1String("xcb")) {
      auto watch = std::make_unique<CXEmbedTrayWatch>([this](bool present) { SetAvailable(present); });
      if (watch->Usable()) m_xembedWatch = std::move(watch);
    }
    m_available.store(m_xembedWatch ? m_xembedWatch->Present() : m_probe());
    WatchRightButtonReleases();
  }
  // An XEmbed tray is watched only while the program has, or tries to have, an icon in it:
  // asking four times a second all day long would be most of an idle monitor's work.
  m_timer = new QTimer(m_ui.get());
  m_timer->setInterval(kAvailabilityPollMs);
  QObject::connect(m_timer, &QTimer::timeout, m_ui.get(), [this] {
    RefreshAvailability();
    if (!m_watching.load()) m_timer->stop();
  });
}

void CQtTrayService::FollowStatusNotifierNames() {
  // The bus itself ending (killed, restarted) takes the tray with it: no host can show the
  // icons any more. Once a new bus is there, the tray is whatever watcher and hosts it has;
  // Qt puts each new icon on a connection of its own, so the icons find that bus too.
  m_busKeeper = std::make_unique<CQtBusKeeper>(
      QDBusConnection::sessionBus(), QStringLiteral("org.nimbrel.tray"),
      [](const QString& name) { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name); },
      [this] {
        m_hosts.clear();
        SetWatcherPresent(false);
        // Behind the forgetting of the shown icons that the tray's going has queued.
        m_queue.Post([this] { DropHidden(); });
      },
      [this](QDBusConnection& bus) {
        FollowNamesOn(bus);
        SetWatcherPresent(bus.interface() != nullptr && bus.interface()->isServiceRegistered(kWatcherService));
        return true;
      });
  FollowNamesOn(m_busKeeper->Bus());
}

void CQtTrayService::FollowNamesOn(QDBusConnection& bus) {
  auto* watcher = new QDBusServiceWatcher(kKdeNames, bus, QDBusServiceWatcher::WatchForOwnerChange);
  m_busWatch.reset(watcher);
  QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, m_ui.get(),
                   [this](const QString& name, const QString&, const QString& newOwner) {
                     if (name == kWatcherService)
                       SetWatcherPresent(!newOwner.isEmpty());
                     else if (name.startsWith(kHostPrefix))
                       SetHostPresent(name, !newOwner.isEmpty());
                   });
  // The hosts already there, asked after the watching began so that none is missed.
  if (bus.interface() == nullptr) return;
  const QDBusReply<QStringList> names = bus.interface()->registeredServiceNames();
  if (!names.isValid()) return;
  for (const QString& name : names.value())
    if (name.startsWith(kHostPrefix)) SetHostPresent(name, true);
}

void CQtTrayService::WatchRightButtonReleases() {
  m_releaseWatch = std::make_unique<CReleaseWatch>([this](QPoint pos) {
    for (const auto& [key, shown] : m_shown) {
      if (shown.widget->geometry().contains(pos)) {
        Gesture(key.first, key.second, TrayGesture::ContextRelease);
        return;
      }
    }
  });
}

void CQtTrayService::Watch() {
  // A tray that announces itself leaves nothing to ask.
  if (m_kind == TrayKind::StatusNotifier || m_xembedWatch) return;
  if (m_watching.exchange(true)) return;
  m_queue.Post([this] {
    if (m_watching.load() && !m_timer->isActive()) m_timer->start();
  });
}

CQtTrayService::~CQtTrayService() {
  // Changes still queued die with the queue, unapplied; the icons leave the tray with their
  // parent.
  m_menu.reset();
  m_busWatch.reset();
  m_busKeeper.reset();
  m_xembedWatch.reset();
  m_releaseWatch.reset();
  m_ui.reset();
  m_exportedMenus.clear();
}

void CQtTrayService::SetMessageSink(MessageSink sink) { m_sink = sink ? std::move(sink) : MessageSink(DropMessage); }

void CQtTrayService::SetForegroundHandler(std::function<void(HWND)> handler) { m_foreground = std::move(handler); }

void CQtTrayService::SetBringBackHandler(std::function<void(HWND)> handler) { m_bringBack = std::move(handler); }

void CQtTrayService::BringBack(HWND owner) {
  if (m_bringBack) m_bringBack(owner);
}

void CQtTrayService::RegisterWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  m_windows.insert(hWnd);
}

void CQtTrayService::UnregisterWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  m_windows.erase(hWnd);
}

BOOL CQtTrayService::IsWindow(HWND hWnd) {
  std::lock_guard lock(m_mutex);
  return m_windows.count(hWnd) != 0 ? TRUE : FALSE;
}

BOOL CQtTrayService::NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) {
  Change change;
  change.message = message;
  change.key = Key(data.hWnd, data.uID);
  change.flags = data.uFlags;
  change.callbackMessage = data.uCallbackMessage;
  if ((data.uFlags & NIF_ICON) && data.hIcon != nullptr && data.hIcon->image != nullptr)
    change.imagePath = m_iconFolder + QLatin1Char('/') + QLatin1String(data.hIcon->image) + QStringLiteral(".svg");
  if (data.uFlags & NIF_TIP) change.tooltip = TipText(data);

  // While nothing was being watched the cached answer may be old; on the user-interface thread
  // (the window going to the tray) the tray can be asked at once.
  if (m_kind == TrayKind::XEmbed && !m_xembedWatch && !m_watching.load() && QThread::currentThread() == m_ui->thread())
    RefreshAvailability();
  if (message != NIM_DELETE) Watch();

  // The decision and the queueing happen under one lock, so the user-interface thread sees
  // the changes in the order their answers were given.
  std::lock_guard lock(m_mutex);
  const auto found = m_model.find(change.key);
  const bool known = found != m_model.end();
  const bool newImage = !change.imagePath.isEmpty();
  const bool newTip = (change.flags & NIF_TIP) != 0;
  switch (message) {
    case NIM_ADD:
      if (known || !m_available.load()) return FALSE;
      m_model.emplace(change.key, Modelled{change.imagePath, change.tooltip});
      break;
    case NIM_MODIFY:
      if (!known) return FALSE;
      // In the tray the status update sets the same image and tooltip every second.
      if ((!newImage || change.imagePath == found->second.imagePath) &&
          (!newTip || change.tooltip == found->second.tooltip))
        return TRUE;
      if (newImage) found->second.imagePath = change.imagePath;
      if (newTip) found->second.tooltip = change.tooltip;
      break;
    case NIM_DELETE:
      if (!known) return FALSE;
      m_model.erase(change.key);
      if (m_model.empty()) m_watching.store(false);  // the timer stops at its next tick
      break;
    default:
      return FALSE;
  }
  m_queue.Post([this, change] { Apply(change); });
  return TRUE;
}

void CQtTrayService::RefreshAvailability() {
  if (m_kind == TrayKind::XEmbed) SetAvailable(m_xembedWatch ? m_xembedWatch->Present() : m_probe());
}

void CQtTrayService::SetWatcherPresent(bool present) {
  m_watcherPresent = present;
  UpdateStatusNotifierAvailability();
}

void CQtTrayService::SetHostPresent(const QString& name, bool present) {
  if (present) {
    m_hosts.insert(name);
    m_hostNamesSeen = true;
  } else {
    m_hosts.erase(name);
  }
  UpdateStatusNotifierAvailability();
}

void CQtTrayService::UpdateStatusNotifierAvailability() {
  // Where hosts show their names, the last one leaving takes the tray with it whatever the
  // watcher says; where none ever did (GNOME), the watcher alone tells.
  if (m_kind == TrayKind::StatusNotifier) SetAvailable(m_watcherPresent && (!m_hostNamesSeen || !m_hosts.empty()));
}

void CQtTrayService::SetAvailable(bool now) {
  std::lock_guard lock(m_mutex);
  const bool was = m_available.exchange(now);
  // A tray that comes back has forgotten every icon it had; forgetting them as it goes
  // makes the next change fail, and the one after it add the icon to the new tray.
  if (was && !now && !m_model.empty()) {
    m_model.clear();
    m_queue.Post([this] { ForgetShown(); });
  }
}

void CQtTrayService::Apply(const Change& change) {
  const auto found = m_shown.find(change.key);
  if (change.message == NIM_DELETE) {
    if (found != m_shown.end()) Hide(found);
    return;
  }
  ShownIcon* shown = nullptr;
  if (found != m_shown.end()) {
    shown = &found->second;
  } else {
    if (change.message != NIM_ADD) return;
    shown = &m_shown.emplace(change.key, TakeIcon(change.key)).first->second;
    ExportMenu(change.key, *shown);
  }
  if (change.flags & NIF_MESSAGE) shown->callbackMessage = change.callbackMessage;
  if ((change.flags & NIF_ICON) && !change.imagePath.isEmpty() && change.imagePath != shown->imagePath) {
    shown->imagePath = change.imagePath;
    shown->widget->setIcon(Image(change.imagePath));
  }
  if ((change.flags & NIF_TIP) && change.tooltip != shown->tooltip) {
    shown->tooltip = change.tooltip;
    shown->widget->setToolTip(change.tooltip);
  }
  // A tray entry without an image would be an empty slot; it appears with its first image.
  if (!shown->imagePath.isEmpty() && !shown->widget->isVisible()) shown->widget->show();
}

CQtTrayService::ShownIcon CQtTrayService::TakeIcon(const Key& key) {
  const auto kept = m_hidden.find(key);
  if (kept != m_hidden.end()) {
    ShownIcon icon = kept->second;
    m_hidden.erase(kept);
    icon.callbackMessage = 0;
    return icon;
  }
  ShownIcon fresh;
  fresh.widget = new QSystemTrayIcon(m_ui.get());
  QObject::connect(fresh.widget, &QSystemTrayIcon::activated, m_ui.get(),
                   [this, key](QSystemTrayIcon::ActivationReason reason) {
                     if (const auto gesture = GestureOf(reason)) Gesture(key.first, key.second, *gesture);
                   });
  return fresh;
}

void CQtTrayService::Hide(std::map<Key, ShownIcon>::iterator shown) {
  // Hidden, the icon leaves the tray (and, on a StatusNotifierItem tray, the bus); it is kept
  // with its menu for the next add of the same icon.
  shown->second.widget->hide();
  m_hidden.insert_or_assign(shown->first, shown->second);
  m_shown.erase(shown);
}

void CQtTrayService::DropHidden() {
  // A kept icon stays on the connection it was first shown on, named after the icon; once that
  // bus has ended, the name still stands for the dead connection, and the icon could never reach
  // the new bus. Icons are made anew after a bus's end, which happens seldom enough to cost
  // nothing.
  for (auto& [key, icon] : m_hidden) {
    m_exportedMenus.erase(key);
    icon.widget->deleteLater();
  }
  m_hidden.clear();
}

const QIcon& CQtTrayService::Image(const QString& path) {
  // Qt caches the pixmaps drawn from an icon under the icon's own key: a new QIcon for the same
  // file at every change of state would draw, and cache, its pixmaps anew each time.
  auto found = m_images.find(path);
  if (found == m_images.end()) found = m_images.emplace(path, QIcon(path)).first;
  return found->second;
}

void CQtTrayService::ForgetShown() {
  std::vector<HWND> owners;
  for (const auto& [key, shown] : m_shown)
    if (shown.callbackMessage != 0) owners.push_back(key.first);
  while (!m_shown.empty()) Hide(m_shown.begin());
  // Asked only now, with nothing of the gone tray left: an owner may remove its icon in answer.
  for (const HWND owner : owners) BringBack(owner);
}

void CQtTrayService::SetIconMenu(HWND owner, const CMenuItem& popup) {
  const CQtMenuNode& node = m_iconMenus[owner] = CQtMenuNode::From(popup);
  // The menus already exported are filled again in place.
  for (auto& [key, menu] : m_exportedMenus) {
    if (key.first != owner) continue;
    menu->clear();
    for (QMenu* sub : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
    FillExportedMenu(*menu, owner, node);
  }
}

void CQtTrayService::FillExportedMenu(QMenu& menu, HWND owner, const CQtMenuNode& node) {
  FillMenu(menu, node, [this, owner](UINT id) { m_sink(owner, WM_COMMAND, id, 0); });
}

void CQtTrayService::ExportMenu(const Key& key, ShownIcon& shown) {
  // One menu per icon for the program's whole run: Qt keeps the items of its D-Bus menu after
  // the menu is destroyed, so a menu made at every add would leave them behind each time.
  if (m_kind != TrayKind::StatusNotifier || m_exportedMenus.count(key) != 0) return;
  const auto menu = m_iconMenus.find(key.first);
  if (menu == m_iconMenus.end()) return;
  auto exported = std::make_unique<QMenu>();
  FillExportedMenu(*exported, key.first, menu->second);
  // Set before the icon is first shown, so that the host reads the menu with the icon.
  shown.widget->setContextMenu(exported.get());
  m_exportedMenus[key] = std::move(exported);
}

std::optional<CQtTrayService::ShownIcon> CQtTrayService::Shown(HWND hWnd, UINT uID) const {
  const auto found = m_shown.find(Key(hWnd, uID));
  if (found == m_shown.end()) return std::nullopt;
  return found->second;
}

void CQtTrayService::Gesture(HWND hWnd, UINT uID, TrayGesture gesture) {
  const auto found = m_shown.find(Key(hWnd, uID));
  if (found == m_shown.end() || found->second.callbackMessage == 0) return;
  switch (TrayGestureIntent(m_kind, gesture)) {
    case TrayIntent::BringBack:
      BringBack(hWnd);
      break;
    case TrayIntent::OpenMenu:
      m_sink(hWnd, found->second.callbackMessage, uID, WM_RBUTTONUP);
      break;
    case TrayIntent::None:
      break;
  }
}

UINT CQtTrayService::RegisterWindowMessage(const CString& name) {
  // Only CNotifyIcon asks (no callback message given, OnNotify): nothing on Linux sends these.
  // FNV-1a over the UTF-16 units: the same number for the same name in every process, in
  // the range that registered messages use, clear of every fixed message.
  std::uint32_t hash = 2166136261u;
  for (char16_t unit : name) {
    hash ^= static_cast<std::uint32_t>(unit & 0xFF);
    hash *= 16777619u;
    hash ^= static_cast<std::uint32_t>(unit >> 8);
    hash *= 16777619u;
  }
  return 0xC000u + (hash % 0x4000u);
}

POINT CQtTrayService::GetCursorPos() {
  const QPoint pos = QCursor::pos();
  return POINT{pos.x(), pos.y()};
}

void CQtTrayService::SetForegroundWindow(HWND hWnd) {
  m_queue.Post([this, hWnd] {
    if (m_foreground) m_foreground(hWnd);
  });
}

void CQtTrayService::PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  m_queue.Post([this, hWnd, message, wParam, lParam] { m_sink(hWnd, message, wParam, lParam); });
}

void CQtTrayService::TrackPopupMenuEx(const CMenuItem& popup, UINT flags, POINT pt, HWND owner) {
  // The menu's texts are copied now: the caller may free its menu as soon as this returns.
  m_queue.Post([this, node = CQtMenuNode::From(popup), flags, pt, owner] { ShowMenu(node, flags, pt, owner); });
}

void CQtTrayService::ShowMenu(const CQtMenuNode& popup, UINT flags, POINT pt, HWND owner) {
  // Only one tray menu is open at a time, as with a modal menu.
  m_menu.reset(new QMenu);
  FillMenu(*m_menu, popup, [this, owner](UINT id) { m_sink(owner, WM_COMMAND, static_cast<WPARAM>(id), 0); });
  m_menu->popup(PlaceMenu(m_menu->sizeHint(), pt, flags));
}

QMenu* CQtTrayService::OpenMenu() const { return m_menu.get(); }
