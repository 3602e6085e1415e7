#include "app/res/icons.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void RegisterIcons() { Q_INIT_RESOURCE(icons); }

QString ProgramIconFolder() {
  static const bool registered = (RegisterIcons(), true);
  (void)registered;
  return QStringLiteral(":/icons");
}
