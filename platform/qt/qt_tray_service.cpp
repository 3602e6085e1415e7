#include "platform/qt/qt_tray_service.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QThread>
#include <QTimer>

#include "platform/vocab/resources.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitResourcesFile() { Q_INIT_RESOURCE(resources); }

void InitNimbrelIconResources() {
  static const bool done = (InitResourcesFile(), true);
  (void)done;
}

namespace {

constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_VCENTERALIGN = 0x0010;

QString TipText(const NOTIFYICONDATAW& data) {
  qsizetype n = 0;
  while (n < static_cast<qsizetype>(std::size(data.szTip)) && data.szTip[n] != u'\0') ++n;
  return QString::fromUtf16(data.szTip, n);
}

}  // namespace

void CQtTrayService::DeleteLater::operator()(QObject* object) const {
  if (object != nullptr) object->deleteLater();
}

CQtTrayService::CQtTrayService(AvailabilityProbe probe, QString iconPrefix)
    : m_probe(probe ? std::move(probe) : AvailabilityProbe([] { return QSystemTrayIcon::isSystemTrayAvailable(); })),
      m_iconPrefix(std::move(iconPrefix)),
      m_ui(std::make_unique<QObject>()) {
  InitNimbrelIconResources();
  m_available.store(m_probe());
  // The tray is watched only while the program has, or tries to have, an icon in it: asking
  // the X server four times a second all day long would be most of an idle monitor's work.
  m_timer = new QTimer(m_ui.get());
  m_timer->setInterval(kAvailabilityPollMs);
  QObject::connect(m_timer, &QTimer::timeout, m_ui.get(), [this] {
    RefreshAvailability();
    if (!m_watching.load()) m_timer->stop();
  });
}

void CQtTrayService::Watch() {
  if (m_watching.exchange(true)) return;
  Queue([this] {
    if (m_watching.load() && !m_timer->isActive()) m_timer->start();
  });
}

CQtTrayService::~CQtTrayService() {
  // Changes still queued die with their target; the icons leave the tray with their parent.
  m_menu.reset();
  m_ui.reset();
}

template <class Fn>
void CQtTrayService::Queue(Fn&& fn) {
  QMetaObject::invokeMethod(m_ui.get(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

void CQtTrayService::SetMessageSink(MessageSink sink) { m_sink = std::move(sink); }

void CQtTrayService::SetForegroundHandler(std::function<void(HWND)> handler) { m_foreground = std::move(handler); }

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
    change.imagePath = m_iconPrefix + QLatin1Char('/') + QLatin1String(data.hIcon->image) + QStringLiteral(".svg");
  if (data.uFlags & NIF_TIP) change.tooltip = TipText(data);

  // While nothing was being watched the cached answer may be old; on the user-interface thread
  // (the window going to the tray) the tray can be asked at once.
  if (!m_watching.load() && QThread::currentThread() == m_ui->thread()) RefreshAvailability();
  if (message != NIM_DELETE) Watch();

  // The decision and the queueing happen under one lock, so the user-interface thread sees
  // the changes in the order their answers were given.
  std::lock_guard lock(m_mutex);
  const bool known = m_model.count(change.key) != 0;
  switch (message) {
    case NIM_ADD:
      if (known || !m_available.load()) return FALSE;
      m_model.insert(change.key);
      break;
    case NIM_MODIFY:
      if (!known) return FALSE;
      break;
    case NIM_DELETE:
      if (!known) return FALSE;
      m_model.erase(change.key);
      if (m_model.empty()) m_watching.store(false);  // the timer stops at its next tick
      break;
    default:
      return FALSE;
  }
  Queue([this, change] { Apply(change); });
  return TRUE;
}

void CQtTrayService::RefreshAvailability() {
  const bool now = m_probe();
  std::lock_guard lock(m_mutex);
  const bool was = m_available.exchange(now);
  // A tray that comes back has forgotten every icon it had; forgetting them as it goes
  // makes the next change fail, and the one after it add the icon to the new tray.
  if (was && !now && !m_model.empty()) {
    m_model.clear();
    Queue([this] { ForgetShown(); });
  }
}

void CQtTrayService::Apply(const Change& change) {
  const auto found = m_shown.find(change.key);
  if (change.message == NIM_DELETE) {
    if (found == m_shown.end()) return;
    found->second.widget->hide();
    found->second.widget->deleteLater();
    m_shown.erase(found);
    return;
  }
  ShownIcon* shown = nullptr;
  if (found != m_shown.end()) {
    shown = &found->second;
  } else {
    if (change.message != NIM_ADD) return;
    ShownIcon fresh;
    fresh.widget = new QSystemTrayIcon(m_ui.get());
    const Key key = change.key;
    QObject::connect(fresh.widget, &QSystemTrayIcon::activated, m_ui.get(),
                     [this, key](QSystemTrayIcon::ActivationReason reason) { OnActivated(key, reason); });
    shown = &m_shown.emplace(change.key, fresh).first->second;
  }
  if (change.flags & NIF_MESSAGE) shown->callbackMessage = change.callbackMessage;
  if ((change.flags & NIF_ICON) && !change.imagePath.isEmpty() && change.imagePath != shown->imagePath) {
    shown->imagePath = change.imagePath;
    shown->widget->setIcon(QIcon(change.imagePath));
  }
  if ((change.flags & NIF_TIP) && change.tooltip != shown->tooltip) {
    shown->tooltip = change.tooltip;
    shown->widget->setToolTip(change.tooltip);
  }
  // A tray entry without an image would be an empty slot; it appears with its first image.
  if (!shown->imagePath.isEmpty() && !shown->widget->isVisible()) shown->widget->show();
}

void CQtTrayService::ForgetShown() {
  for (auto& [key, shown] : m_shown) {
    shown.widget->hide();
    shown.widget->deleteLater();
  }
  m_shown.clear();
}

std::optional<CQtTrayService::ShownIcon> CQtTrayService::Shown(HWND hWnd, UINT uID) const {
  const auto found = m_shown.find(Key(hWnd, uID));
  if (found == m_shown.end()) return std::nullopt;
  return found->second;
}

void CQtTrayService::OnActivated(const Key& key, QSystemTrayIcon::ActivationReason reason) {
  const auto found = m_shown.find(key);
  if (found == m_shown.end() || found->second.callbackMessage == 0) return;
  UINT mouse = 0;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      mouse = WM_LBUTTONUP;
      break;
    case QSystemTrayIcon::DoubleClick:
      mouse = WM_LBUTTONDBLCLK;
      break;
    case QSystemTrayIcon::Context:
      mouse = WM_RBUTTONUP;
      break;
    default:
      return;
  }
  Deliver(key.first, found->second.callbackMessage, key.second, static_cast<LPARAM>(mouse));
}

void CQtTrayService::Deliver(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_sink) m_sink(hWnd, message, wParam, lParam);
}

