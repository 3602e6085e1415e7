// The one way the window layer builds and places menus: the window's system menu and popup
// menus, the tray's menus shown at the cursor and the menu it exports to tray hosts.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>
#include <vector>

#include "platform/vocab/resources.h"
#include "platform/vocab/types.h"

class QMenu;

// A menu with texts of its own: it can be kept, or shown later on another thread, after the
// resource it was read from is gone.
struct CQtMenuNode {
  UINT id = 0;
  QString text;
  bool separator = false;
  bool enabled = true;
  std::vector<CQtMenuNode> children;

  static CQtMenuNode From(const CMenuItem& item);
  static CQtMenuNode Item(UINT id, QString text, bool enabled = true);
  static CQtMenuNode Separator();
};

// Adds `popup`'s items to `menu`: separators, sub-menus and items; choosing an item calls
// `choose` with its command id (each action also carries the id as its data).
void FillMenu(QMenu& menu, const CQtMenuNode& popup, const std::function<void(UINT)>& choose);

// Where a menu of `size` has its top-left corner when shown at `pt` with TrackPopupMenu's
// alignment flags (left and top unless the flags say otherwise).
QPoint PlaceMenu(QSize size, POINT pt, UINT flags);
