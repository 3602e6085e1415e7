/*
 * A menu is first built as a tree of nodes, which FillMenu turns into Qt actions; PlaceMenu
 * separately computes the corner where the finished menu opens.
 */
#include "platform/qt/qt_menu.h"

#include <QAction>
#include <QMenu>

namespace {

constexpr UINT kRightAlign = 0x0008;    // TPM_RIGHTALIGN
constexpr UINT kVCenterAlign = 0x0010;  // TPM_VCENTERALIGN

}  // namespace

CQtMenuNode CQtMenuNode::From(const CMenuItem& item) {
  CQtMenuNode node;
  node.id = item.id;
  node.text = QString::fromUtf16(item.text.data(), static_cast<qsizetype>(item.text.size()));
  node.separator = item.separator;
  // Copies sub-menus depth first; enabled is not taken from the item, so converted entries keep
  // the default, true.
  for (const CMenuItem& child : item.popup) node.children.push_back(From(child));
  return node;
}

CQtMenuNode CQtMenuNode::Item(UINT id, QString text, bool enabled) {
  CQtMenuNode node;
  node.id = id;
  node.text = std::move(text);
  node.enabled = enabled;
  return node;
}

CQtMenuNode CQtMenuNode::Separator() {
  CQtMenuNode node;
  node.separator = true;
  return node;
}

void FillMenu(QMenu& menu, const CQtMenuNode& popup, const std::function<void(UINT)>& choose) {
  for (const CQtMenuNode& item : popup.children) {
    if (item.separator) {
      menu.addSeparator();
    } else if (!item.children.empty()) {
      // The same callback goes down every level; an entry with children uses neither its id nor
      // its enabled flag.
      FillMenu(*menu.addMenu(item.text), item, choose);
    } else {
      QAction* action = menu.addAction(item.text);
      action->setData(item.id);
      action->setEnabled(item.enabled);
      const UINT id = item.id;
      // Captured by value, since the node tree may be gone when the user chooses.
      QObject::connect(action, &QAction::triggered, &menu, [choose, id] { choose(id); });
    }
  }
}

QPoint PlaceMenu(QSize size, POINT pt, UINT flags) {
  QPoint pos(pt.x, pt.y);
  // Centre wins over right: 100 wide at x 300 starts at 250, right-aligned at 200.
  if (flags & TPM_CENTERALIGN)
    pos.rx() -= size.width() / 2;
  else if (flags & kRightAlign)
    pos.rx() -= size.width();
  if (flags & TPM_BOTTOMALIGN)
    pos.ry() -= size.height();
  else if (flags & kVCenterAlign)
    pos.ry() -= size.height() / 2;
  return pos;
}
