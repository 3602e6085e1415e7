// Resources of a module: icons, strings and menus, looked up by numeric id.
//
// A module is plain data (the program's own table lives in app/res). Lookups return null or
// zero for what a module lacks, so every "missing resource" path can be tested with a
// module that leaves the item out.
#pragma once

#include <string_view>
#include <vector>

#include "platform/vocab/types.h"

struct CIconResource {
  UINT id = 0;
  const char* image = nullptr;  // name of the image the window layer draws for it
};

struct CMenuItem {
  UINT id = 0;                   // command id; 0 for a separator or a popup
  std::u16string_view text;      // empty for a separator
  std::vector<CMenuItem> popup;  // items of a popup; empty for a plain item
  bool separator = false;
};

struct CMenuResource {
  UINT id = 0;
  std::vector<CMenuItem> items;
};

struct CStringResource {
  UINT id = 0;
  std::u16string_view text;
};

struct CResourceModule {
  std::vector<CIconResource> icons;
  std::vector<CStringResource> strings;
  std::vector<CMenuResource> menus;
};

// Icons are shared, read-only module data: loading hands out the entry, releasing is a no-op
// kept for the callers' symmetry.
HICON LoadIconW(HINSTANCE module, UINT id);
void DestroyIcon(HICON icon);

// Copies the string into `buffer` (at most `size` - 1 characters and a terminator) and
// returns its length, 0 when the module has no such string.
int LoadStringW(HINSTANCE module, UINT id, char16_t* buffer, int size);
// Convenience: the string itself, empty when missing.
CString LoadStringText(HINSTANCE module, UINT id);

HMENU LoadMenuW(HINSTANCE module, UINT id);
// The popup at `index` of a loaded menu, or null. A popup is itself a menu item list.
const CMenuItem* GetSubMenu(HMENU menu, int index);
void DestroyMenu(HMENU menu);
