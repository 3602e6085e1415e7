// The desktop's tray on Qt: one QSystemTrayIcon per icon (owner window, icon id).
//
// NotifyIcon is called from the polling worker as well as from the user-interface thread and
// must never wait for the latter. So the answer comes from a model of the icons the tray has,
// kept under a lock, and the visible change goes to the user-interface thread through the
// program's one way there (CQtUiQueue, qt_ui_wake.h), where changes are applied one by one in
// the order they were asked for: a host sees an icon removed and added again as two changes. When the tray goes away
// (its host quit or is restarting) every icon is forgotten, as a real tray forgets them, so that the tray icon class
// adds its icon again on its next change but one. The owner of each icon the tray had is asked to bring its window
// back: a window waiting in the tray would otherwise be left with no icon, no window and no way back.
//
// The kind of tray (platform/tray_kind.h) is decided once, at construction, as Qt decides it.
// Whether the tray is there is learnt without cost on each kind:
//   - StatusNotifierItem: from the session bus's own signal when a name changes owner, on the
//     one bus connection the program keeps: the name org.kde.StatusNotifierWatcher, and the
//     org.kde.StatusNotifierHost-* names that hosts own. The tray is there while the watcher is
//     and, once any host has shown such a name, while one of them does: Plasma's watcher (in
//     kded5) goes on saying that a host is registered after plasmashell, the host, has gone,
//     while GNOME's AppIndicator extension shows no host name at all and takes its watcher
//     away when it is disabled. Asking Qt instead (QSystemTrayIcon::isSystemTrayAvailable)
//     would open and close a new bus connection on every question.
//   - XEmbed: from the X server's own events when a tray host takes the tray selection or its
//     window goes (qt_xembed_watch.h). Where those cannot be had (another platform than xcb,
//     or a probe given for tests), by asking every 250 ms, and only while an icon is wanted.
//
// A gesture on an icon means what the table of platform/tray_kind.h says for this kind of tray.
// The way back from the tray goes to the bring-back handler with the icon's owner; the rest
// (the menu's gesture, a command chosen in a tray menu, posted messages) goes to one sink on
// the user-interface thread, shaped as window messages:
//   - the menu's gesture: (owner, the icon's callback message, icon id, WM_RBUTTONUP);
//   - a menu command: (owner, WM_COMMAND, command id, 0);
//   - PostMessage: its own four values.
// On an XEmbed tray no menu is attached to the icons: the owner shows its own menu on the
// right button's release. On a StatusNotifierItem tray the host draws the menu, so the menu
// the owner set with SetIconMenu is exported with the icon (as a D-Bus menu) and its commands
// reach the owner as WM_COMMAND.
#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/qt/qt_bus_loss_watch.h"
#include "platform/qt/qt_menu.h"
#include "platform/qt/qt_ui_wake.h"
#include "platform/qt/qt_xembed_watch.h"
#include "platform/tray_kind.h"
#include "platform/tray_service.h"

class QMenu;
class QObject;
class QTimer;

class CQtTrayService final : public ITrayService {
 public:
  using MessageSink = std::function<void(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)>;
  // Whether an XEmbed tray is there now; QSystemTrayIcon::isSystemTrayAvailable() by default.
  using AvailabilityProbe = std::function<bool()>;

  static constexpr int kAvailabilityPollMs = 250;

  // Made and destroyed on the user-interface thread, while the QApplication exists.
  // `iconFolder` holds "<image>.svg" for the image name of every icon resource it is given
  // (a file system folder or a resource folder such as ":/icons"). Without `kind`, the desktop's kind of tray is
  // detected (DetectTrayKind) and, on a StatusNotifierItem tray, the watcher's comings and goings are followed on the
  // session bus.
  explicit CQtTrayService(QString iconFolder, AvailabilityProbe probe = {},
                          std::optional<TrayKind> kind = std::nullopt);
  ~CQtTrayService() override;
  CQtTrayService(const CQtTrayService&) = delete;
  CQtTrayService& operator=(const CQtTrayService&) = delete;

  // User-interface thread. Where window messages go; none are delivered without a sink. The
  // sink is called directly, on the user-interface thread: a gesture goes from the tray's report
  // through the table of its meaning (Gesture) to the sink, with nothing in between.
  void SetMessageSink(MessageSink sink);
  // User-interface thread. What SetForegroundWindow does for a window (raising is the
  // window's own business); nothing by default.
  void SetForegroundHandler(std::function<void(HWND)> handler);
  // User-interface thread. Who brings an owner's window back from the tray: asked on the
  // tray's gesture for it and when the tray goes away with the owner's icon; nothing by default.
  void SetBringBackHandler(std::function<void(HWND)> handler);
  // Windows that exist, for IsWindow. Any thread.
  void RegisterWindow(HWND hWnd);
  void UnregisterWindow(HWND hWnd);