UINT CQtTrayService::RegisterWindowMessage(const CString& name) {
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
  Queue([this, hWnd] {
    if (m_foreground) m_foreground(hWnd);
  });
}

void CQtTrayService::PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Queue([this, hWnd, message, wParam, lParam] { Deliver(hWnd, message, wParam, lParam); });
}

CQtTrayService::MenuNode CQtTrayService::ToMenuNode(const CMenuItem& item) {
  MenuNode node;
  node.id = item.id;
  node.text = QString::fromUtf16(item.text.data(), static_cast<qsizetype>(item.text.size()));
  node.separator = item.separator;
  for (const CMenuItem& child : item.popup) node.children.push_back(ToMenuNode(child));
  return node;
}

void CQtTrayService::TrackPopupMenuEx(const CMenuItem& popup, UINT flags, POINT pt, HWND owner) {
  // The menu's texts are copied now: the caller may free its menu as soon as this returns.
  Queue([this, node = ToMenuNode(popup), flags, pt, owner] { ShowMenu(node, flags, pt, owner); });
}

void CQtTrayService::ShowMenu(const MenuNode& popup, UINT flags, POINT pt, HWND owner) {
  // Only one tray menu is open at a time, as with a modal menu.
  m_menu.reset(new QMenu);
  std::function<void(UINT)> choose = [this, owner](UINT id) {
    Deliver(owner, kCommandMessage, static_cast<WPARAM>(id), 0);
  };
  std::function<void(QMenu&, const std::vector<MenuNode>&)> add = [&](QMenu& menu, const std::vector<MenuNode>& items) {
    for (const MenuNode& item : items) {
      if (item.separator) {
        menu.addSeparator();
      } else if (!item.children.empty()) {
        add(*menu.addMenu(item.text), item.children);
      } else {
        const UINT id = item.id;
        QObject::connect(menu.addAction(item.text), &QAction::triggered, m_ui.get(), [choose, id] { choose(id); });
      }
    }
  };
  add(*m_menu, popup.children);

  const QSize size = m_menu->sizeHint();
  int x = pt.x;
  int y = pt.y;
  if (flags & TPM_CENTERALIGN)
    x -= size.width() / 2;
  else if (flags & TPM_RIGHTALIGN)
    x -= size.width();
  if (flags & TPM_BOTTOMALIGN)
    y -= size.height();
  else if (flags & TPM_VCENTERALIGN)
    y -= size.height() / 2;
  m_menu->popup(QPoint(x, y));
}

QMenu* CQtTrayService::OpenMenu() const { return m_menu.get(); }
