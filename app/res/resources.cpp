/*
 * Ties the numeric ids to icon image names, Russian texts and the tray menu, whose two commands
 * come back through the dialog's OnCommand.
 */
#include "platform/vocab/resources.h"

#include "app/res/resource.h"

const CResourceModule& ProgramResources() {
  // Built once, on the first call; the dialog keeps this object's address for later menu and icon
  // loads, so it must outlive the dialog.
  static const CResourceModule module{
      {
          {IDI_APP, "app"},
          {IDI_CONNECTED, "connected"},
          {IDI_SEARCH, "search"},
      },
      {
          {IDS_ABOUT, u"\u041E Nimbrel"},
          {IDS_EXIT, u"\u0412\u044B\u0445\u043E\u0434"},
      },
      {
          {IDR_TRAYMENU,
           {CMenuItem{0,
                      u"NIMBRELMenu",
                      {
                          CMenuItem{ID_TRAY_ABOUT, u"\u041E Nimbrel", {}, false},
                          CMenuItem{0, u"", {}, true},
                          CMenuItem{ID_EXIT, u"\u0412\u044B\u0445\u043E\u0434", {}, false},
                      },
                      false}}},
      },
  };
  return module;
}
