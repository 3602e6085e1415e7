// The monitor dialog's window on Qt: lays out the dialog template, gives the dialog the
// window services it asks for (IDialogHost) and turns what the user does into the dialog's
// handlers (IDialogEvents). Everything here runs on the user-interface thread.
#pragma once

#include <QDialog>
#include <QFont>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/single_instance.h"
#include "platform/ui.h"

class QEventLoop;

// The templates' font: the application's default user-interface font at 8 points. The
// templates name "MS Shell Dlg" 8 pt, which is simply the desktop's dialog font; here that is
// whatever the desktop gives as its sans font (DejaVu Sans on a plain system).
QFont DialogFont();

// Dialog units of one font, as the templates give positions and sizes: a horizontal unit is a
// quarter of the font's average character width, a vertical unit an eighth of its height.
struct CDialogUnits {
  int baseX = 1;
  int baseY = 1;

  static CDialogUnits ForFont(const QFont& font);
  int X(int dlu) const;
  int Y(int dlu) const;
  QRect Rect(int x, int y, int width, int height) const;
};

// A child control made by its own backend: the widget the host places and the interface the
// logic drives. The widget belongs to its Qt parent.
template <class Backend>
struct CQtChildControl {
  QWidget* widget = nullptr;
  Backend* backend = nullptr;
};

// How the host makes the controls it does not draw itself.
struct QtControlFactories {
  // The status bar, in the dialog's font; the host places it.
  std::function<CQtChildControl<IStatusBarBackend>(QWidget* parent, UINT id, const QFont& font)> statusBar;
  // The readings panel with a back buffer of `bufferWidth` x `bufferHeight` pixels.
  std::function<CQtChildControl<IPanelSurface>(QWidget* parent, UINT id, int bufferWidth, int bufferHeight)>
      panelSurface;
};

// The program's own numbers the window answers to: the readings control its template places,
// and the message the tray icon posts to it.
struct QtDialogIds {
  UINT readingsControl = 0;
  UINT trayNotifyMessage = 0;
};

class CQtDialogHost final : public QDialog, public IDialogHost {
  Q_OBJECT

 public:
  // `iconFolder` holds "<image>.svg" for the image name of every icon the dialog sets.
  CQtDialogHost(QtDialogIds ids, QString iconFolder, QtControlFactories factories = {});
  ~CQtDialogHost() override;
  CQtDialogHost(const CQtDialogHost&) = delete;
  CQtDialogHost& operator=(const CQtDialogHost&) = delete;

  // Where the window's events go; OnInitDialog runs just before the window is first shown.
  void SetEvents(IDialogEvents* events) { m_events = events; }

  // Shows the window and runs until EndDialog; returns the result EndDialog was given.
  // Unlike QDialog::exec(), hiding the window (to the tray) does not end the run.
  int RunModal();

  // A message posted to this window by the tray: its callback message, or a command chosen in
  // one of its menus. Messages for another window are ignored.
  void PostedMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  // Brings the window back from the tray (IDialogEvents::OnBringBackFromTray), while it runs.
  void BringBackFromTray();
  // A later start of the program asked for the window: back from the tray, or back to normal,
  // and in front, as that start's `launch` (qt_launch_activation.h).
  void ComeForward(const LaunchActivation& launch);

  // Opens the system menu with its top-left corner at `globalPos`.
  void ShowSystemMenu(const QPoint& globalPos);

  const CDialogUnits& Units() const { return m_units; }
  QRect ReadingsFrame() const { return m_readingsFrame; }
  QDialog* AboutBox() const { return m_aboutBox.get(); }
  QMenu* OpenPopupMenu() const { return m_popupMenu.data(); }
  QMenu* OpenSystemMenu() const { return m_systemMenu.data(); }

  // IDialogHost
  HWND GetSafeHwnd() override { return m_hWnd; }
  void SetWindowIcon(HICON icon) override;
  IStatusBarBackend* CreateStatusBar(UINT id) override;
  IPanelSurface* CreatePanelSurface(UINT controlId, int width, int height) override;
  bool HasSystemMenu() override { return true; }
  void AppendSystemMenuSeparator() override;
  void AppendSystemMenuItem(UINT id, const CString& text) override;
  void ShowWindow(int command) override;
  bool IsIconic() override;
  void SetForegroundWindow() override;
  POINT GetCursorPos() override;
  void TrackPopupMenu(const CMenuItem& popup, UINT flags, POINT pt) override;
  void ShowAboutBox(const CString& serialText) override;
  void DefaultSysCommand(UINT id) override;
  void EndDialog(int result) override;

  void setVisible(bool visible) override;
  // QDialog's own ways to end (Esc, Enter) go to the dialog, which ends itself by EndDialog.
  void accept() override;
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // While the About box is open the monitor window takes no input, as an owner of a modal box
  // takes none; the tray icon keeps answering, so Exit stays in reach from the tray.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct SystemMenuItem {
    UINT id = 0;  // 0 for a separator
    QString text;
  };

  // Delivers a system command from the event loop, never from inside the window event that
  // caused it (closing or minimising is still under way there).
  void PostSysCommand(UINT id);
  void MinimizeQuietly();
  void ShowFromHidden();
  // Where a menu opened from the keyboard goes: at the focused control's corner.
  QPoint KeyboardMenuPosition() const;
  bool Running() const { return m_events != nullptr && !m_ended; }

  QtDialogIds m_ids;
  QString m_iconFolder;
  QtControlFactories m_factories;
  IDialogEvents* m_events = nullptr;
  QFont m_font;
  CDialogUnits m_units;
  QRect m_readingsFrame;
  HWND m_hWnd = 0;
  std::vector<SystemMenuItem> m_systemMenuItems;
  QPointer<QMenu> m_popupMenu;
  QPointer<QMenu> m_systemMenu;
  std::unique_ptr<QDialog> m_aboutBox;  // a top-level window of its own: it has no parent
  QEventLoop* m_loop = nullptr;
  bool m_initialised = false;
  bool m_ended = false;
  // Set while the window layer itself minimises the window or takes the minimise off a hidden
  // one: changeEvent then reports no minimise to the dialog.
  bool m_changingStateQuietly = false;
};
