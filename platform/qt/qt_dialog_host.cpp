#include "platform/qt/qt_dialog_host.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEventLoop>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/qt/qt_accessible.h"
#include "platform/qt/qt_launch_activation.h"
#include "platform/qt/qt_menu.h"

namespace {

// The main template: client area, and the black frame that holds the readings panel.
constexpr int kClientWidthDlu = 237;
constexpr int kClientHeightDlu = 96;
constexpr int kFrameX = 7, kFrameY = 7, kFrameWidth = 223, kFrameHeight = 78;

// The About template.
constexpr int kAboutWidthDlu = 144;
constexpr int kAboutHeightDlu = 63;
constexpr int kIconPixels = 32;  // an icon static takes its icon's size, not the template's

// The template's window: a fixed-size top-level window with a title, a system menu, a
// minimise box and a close box, and no maximise box. On X11 that is a normal top-level
// window: Qt gives a Qt::Dialog the dialog window type and makes it transient for its hidden
// group leader, and Mutter (GNOME) will not minimise such a window by any of its own means
// (Super+H, the window menu, a pager's request), so the tray could not be reached there.
// QDialog keeps its keys (Esc, Return) and its modal run either way.
constexpr Qt::WindowFlags kMainWindowFlags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                             Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                             Qt::WindowCloseButtonHint;

const char* const kCaption = "NIMBREL_USB_RS485";
const char* const kAboutCaption = "About Nimbrel";

// Rounds a * b / c to the nearest integer, as the templates' unit conversion does.
int MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

class CQtAboutBox final : public QDialog {
 public:
  CQtAboutBox(const QFont& font, const QIcon& appIcon, const CString& serialText)
      : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QString::fromLatin1(kAboutCaption));
    setFont(font);
    // Not modal to the whole application: that would block the tray icon too, and with it the
    // way out of a program whose window is in the tray. The host keeps its own window from
    // taking input while the box is open instead.
    setWindowModality(Qt::NonModal);
    const CDialogUnits units = CDialogUnits::ForFont(font);
    setFixedSize(units.X(kAboutWidthDlu), units.Y(kAboutHeightDlu));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(units.Rect(87, 7, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* name = new QLabel(QStringLiteral("Nimbrel"), this);
    name->setGeometry(units.Rect(32, 14, 50, 11));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("IDI_APP"));
    icon->setGeometry(units.X(7), units.Y(7), kIconPixels, kIconPixels);
    // The program's icon, as the dialog gave it to its window.
    if (!appIcon.isNull()) icon->setPixmap(appIcon.pixmap(kIconPixels, kIconPixels));

    // The template's line is sized for a narrower font: a serial with three-digit bytes would
    // be cut off, so the line may grow up to the box's right margin.
    auto* serial = new QLabel(ToQString(serialText), this);
    serial->setObjectName(QStringLiteral("IDC_SERIAL"));
    QRect line = units.Rect(32, 30, 74, 8);
    const int needed = QFontMetrics(font).horizontalAdvance(serial->text()) + 1;
    line.setWidth(std::min(std::max(line.width(), needed), width() - units.X(7) - line.left()));
    serial->setGeometry(line);

    ok->setFocus();
  }
};

std::atomic<HWND> g_nextWindowId{1};

}  // namespace

QFont DialogFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  return font;
}

CDialogUnits CDialogUnits::ForFont(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  CDialogUnits units;
  units.baseX = std::max(1, (width / 26 + 1) / 2);  // the 52 characters' average, rounded
  units.baseY = std::max(1, metrics.height());
  return units;
}

int CDialogUnits::X(int dlu) const { return MulDiv(dlu, baseX, 4); }
int CDialogUnits::Y(int dlu) const { return MulDiv(dlu, baseY, 8); }

QRect CDialogUnits::Rect(int x, int y, int width, int height) const { return {X(x), Y(y), X(width), Y(height)}; }

