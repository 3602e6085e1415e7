// The readings panel on Qt: a widget over the readings frame that shows a back buffer.
//
// The buffer is drawn on the polling worker between BeginDraw and EndDraw, under a mutex that
// painting also takes, so a paint copies either the previous drawing or the new one, never
// half of one. Painting is one copy of the buffer and nothing else, so the panel never flickers.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSize>
#include <QWidget>
#include <mutex>
#include <optional>

#include "platform/qt/qt_dialog_host.h"
#include "platform/ui.h"

class CQtPanelSurface final : public QWidget, public IPanelSurface {
  Q_OBJECT

 public:
  CQtPanelSurface(QWidget* parent, int bufferWidth, int bufferHeight);

  // IPanelSurface: any thread; the drawing calls only between BeginDraw and EndDraw.
  void GetClientSize(int& width, int& height) override;
  void BeginDraw() override;
  void EndDraw() override;
  void FillRect(int x, int y, int width, int height, COLORREF colour) override;
  void SetTextColor(COLORREF colour) override;
  void TextOut(int x, int y, const CString& text) override;
  void Invalidate() override;

  // A copy of the back buffer, for tests.
  QImage Buffer() const;
  // The font the lines are drawn in: Verdana 22 pt, or DejaVu Sans where Verdana is missing.
  static QFont PanelFont();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  mutable std::mutex m_drawMutex;  // the back buffer and the painter on it
  QImage m_image;
  std::optional<QPainter> m_painter;  // set between BeginDraw and EndDraw
  QFont m_font;

  mutable std::mutex m_sizeMutex;
  QSize m_clientSize;
};

// The factory the dialog host makes its readings panel with.
CQtChildControl<IPanelSurface> MakeQtPanelSurface(QWidget* parent, UINT id, int bufferWidth, int bufferHeight);
