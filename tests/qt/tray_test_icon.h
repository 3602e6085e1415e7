// The one icon the tray tests put in the tray: its owner, its resources (three images and the
// menu the program has) and the record that adds or changes it.
#pragma once

#include "platform/vocab/resources.h"
#include "platform/vocab/shell_notify.h"

namespace tray_test {

constexpr HWND kOwner = 0x51;
constexpr UINT kIconId = 131;
constexpr UINT kCallback = 0x8001;

inline const CResourceModule kModule{
    {{kIconId, "connected"}, {135, "search"}, {128, "app"}},
    {},
    {{kIconId,
      {CMenuItem{0,
                 u"P",
                 {CMenuItem{7, u"\u041E Nimbrel", {}, false}, CMenuItem{0, u"", {}, true},
                  CMenuItem{32, u"\u0412\u044B\u0445\u043E\u0434", {}, false}},
                 false}}}},
};

inline NOTIFYICONDATAW Record(UINT flags, UINT iconId, const char16_t* tip) {
  NOTIFYICONDATAW nid;
  nid.cbSize = sizeof(nid);
  nid.hWnd = kOwner;
  nid.uID = kIconId;
  nid.uFlags = flags;
  nid.uCallbackMessage = kCallback;
  nid.hIcon = LoadIconW(&kModule, iconId);
  for (int i = 0; tip != nullptr && tip[i] != u'\0' && i < 63; ++i) nid.szTip[i] = tip[i];
  return nid;
}

}  // namespace tray_test
