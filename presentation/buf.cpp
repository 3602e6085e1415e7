#include "presentation/buf.h"

#include "platform/text.h"

namespace {

// Holds the surface between BeginDraw and EndDraw, so that a paint never copies half a drawing.
class CDrawScope {
 public:
  explicit CDrawScope(IPanelSurface& surface) : m_surface(surface) { m_surface.BeginDraw(); }
  ~CDrawScope() { m_surface.EndDraw(); }
  CDrawScope(const CDrawScope&) = delete;
  CDrawScope& operator=(const CDrawScope&) = delete;

 private:
  IPanelSurface& m_surface;
};

constexpr char16_t kPressureSuffix[] = u" \u043C\u043C\u0420\u0442.\u0441\u0442.";

}  // namespace

void CBUF::Init(IDialogHost& host, UINT controlId) {
  m_pSurface = host.CreatePanelSurface(controlId, kBufferWidth, kBufferHeight);
}

void CBUF::DrawValues(int mode, const SensorReport* report) {
  if (m_pSurface == nullptr) return;
  IPanelSurface& surface = *m_pSurface;
  int width = 0;
  int height = 0;
  surface.GetClientSize(width, height);
  {
    CDrawScope scope(surface);
    surface.FillRect(0, 0, width, height, kBackground);
    // Without a report there are no readings to show: the placeholders say so.
    if (mode == 1 || report == nullptr) {
      surface.SetTextColor(kPlaceholder);
      surface.TextOut(3, 5, u"Temperature ----");
      surface.TextOut(4, 40, u"Humidity -----");
      surface.TextOut(4, 75, u"Pressure -----");
    } else {
      surface.SetTextColor(kReadings);
      // "Temperature %+d oC": the temperature always carries its sign.
      m_strLine.assign(u"Temperature ");
      AppendDecimal(m_strLine, report->nTemperature, true);
      m_strLine.append(u" oC");
      surface.TextOut(3, 5, m_strLine);
      // "Humidity %d %"
      m_strLine.assign(u"Humidity ");
      AppendDecimal(m_strLine, report->nHumidity);
      m_strLine.append(u" %");
      surface.TextOut(4, 40, m_strLine);
      // "Pressure %d" and the unit; the word is unsigned, 0 to 65535.
      m_strLine.assign(u"Pressure ");
      AppendDecimal(m_strLine, report->wPressure);
      m_strLine.append(kPressureSuffix);
      surface.TextOut(4, 75, m_strLine);
    }
  }
  surface.Invalidate();
}
