// What the running monitor makes of a later start's startup notification id: the launch's time
// for the activation request, and the "remove" message that ends the launch's feedback.
#include <gtest/gtest.h>

#include "platform/qt/qt_launch_activation.h"

namespace {

TEST(LaunchActivationTest, TheStartupIdsTimeAndItsRemoveMessage) {
  const struct {
    const char* id;
    std::uint32_t time;
    const char* remove;
  } rows[] = {
      {"kwin-1234-5678_TIME987654", 987654, "remove: ID=kwin-1234-5678_TIME987654"},
      {"a_TIME1_TIME2", 2, "remove: ID=a_TIME1_TIME2"},  // the last one counts
      {"4294967295_TIME4294967295", 4294967295u, "remove: ID=4294967295_TIME4294967295"},
      {"x_TIME4294967296", 0, "remove: ID=x_TIME4294967296"},  // beyond a server time
      {"x_TIME", 0, "remove: ID=x_TIME"},
      {"x_TIME12ab", 0, "remove: ID=x_TIME12ab"},
      {"token without a time", 0, "remove: ID=token\\ without\\ a\\ time"},
      {"q\"\\", 0, "remove: ID=q\\\"\\\\"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StartupIdTime(row.id), row.time) << row.id;
    EXPECT_EQ(StartupRemoveMessage(row.id), row.remove) << row.id;
  }
}

}  // namespace
