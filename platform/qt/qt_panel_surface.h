// The readings panel on Qt: a widget over the readings frame that shows a back buffer.
//
// The polling worker draws every second, so its side must not allocate: between BeginDraw and
// EndDraw it only records the drawing calls, into slots of its own that are reused, holding no
// lock, and EndDraw hands the whole drawing over at once. The user-interface thread carries the
// drawings handed over out on the buffer (text layout allocates) before it paints, when
// Buffer() is asked for, and when Invalidate wakes it. So the buffer holds either the previous
// drawing or the new one, never half of one. Painting is one copy of the buffer and nothing
// else, so the panel never flickers.
//
// The buffer keeps its logical size but holds device pixels at the screen's ratio, so the text is
// as sharp as the rest of the window at any scale; a window moved to a screen of another ratio
// gets a buffer made anew at that ratio, with the last drawing carried out on it again.
//
// For screen readers the panel is one read-only line of text, "Readings", made of the lines it
// shows; a drawing whose lines differ from the last tells the accessibility bus and is announced,
// one that repeats it is not.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSize>
#include <QWidget>
#include <mutex>
#include <vector>

#include "platform/qt/qt_accessible.h"
#include "platform/qt/qt_dialog_host.h"
#include "platform/qt/qt_ui_wake.h"
#include "platform/ui.h"

class CQtPanelSurface final : public QWidget, public IPanelSurface, public CQtAccessibleText {
  Q_OBJECT

 public:
  CQtPanelSurface(QWidget* parent, int bufferWidth, int bufferHeight);

  // IPanelSurface: any thread; the drawing calls only between BeginDraw and EndDraw, and one
  // drawing at a time (the dialog draws once before its worker starts, then only the worker).
  void GetClientSize(int& width, int& height) override;
  void BeginDraw() override;
  void EndDraw() override;
  void FillRect(int x, int y, int width, int height, COLORREF colour) override;
  void SetTextColor(COLORREF colour) override;
  void TextOut(int x, int y, const CString& text) override;
  void Invalidate() override;

  // A copy of the back buffer with every drawing so far; user-interface thread, for tests.
  QImage Buffer();
  // AccessibleText(): the lines of the last drawing in one line, as a screen reader reads them.
  // The font the lines are drawn in: Verdana 22 pt, or DejaVu Sans where Verdana is missing.
  static QFont PanelFont();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // One recorded drawing call.
  struct DrawCall {
    enum class Kind { Begin, Fill, TextColor, Text } kind = Kind::Begin;
    QRect rect;           // Fill: the area; Text: x, y of the cell's corner
    COLORREF colour = 0;  // Fill, TextColor
    CString text;         // Text; its storage is kept for the next call in this slot
  };
  DrawCall* Record(DrawCall::Kind kind);  // the drawer's next slot, between BeginDraw and EndDraw
  // Carries out the recorded drawings; false when the buffer did not change. User-interface thread.
  bool DrawRecorded();
  // Carries out `count` calls on the buffer; under m_drawMutex.
  void Draw(const DrawCall* calls, std::size_t count);
  // Makes the buffer anew when the widget's device pixel ratio is not the buffer's, and draws the
  // last drawing on it again. User-interface thread.
  void MatchDevicePixelRatio();
  // Takes the lines of the last drawing as the accessible text; tells the bus when it changed.
  void UpdateAccessibleText();
  // Whether the recorded calls are exactly the last drawing carried out. Every call paints
  // opaquely (fills, and text on its own black cell), so drawing it again would change no pixel.
  bool RepeatsLastDrawing() const;

  // The drawer's own, between BeginDraw and EndDraw; no lock.
  std::vector<DrawCall> m_drawing;
  std::size_t m_drawingCount = 0;
  bool m_recording = false;

  std::mutex m_callsMutex;              // taken for a moment at a time; guards the three below
  std::vector<DrawCall> m_calls;        // whole drawings handed over by EndDraw
  std::size_t m_callCount = 0;          // handed over and not yet drawn
  std::vector<DrawCall> m_lastDrawing;  // written by the user-interface thread

  std::mutex m_drawMutex;  // the back buffer, for Buffer() from another thread than painting's
  QImage m_image;
  QSize m_bufferSize;  // in logical pixels, whatever the ratio
  QFont m_font;
  CQtUiWake m_wake;

  mutable std::mutex m_sizeMutex;
  QSize m_clientSize;
};

// The factory the dialog host makes its readings panel with.
CQtChildControl<IPanelSurface> MakeQtPanelSurface(QWidget* parent, UINT id, int bufferWidth, int bufferHeight);
