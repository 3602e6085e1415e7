// The Qt platform the monitor asks for in each kind of session.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/qt/qt_platform_choice.h"

namespace {

// The rows vary one condition at a time: xcb is expected when either WAYLAND_DISPLAY or
// XDG_SESSION_TYPE tells of Wayland, DISPLAY is non-empty, and neither the environment nor the
// arguments name a platform.
TEST(PlatformChoiceTest, XWaylandInAWaylandSessionUnlessTheUserChose) {
  struct Row {
    const char* what;
    // Holds the whole environment the choice sees, so the result does not depend on the session
    // running the tests.
    std::map<std::string, std::string> env;
    std::vector<const char*> args;
    // Empty where no platform is to be asked for.
    std::string platform;
  } rows[] = {
      {"Wayland with XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {}, "xcb"},
      {"session type only", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, {}, "xcb"},
      {"Wayland without XWayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, ""},
      {"empty DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, {}, ""},
      {"X11 session", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, {}, ""},
      {"the user's QT_QPA_PLATFORM",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
       {},
       ""},
      {"an empty QT_QPA_PLATFORM is no choice",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}},
       {},
       "xcb"},
      {"-platform", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"-platform", "wayland"}, ""},
      {"--platform", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"--platform", "wayland"}, ""},
      {"another option", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"-style", "fusion"}, "xcb"},
  };
  for (const Row& row : rows) {
    // The program's name takes index 0 as in main, so a row with "-platform", "wayland" gives a
    // count of 3.
    std::vector<const char*> argv{"nimbrel-monitor"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // Answers like getenv: null for an absent variable, "" for one set but empty, which keeps
    // those two cases distinct. The pointer refers into the row's map, which outlives the call.
    const auto env = [&row](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ChooseQtPlatform(env, static_cast<int>(argv.size()), argv.data()), row.platform) << row.what;
  }
}

}  // namespace