CQtDialogHost::CQtDialogHost(QtDialogIds ids, QString iconFolder, QtControlFactories factories)
    : QDialog(nullptr, kMainWindowFlags),
      m_ids(ids),
      m_iconFolder(std::move(iconFolder)),
      m_factories(std::move(factories)),
      m_font(DialogFont()),
      m_units(CDialogUnits::ForFont(m_font)),
      m_hWnd(g_nextWindowId.fetch_add(1)) {
  setWindowTitle(QString::fromLatin1(kCaption));
  setFont(m_font);
  setFixedSize(m_units.X(kClientWidthDlu), m_units.Y(kClientHeightDlu));
  m_readingsFrame = m_units.Rect(kFrameX, kFrameY, kFrameWidth, kFrameHeight);
  setSizeGripEnabled(false);
  SetAccessibleFrame(this);  // the main window to a screen reader, which finds its status bar
}

CQtDialogHost::~CQtDialogHost() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

int CQtDialogHost::RunModal() {
  if (m_ended) return result();
  QEventLoop loop;
  m_loop = &loop;
  show();
  if (!m_ended) loop.exec(QEventLoop::DialogExec);
  m_loop = nullptr;
  return result();
}

void CQtDialogHost::setVisible(bool visible) {
  if (visible && !m_initialised) {
    m_initialised = true;
    move(0, 0);  // the template places the dialog at the origin, not centred
    if (m_events != nullptr) m_events->OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CQtDialogHost::PostedMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hWnd != m_hWnd || !Running()) return;
  if (message == m_ids.trayNotifyMessage && message != 0) {
    m_events->OnTrayNotify(wParam, lParam);
  } else if (message == WM_COMMAND) {
    m_events->OnCommand(static_cast<UINT>(wParam & 0xFFFF));
  }
}

void CQtDialogHost::BringBackFromTray() {
  if (Running()) m_events->OnBringBackFromTray();
}

void CQtDialogHost::ComeForward(const LaunchActivation& launch) {
  BringForwardAsLaunched(*this, launch, [this] {
    BringBackFromTray();
    SetForegroundWindow();
  });
}

void CQtDialogHost::SetWindowIcon(HICON icon) {
  if (icon == nullptr || icon->image == nullptr) return;
  setWindowIcon(QIcon(m_iconFolder + QLatin1Char('/') + QLatin1String(icon->image) + QStringLiteral(".svg")));
}

IStatusBarBackend* CQtDialogHost::CreateStatusBar(UINT id) {
  if (!m_factories.statusBar) return nullptr;
  const CQtChildControl<IStatusBarBackend> bar = m_factories.statusBar(this, id, m_font);
  if (bar.widget == nullptr) return bar.backend;
  // Like the original control, the bar lies over the bottom of the client area at full width
  // and chooses its own height; the window does not grow for it.
  const int barHeight = bar.widget->sizeHint().height();
  bar.widget->setGeometry(0, height() - barHeight, width(), barHeight);
  bar.widget->raise();
  bar.widget->show();
  return bar.backend;
}

IPanelSurface* CQtDialogHost::CreatePanelSurface(UINT controlId, int width, int height) {
  if (controlId != m_ids.readingsControl || !m_factories.panelSurface) return nullptr;
  const CQtChildControl<IPanelSurface> panel = m_factories.panelSurface(this, controlId, width, height);
  if (panel.widget != nullptr) {
    panel.widget->setGeometry(m_readingsFrame.adjusted(1, 1, -1, -1));  // inside the black frame
    panel.widget->show();
    // The window opens with the focus on the readings, where a screen reader starts reading.
    panel.widget->setFocus(Qt::OtherFocusReason);
  }
  return panel.backend;
}

void CQtDialogHost::AppendSystemMenuSeparator() { m_systemMenuItems.push_back({0, {}}); }

void CQtDialogHost::AppendSystemMenuItem(UINT id, const CString& text) {
  m_systemMenuItems.push_back({id, ToQString(text)});
}

