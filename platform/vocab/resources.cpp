/*
 * Finds icons, strings and menus by searching the module's tables in order, so the first entry
 * with a matching id wins. Returned pointers lead into those tables and stay valid only while the
 * module's vectors are unchanged.
 */
#include "platform/vocab/resources.h"

HICON LoadIconW(HINSTANCE module, UINT id) {
  if (module == nullptr) return nullptr;
  for (const auto& icon : module->icons)
    if (icon.id == id) return &icon;
  return nullptr;
}

void DestroyIcon(HICON) {}

int LoadStringW(HINSTANCE module, UINT id, char16_t* buffer, int size) {
  if (module == nullptr || buffer == nullptr || size <= 0) return 0;
  for (const auto& s : module->strings) {
    if (s.id != id) continue;
    int n = static_cast<int>(s.text.size());
    // Leaves room for the terminator: with size 256, a text of 300 units is cut to 255.
    if (n > size - 1) n = size - 1;
    s.text.copy(buffer, static_cast<std::size_t>(n));
    buffer[n] = u'\0';
    return n;
  }
  buffer[0] = u'\0';
  return 0;
}

CString LoadStringText(HINSTANCE module, UINT id) {
  char16_t buf[256];
  int n = LoadStringW(module, id, buf, 256);
  return CString(buf, static_cast<std::size_t>(n));
}

HMENU LoadMenuW(HINSTANCE module, UINT id) {
  if (module == nullptr) return nullptr;
  for (const auto& m : module->menus)
    if (m.id == id) return &m;
  return nullptr;
}

const CMenuItem* GetSubMenu(HMENU menu, int index) {
  if (menu == nullptr || index < 0 || static_cast<std::size_t>(index) >= menu->items.size()) return nullptr;
  const CMenuItem& item = menu->items[static_cast<std::size_t>(index)];
  // A plain item or separator gives null, just as an index out of range does.
  return item.popup.empty() ? nullptr : &item;
}

void DestroyMenu(HMENU) {}
