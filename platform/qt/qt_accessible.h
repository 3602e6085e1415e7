// What the monitor window tells screen readers (the accessibility bus, AT-SPI on Linux) beyond
// what Qt's own widgets tell: the readings panel is a static text named by its lines, and the
// status bar's panes are static texts of their own, children of the bar. Qt builds these
// objects only while an accessibility client is active; otherwise none of this costs anything.
#pragma once

class QObject;
class CQtStatusBar;

// Makes Qt ask this layer for the panel's and the status bar's accessible objects. Idempotent;
// the widgets call it when they are made.
void EnsureNimbrelAccessibility();

// Tells the bus that `object`'s accessible name changed, when a client listens.
void NotifyAccessibleNameChanged(QObject* object);

// Tells the bus that pane `pane` of `bar` shows another text, when a client listens.
void NotifyPaneTextChanged(CQtStatusBar* bar, int pane);
