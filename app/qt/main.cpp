// The program's entry point, built with the window toolkit like platform/qt and the icons'
// images: it makes the Qt application, the tray and the dialog's window, and hands them to
// the application object, which runs the monitor dialog.
#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/qt/monitor_app.h"
#include "app/res/icons.h"
#include "app/res/resource.h"
#include "platform/posix/runtime_dir_lock.h"
#include "platform/posix/stop_signals.h"
#include "platform/qt/qt_accessible.h"
#include "platform/qt/qt_bus_single_instance.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_launch_activation.h"
#include "platform/qt/qt_panel_surface.h"
#include "platform/qt/qt_platform_choice.h"
#include "platform/qt/qt_status_bar.h"
#include "platform/qt/qt_tray_service.h"
#include "platform/single_instance.h"
#include "platform/tray_service.h"
#include "presentation/status_text.h"

namespace {

// QApplication keeps a reference to the argument count for its whole life.
int g_argc = 0;
char** g_argv = nullptr;
// The process's exit status: a start that found another monitor but could not reach it failed.
int g_exitStatus = 0;
// This start's launch as its environment gave it, read before Qt's X11 platform takes
// DESKTOP_STARTUP_ID out of the environment for the program's own first window.
LaunchActivation g_launch;

const char* EnvironmentOr(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The program's application id: the menu entry's name, the window's app id on Wayland and the
// session bus name that makes the monitor one per session.
const QString kApplicationId = QStringLiteral("org.nimbrel.Monitor");

std::unique_ptr<ISingleInstance> MakeRuntimeDirClaim() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return std::make_unique<CRuntimeDirLock>(runtimeDir != nullptr ? runtimeDir : "",
                                           kApplicationId.toStdString() + ".lock");
}

// Where the session's one monitor is decided: on the session bus when there is one (so two
// sessions of one user, each with its own bus, each have their monitor), else by a lock in the
// user's runtime directory.
std::unique_ptr<ISingleInstance> MakeSessionClaim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return MakeRuntimeDirClaim();
  // A bus that ends under the monitor is looked for again at the session bus's address, and
  // meanwhile the lock holds the session for it.
  return std::make_unique<CQtBusSingleInstance>(
      bus, kApplicationId,
      [](const QString& name) { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name); },
      MakeRuntimeDirClaim);
}

// How the window's texts read aloud where a voice would spell out signs: a screen reader says
// "oC" as "oh see", the Cyrillic unit letter by letter in an English voice, and a placeholder
// of dashes as "4 dash characters". The window still draws exactly the signs.
CSpokenForms ReadAloudForms() {
  const QString noReading = QStringLiteral("no reading");
  return CSpokenForms({{QStringLiteral("oC"), QStringLiteral("degrees Celsius")},
                       {QString::fromUtf16(kPressureUnit), QStringLiteral("millimetres of mercury")},
                       {QStringLiteral("----"), noReading},
                       {QStringLiteral("-----"), noReading},
                       {QStringLiteral("------"), noReading}});
}

class CQtMonitorShell final : public IMonitorShell {
 public:
  CQtMonitorShell(int& argc, char** argv) : m_app(argc, argv) {
    // The window hides itself in the tray, and the About box may be the only window shown:
    // neither closing nor hiding a window ends the program, only the dialog's end does.
    QApplication::setQuitOnLastWindowClosed(false);
    ActivateOnlyWhenAsked();
    // The name screen readers say for the program and StatusNotifierItem hosts show as the tray
    // icon's title (the binary's name otherwise). Not the display name: Qt would add that to
    // the window's caption.
    QApplication::setApplicationName(QStringLiteral("Nimbrel Monitor"));
    // The menu entry the window belongs to (dist/org.nimbrel.Monitor.desktop): Wayland
    // compositors take it as the window's app id. On X11 this Qt puts nothing of it on the
    // window; taskbars there (Plasma's too) match the entry's StartupWMClass to WM_CLASS, whose
    // class is the application name above.
    QGuiApplication::setDesktopFileName(kApplicationId);
    // Before the tray, the window and the adapter: a start that is not the session's monitor
    // shows and touches nothing.
    m_claim = MakeSessionClaim();
    m_start = ClaimSessionOrHandOver(
        *m_claim, g_launch, [this](const LaunchActivation& launch) { BringWindowForward(launch); },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!TheOne()) return;
    const QString icons = ProgramIconFolder();
    // The program's icon for every window that sets none of its own (the About box), so that
    // title bars and task managers show it rather than a generic one.
    QApplication::setWindowIcon(QIcon(icons + QStringLiteral("/app.svg")));
    m_tray = std::make_unique<CQtTrayService>(icons);
    m_host = std::make_unique<CQtDialogHost>(QtDialogIds{IDC_READINGS, WM_TRAYNOTIFY}, icons, ControlFactories());
    SetSpokenForms(m_host.get(), ReadAloudForms());  // before the dialog shows its first texts
    const HWND hWnd = m_host->GetSafeHwnd();
    m_tray->RegisterWindow(hWnd);
    // The tray's messages go straight to the window, which passes on only those for itself.
    m_tray->SetMessageSink(std::bind_front(&CQtDialogHost::PostedMessage, m_host.get()));
    m_tray->SetForegroundHandler([this](HWND target) {
      if (m_host && target == m_host->GetSafeHwnd()) m_host->SetForegroundWindow();
    });
    m_tray->SetBringBackHandler([this](HWND target) {
      if (m_host && target == m_host->GetSafeHwnd()) m_host->BringBackFromTray();
    });
    // A StatusNotifierItem host draws the tray menu itself: it gets the dialog's tray menu with
    // the icon, and its commands come back to the dialog as those of the menu it shows.
    if (HMENU menu = LoadMenuW(&ProgramResources(), IDR_TRAYMENU); menu != nullptr) {
      if (const CMenuItem* popup = GetSubMenu(menu, 0); popup != nullptr) m_tray->SetIconMenu(hWnd, *popup);
      DestroyMenu(menu);
    }
  }