void CQtDialogHost::ShowSystemMenu(const QPoint& globalPos) {
  if (m_systemMenu) m_systemMenu->close();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const bool minimized = isMinimized();
  CQtMenuNode items;
  items.children = {CQtMenuNode::Item(SC_RESTORE, QStringLiteral("Restore"), minimized),
                    CQtMenuNode::Item(SC_MINIMIZE, QStringLiteral("Minimize"), !minimized),
                    CQtMenuNode::Item(SC_CLOSE, QStringLiteral("Close"))};
  for (const SystemMenuItem& item : m_systemMenuItems)
    items.children.push_back(item.id == 0 ? CQtMenuNode::Separator() : CQtMenuNode::Item(item.id, item.text));
  FillMenu(*menu, items, [this](UINT id) { PostSysCommand(id); });
  m_systemMenu = menu;
  menu->popup(globalPos);
}

void CQtDialogHost::ShowWindow(int command) {
  switch (command) {
    case SW_HIDE:
      hide();
      break;
    case SW_SHOW:
      ShowFromHidden();
      break;
    case SW_MINIMIZE:
      MinimizeQuietly();
      break;
    case SW_RESTORE:
      showNormal();
      activateWindow();
      break;
    default:
      break;
  }
}

bool CQtDialogHost::IsIconic() { return isMinimized(); }

void CQtDialogHost::SetForegroundWindow() {
  raise();
  activateWindow();
}

POINT CQtDialogHost::GetCursorPos() {
  const QPoint pos = QCursor::pos();
  return {pos.x(), pos.y()};
}

void CQtDialogHost::TrackPopupMenu(const CMenuItem& popup, UINT flags, POINT pt) {
  if (m_popupMenu) m_popupMenu->close();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  FillMenu(*menu, CQtMenuNode::From(popup), [this](UINT id) {
    if (Running()) m_events->OnCommand(id);
  });
  m_popupMenu = menu;
  menu->popup(PlaceMenu(menu->sizeHint(), pt, flags));
}

void CQtDialogHost::ShowAboutBox(const CString& serialText) {
  if (m_ended) return;
  if (m_aboutBox) m_aboutBox->close();
  m_aboutBox = std::make_unique<CQtAboutBox>(m_font, windowIcon(), serialText);
  QDialog* box = m_aboutBox.get();
  qApp->installEventFilter(this);
  connect(box, &QDialog::finished, this, [this] { qApp->removeEventFilter(this); });
  m_aboutBox->show();
  m_aboutBox->raise();
  m_aboutBox->activateWindow();
}

bool CQtDialogHost::eventFilter(QObject* watched, QEvent* event) {
  if (!m_aboutBox || !m_aboutBox->isVisible()) return QDialog::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  const bool ours = widget != nullptr && (widget == this || isAncestorOf(widget));
  if (!ours) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::ContextMenu:
    case QEvent::Wheel:
    case QEvent::ShortcutOverride:
      return true;
    case QEvent::Close:
      event->ignore();  // the window manager's close box of the owner does nothing meanwhile
      return true;
    default:
      return QDialog::eventFilter(watched, event);
  }
}

void CQtDialogHost::DefaultSysCommand(UINT id) {
  switch (id & 0xFFF0) {  // the low four bits of a system command are the system's own
    case SC_CLOSE:
      if (Running()) m_events->OnCancel();
      break;
    case SC_MINIMIZE:
      MinimizeQuietly();
      break;
    case SC_RESTORE:
      showNormal();
      break;
    default:
      break;
  }
}

void CQtDialogHost::EndDialog(int result) {
  m_ended = true;
  if (m_popupMenu) m_popupMenu->close();
  if (m_systemMenu) m_systemMenu->close();
  if (m_aboutBox) {
    m_aboutBox->close();
    m_aboutBox.reset();
  }
  QDialog::done(result);
  if (m_loop != nullptr) m_loop->exit(result);
}

