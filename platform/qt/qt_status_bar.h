// The dialog's six-pane status bar on Qt.
//
// The status update runs on the polling worker and must never wait for the user-interface
// thread: pane geometry and text widths are answered at once from a copy kept under a mutex,
// and the panes and their texts are handed to the user-interface thread as the latest values
// and a wake-up, each pane showing the last text set.
// The worker sets every pane and measures its padded texts every second, so neither may
// allocate once the texts repeat: widths are remembered per text, and each pane has one
// reused text slot that the user-interface thread picks up when woken.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QString>
#include <QWidget>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/qt/qt_accessible.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_ui_wake.h"
#include "platform/ui.h"

class CQtStatusBar final : public QWidget, public IStatusBarBackend, public IQtAccessiblePanes {
  Q_OBJECT

 public:
  CQtStatusBar(QWidget* parent, const QFont& font);

  // IStatusBarBackend: any thread.
  bool SetParts(int count, const int* rightEdges) override;
  bool GetRect(int pane, RECT& rect) override;
  int TextWidth(const CString& text) override;
  bool SetText(int pane, const CString& text) override;

  // The text a pane shows now; user-interface thread.
  QString PaneText(int pane) const override;
  // How many panes there are, and where one lies in the bar; user-interface thread.
  int PaneCount() const override;
  QRect PaneGeometry(int pane) const override;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Pane rectangle in widget coordinates from a copy of the edges; -1 as an edge reaches
  // the bar's right side.
  static QRect PaneRect(const std::vector<int>& edges, int pane, int width, int height);
  // Shows a pane's text; false when the pane showed it already. User-interface thread.
  bool ShowText(int pane, const QString& text);
  void TakePendingTexts();  // user-interface thread

  mutable std::mutex m_mutex;  // guards the four below, read by the polling worker
  std::vector<int> m_edges;
  QFontMetrics m_metrics;
  QSize m_size;
  std::unordered_map<CString, int> m_widths;  // in m_metrics' font

  std::mutex m_pendingMutex;         // guards the four below, written by the polling worker
  std::vector<CString> m_pending;    // per pane: the last text set, not yet shown
  std::vector<char> m_pendingSet;    // per pane: whether m_pending holds a text to show
  std::vector<char> m_pendingKnown;  // per pane: whether m_pending holds any text yet
  int m_pendingParts = -1;           // the number of panes SetParts last gave, until shown; -1 for none
  CQtUiWake m_wake;

  std::vector<QString> m_texts;  // user-interface thread only
};

// The factory the dialog host makes its status bar with.
CQtChildControl<IStatusBarBackend> MakeQtStatusBar(QWidget* parent, UINT id, const QFont& font);