  // ITrayService. NotifyIcon, RegisterWindowMessage, IsWindow, SetForegroundWindow,
  // PostMessage and TrackPopupMenuEx may be called from any thread; GetCursorPos on the
  // user-interface thread.
  BOOL NotifyIcon(DWORD message, const NOTIFYICONDATAW& data) override;
  UINT RegisterWindowMessage(const CString& name) override;
  BOOL IsWindow(HWND hWnd) override;
  POINT GetCursorPos() override;
  void SetForegroundWindow(HWND hWnd) override;
  void PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) override;
  void TrackPopupMenuEx(const CMenuItem& popup, UINT flags, POINT pt, HWND owner) override;

  // The kind of tray the toolkit uses in this process: StatusNotifierItem when a host is
  // registered with the session bus's org.kde.StatusNotifierWatcher, else XEmbed. Qt decides
  // the same way once, on first use of a tray icon; this makes that first use now.
  static TrayKind DetectTrayKind();
  TrayKind Kind() const { return m_kind; }

  // User-interface thread. The menu a StatusNotifierItem host shows for `owner`'s icons.
  void SetIconMenu(HWND owner, const CMenuItem& popup);

  // User-interface thread: reads an XEmbed tray's availability now, as the timer does.
  void RefreshAvailability();
  // User-interface thread: the StatusNotifierItem watcher came or went (the bus's signal).
  void SetWatcherPresent(bool present);
  // User-interface thread: a StatusNotifierItem host's name (org.kde.StatusNotifierHost-*)
  // came or went.
  void SetHostPresent(const QString& name, bool present);
  // Starts asking the tray for its presence, from any thread.
  void Watch();
  bool TrayAvailable() const { return m_available.load(); }

  // User-interface thread: the icon as shown, after the changes applied so far.
  struct ShownIcon {
    QSystemTrayIcon* widget = nullptr;
    UINT callbackMessage = 0;
    QString imagePath;  // empty while no image was given
    QString tooltip;
  };
  std::optional<ShownIcon> Shown(HWND hWnd, UINT uID) const;
  std::size_t ShownCount() const { return m_shown.size(); }
  // The menu last opened by TrackPopupMenuEx, while it exists.
  QMenu* OpenMenu() const;
  // User-interface thread: a gesture on a shown icon, as the tray reported it. What it means
  // on this kind of tray (TrayGestureIntent) goes straight to its handler.
  void Gesture(HWND hWnd, UINT uID, TrayGesture gesture);

 private:
  using Key = std::pair<HWND, UINT>;

  // One request as the user-interface thread applies it; it keeps no pointer into the
  // caller's data.
  struct Change {
    DWORD message = 0;
    Key key;
    UINT flags = 0;
    UINT callbackMessage = 0;
    QString imagePath;
    QString tooltip;
  };

  struct DeleteLater {
    void operator()(QObject* object) const;
  };

  void Apply(const Change& change);
  void SetAvailable(bool now);
  void FollowStatusNotifierNames();
  void FollowNamesOn(QDBusConnection& bus);
  void UpdateStatusNotifierAvailability();
  void ForgetShown();
  void BringBack(HWND owner);
  void WatchRightButtonReleases();
  void ShowMenu(const CQtMenuNode& popup, UINT flags, POINT pt, HWND owner);
  void ExportMenu(const Key& key, ShownIcon& shown);
  void FillExportedMenu(QMenu& menu, HWND owner, const CQtMenuNode& node);
  ShownIcon TakeIcon(const Key& key);
  void Hide(std::map<Key, ShownIcon>::iterator shown);
  void DropHidden();
  const QIcon& Image(const QString& path);

  AvailabilityProbe m_probe;
  QString m_iconFolder;
  TrayKind m_kind;

  // Any thread, under m_mutex: the icons the tray has, and the windows that exist.
  mutable std::mutex m_mutex;
  // What each icon will show once the queued changes are applied: a change that alters
  // nothing is answered without waking the user-interface thread.
  struct Modelled {
    QString imagePath;
    QString tooltip;
  };
  std::map<Key, Modelled> m_model;
  std::set<HWND> m_windows;
  std::atomic<bool> m_available{false};
  std::atomic<bool> m_watching{false};  // whether the timer should be asking the tray

  // User-interface thread only.
  std::unique_ptr<QObject> m_ui;  // parent of the timer and the icons
  QTimer* m_timer = nullptr;      // owned by m_ui
  std::map<Key, ShownIcon> m_shown;
  // The icons out of the tray (removed, or their tray gone), hidden: an icon added again is the
  // one it was, with its menu, so that a tray that comes and goes all day costs nothing each time.
  std::map<Key, ShownIcon> m_hidden;
  std::map<QString, QIcon> m_images;  // one icon per image file
  std::unique_ptr<QMenu, DeleteLater> m_menu;
  std::map<HWND, CQtMenuNode> m_iconMenus;                // exported on StatusNotifierItem trays
  std::map<Key, std::unique_ptr<QMenu>> m_exportedMenus;  // one per icon, kept with it
  std::unique_ptr<QObject> m_releaseWatch;                // XEmbed: right-button releases
  std::unique_ptr<QObject> m_busWatch;                    // StatusNotifierItem: watcher and hosts
  std::unique_ptr<CQtBusKeeper> m_busKeeper;              // StatusNotifierItem: the bus, across its restarts
  bool m_watcherPresent = true;                           // StatusNotifierItem: as decided at start
  std::set<QString> m_hosts;                              // host names on the bus now
  bool m_hostNamesSeen = false;                           // whether hosts on this desktop show names
  std::unique_ptr<CXEmbedTrayWatch> m_xembedWatch;        // XEmbed: the tray selection's owner
  MessageSink m_sink;  // never empty: a sink that drops everything stands in for none
  std::function<void(HWND)> m_foreground;
  std::function<void(HWND)> m_bringBack;
  CQtUiQueue m_queue;  // work for the user-interface thread, in the order it was asked for
};