void CQtDialogHost::accept() {
  if (Running()) m_events->OnOK();
}

void CQtDialogHost::reject() {
  if (Running()) m_events->OnCancel();
}

void CQtDialogHost::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const int key = event->key();
  if (mods == Qt::NoModifier && key == Qt::Key_Escape) {
    reject();
  } else if (mods == Qt::NoModifier && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
    accept();
  } else if (mods == Qt::AltModifier && key == Qt::Key_Space) {
    ShowSystemMenu(mapToGlobal(QPoint(0, 0)));
  } else if ((mods == Qt::NoModifier && key == Qt::Key_Menu) || (mods == Qt::ShiftModifier && key == Qt::Key_F10)) {
    // The keyboard's way to the menu a right-click opens, where window managers keep
    // Alt+Space for their own: it opens at the focused control, as keyboard menus do.
    ShowSystemMenu(KeyboardMenuPosition());
  } else if (mods == Qt::AltModifier && key == Qt::Key_F4) {
    PostSysCommand(SC_CLOSE);  // without a window manager nobody else turns it into a close
  } else {
    QDialog::keyPressEvent(event);
    return;
  }
  event->accept();
}

void CQtDialogHost::closeEvent(QCloseEvent* event) {
  if (m_ended) {
    event->accept();
    return;
  }
  // The close box and the window manager's close are a system command the dialog decides on.
  event->ignore();
  PostSysCommand(SC_CLOSE);
}

void CQtDialogHost::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange || m_changingStateQuietly) return;
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  const bool wasMinimized = (change->oldState() & Qt::WindowMinimized) != 0;
  if (wasMinimized || !isMinimized()) return;
  if (m_aboutBox && m_aboutBox->isVisible()) {
    // The window keeps its state while the About box is open: the window manager's minimise
    // (its button, a key binding, the taskbar) is undone, and nothing goes to the tray.
    QMetaObject::invokeMethod(
        this, [this] { showNormal(); }, Qt::QueuedConnection);
    return;
  }
  // The window manager has already minimised the window; the dialog decides what follows
  // (the tray), as it would for a minimise command it received before the fact.
  PostSysCommand(SC_MINIMIZE);
}

void CQtDialogHost::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  // The Menu key may come twice, as the key and as the context menu Qt makes of it: the menu
  // it opened already stays.
  if (event->reason() == QContextMenuEvent::Keyboard) {
    if (!m_systemMenu) ShowSystemMenu(KeyboardMenuPosition());
    return;
  }
  ShowSystemMenu(event->globalPos());
}

QPoint CQtDialogHost::KeyboardMenuPosition() const {
  const QWidget* focus = focusWidget();
  return focus != nullptr ? focus->mapToGlobal(QPoint(0, 0)) : mapToGlobal(QPoint(0, 0));
}

void CQtDialogHost::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // The black frame around the readings, filled whole rather than outlined: a one-pixel line
  // scaled to 1.5 or 2 leaves a light seam of device pixels between it and the panel.
  QPainter painter(this);
  painter.fillRect(m_readingsFrame, Qt::black);
}

void CQtDialogHost::PostSysCommand(UINT id) {
  QMetaObject::invokeMethod(
      this,
      [this, id] {
        if (Running()) m_events->OnSysCommand(id, 0);
      },
      Qt::QueuedConnection);
}

void CQtDialogHost::ShowFromHidden() {
  // A window hidden while minimised (in the tray) is shown normal. Mapped still minimised, X11
  // maps it iconic, and the restore that follows has to map it again; Mutter confirms the
  // iconic state only after that, which reads here as a fresh minimise and sent the window
  // straight back to the tray.
  if (!isVisible() && isMinimized()) {
    m_changingStateQuietly = true;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    m_changingStateQuietly = false;
  }
  show();
}

void CQtDialogHost::MinimizeQuietly() {
  m_changingStateQuietly = true;
  showMinimized();
  m_changingStateQuietly = false;
}
