// The way work reaches the user-interface thread in order: every item once, in the order it was
// posted, from any thread, and on through an event loop that an item opens itself.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/qt/qt_ui_wake.h"
#include "tests/qt/qt_test_support.h"

namespace {

// A wake from another thread while the handler serves the last one is not folded into it: the
// handler has already looked at the state, so it runs again and sees what the wake brought.
TEST(UiWake, AWakeThatComesWhileTheHandlerRunsCallsItAgain) {
  std::atomic<int> latest{1};
  std::vector<int> seen;
  std::unique_ptr<CQtUiWake> wake;
  wake = std::make_unique<CQtUiWake>([&] {
    seen.push_back(latest.load());
    if (seen.size() == 1) {
      std::thread([&] {
        latest = 2;
        wake->Wake();
      }).join();
    }
  });
  wake->Wake();
  ASSERT_TRUE(ProcessUntil([&] { return seen.size() >= 2; }, 2000)) << "the wake that came while serving was lost";
  ProcessUntil([] { return false; }, 100);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(UiQueue, WorkFromOtherThreadsRunsOnceEachInTheOrderEachThreadPostedIt) {
  CQtUiQueue queue;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched on this thread only
  bool offThread = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        queue.Post([&, t, i] {
          offThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(ProcessUntil([&] {
    std::size_t total = 0;
    for (const auto& list : seen) total += list.size();
    return total == kThreads * kPerThread;
  }));
  EXPECT_FALSE(offThread);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kPerThread);
    for (int i = 0; i < kPerThread; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected) << "thread " << t;
  }
}

TEST(UiQueue, WorkPostedByWorkRunsAfterWhatWasWaiting) {
  CQtUiQueue queue;
  std::vector<char> order;
  queue.Post([&] {
    order.push_back('a');
    queue.Post([&] { order.push_back('c'); });
  });
  queue.Post([&] { order.push_back('b'); });
  ASSERT_TRUE(ProcessUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(UiQueue, AnEventLoopOpenedByWorkGoesOnWithTheRestInOrder) {
  // As a modal menu or message box would: the first item waits in an event loop of its own
  // for what was posted after it.
  CQtUiQueue queue;
  std::vector<char> order;
  bool nestedSawTheRest = false;
  queue.Post([&] {
    order.push_back('a');
    nestedSawTheRest = ProcessUntil([&] { return order.size() == 3; }, 2000);
  });
  queue.Post([&] { order.push_back('b'); });
  queue.Post([&] { order.push_back('c'); });
  ASSERT_TRUE(ProcessUntil([&] { return order.size() == 3; }));
  EXPECT_TRUE(nestedSawTheRest);
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
}

TEST(UiQueue, WorkStillWaitingWhenTheQueueGoesNeverRuns) {
  auto queue = std::make_unique<CQtUiQueue>();
  auto ran = std::make_shared<bool>(false);
  queue->Post([ran] { *ran = true; });
  queue.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(*ran);
}

}  // namespace
