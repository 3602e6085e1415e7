#include "platform/qt/qt_platform_choice.h"

#include <cstdlib>
#include <cstring>

namespace {

bool Set(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

std::string ChooseQtPlatform(const std::function<const char*(const char*)>& env, int argc, const char* const* argv) {
  if (Set(env("QT_QPA_PLATFORM"))) return {};
  // Qt reads its options with one dash or two.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0))
      return {};
  }
  const char* session = env("XDG_SESSION_TYPE");
  const bool wayland = Set(env("WAYLAND_DISPLAY")) || (session != nullptr && std::strcmp(session, "wayland") == 0);
  if (wayland && Set(env("DISPLAY"))) return "xcb";
  return {};
}

void ApplyQtPlatformChoice(int argc, const char* const* argv) {
  const std::string platform = ChooseQtPlatform([](const char* name) { return std::getenv(name); }, argc, argv);
  // Before the application exists and before any thread: nothing else reads the environment yet.
  if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}
