// What the monitor window tells screen readers (the accessibility bus, AT-SPI on Linux) beyond
// what Qt's own widgets tell: the readings panel is a static text named by its lines, and the
// status bar's panes are static texts of their own, children of the bar. Qt builds these
// objects only while an accessibility client is active; otherwise none of this costs anything.
//
// A widget takes part by deriving from one of the two small interfaces below: this file knows
// them, not the widgets, which include it and not the other way round.
#pragma once

#include <QRect>
#include <QString>

class QObject;
class QWidget;

// A widget that a screen reader reads as one static text, named by what it shows.
class IQtAccessibleText {
 public:
  // User-interface thread.
  virtual QString AccessibleText() const = 0;

 protected:
  ~IQtAccessibleText() = default;
};

// A widget that paints a row of panes, each read as a static text of its own.
class IQtAccessiblePanes {
 public:
  // User-interface thread. Geometry in the widget's coordinates.
  virtual int PaneCount() const = 0;
  virtual QString PaneText(int pane) const = 0;
  virtual QRect PaneGeometry(int pane) const = 0;

 protected:
  ~IQtAccessiblePanes() = default;
};

// Makes Qt ask this layer for the accessible objects of the widgets above. Idempotent; the
// widgets call it when they are made.
void EnsureNimbrelAccessibility();

// Tells the bus that `object`'s accessible name changed, when a client listens.
void NotifyAccessibleNameChanged(QObject* object);

// Tells the bus that pane `pane` of `bar` (an IQtAccessiblePanes) shows another text, when a
// client listens.
void NotifyPaneTextChanged(QWidget* bar, int pane);