  ~CQtMonitorShell() override {
    if (!TheOne()) return;
    m_tray->SetMessageSink({});
    m_tray->SetForegroundHandler({});
    m_tray->SetBringBackHandler({});
    m_tray->UnregisterWindow(m_host->GetSafeHwnd());
    m_host.reset();
    m_tray.reset();
  }

  CQtMonitorShell(const CQtMonitorShell&) = delete;
  CQtMonitorShell& operator=(const CQtMonitorShell&) = delete;

  // What the claim decided. Unless Run, another monitor runs in this session: it was asked for
  // its window, and this shell has neither tray nor window.
  SessionStart Start() const { return m_start; }
  bool TheOne() const { return m_start == SessionStart::Run; }

  IDialogHost& Host() override { return *m_host; }
  ITrayService& Tray() override { return *m_tray; }

  int RunModal(IDialogEvents& events) override {
    m_host->SetEvents(&events);
    // SIGTERM, SIGHUP and SIGINT end the dialog as Exit does, on this thread, with the one
    // shutdown: the tray icon removed, the workers stopped, the pipes closed.
    std::unique_ptr<QSocketNotifier> stops;
    if (m_stopSignals.Fd() >= 0) {
      stops = std::make_unique<QSocketNotifier>(m_stopSignals.Fd(), QSocketNotifier::Read);
      QObject::connect(stops.get(), &QSocketNotifier::activated, m_host.get(), [this] {
        if (m_stopSignals.Take()) m_host->reject();
      });
    }
    const int result = m_host->RunModal();
    m_host->SetEvents(nullptr);
    return result;
  }

 private:
  static QtControlFactories ControlFactories() { return {MakeQtStatusBar, MakeQtPanelSurface}; }

  // Another start asked for the window.
  void BringWindowForward(const LaunchActivation& launch) {
    if (m_host) m_host->ComeForward(launch);
  }

  CStopSignals m_stopSignals;  // first: a stop that comes during start-up waits for the dialog
  QApplication m_app;
  std::unique_ptr<ISingleInstance> m_claim;  // held until the tray and the window are gone
  SessionStart m_start = SessionStart::HandedOver;
  std::unique_ptr<CQtTrayService> m_tray;
  std::unique_ptr<CQtDialogHost> m_host;
};

std::unique_ptr<IMonitorShell> CreateQtMonitorShell() {
  auto shell = std::make_unique<CQtMonitorShell>(g_argc, g_argv);
  if (shell->Start() == SessionStart::Unreached) g_exitStatus = 1;
  if (!shell->TheOne()) return nullptr;
  return shell;
}

// Answers --help and --version; false for any other command line. They are answered before
// Qt starts, so that they work where there is no display (a terminal over ssh, a package check).
bool AnswerInfoOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(
          "Usage: nimbrel-monitor [Qt options]\n"
          "Shows the readings of a Nimbrel USB weather-sensor adapter in a window and the tray,\n"
          "and rewrites them to nimbrel.txt in the current directory for other programs.\n"
          "\n"
          "  -h, --help     show this help and exit\n"
          "  --version      show the version and exit\n"
          "\n"
          "Qt's own options apply, for example -platform xcb. In the window, Alt+Space,\n"
          "Shift+F10, the Menu key or a right-click opens the menu with About and Exit.\n"
          "See nimbrel-monitor(1).\n",
          stdout);
      return true;
    }
    if (arg == "--version") {
      std::fputs("nimbrel-monitor " NIMBREL_VERSION "\n", stdout);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return 0;
  // Besides --help and --version the monitor has no command line of its own; Qt takes its
  // options (-platform and the like) and the rest is ignored.
  g_argc = argc;
  g_argv = argv;
  g_launch = {EnvironmentOr("DESKTOP_STARTUP_ID"), EnvironmentOr("XDG_ACTIVATION_TOKEN")};
  ApplyQtPlatformChoice(argc, argv);
  SetMonitorShellFactory(CreateQtMonitorShell);
  theApp.InitInstance();
  return g_exitStatus;
}
