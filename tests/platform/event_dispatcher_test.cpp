#include <gtest/gtest.h>
#include <functional>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/event.h"

namespace {

TEST(AutoResetEvent, OneSetLetsOneWaitThrough) {
  CAutoResetEvent e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  e.Set();  // a second Set on a signalled event changes nothing
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(e.Wait(20));  // times out
  e.Set();
  EXPECT_TRUE(e.Wait(-1));
}

TEST(Dispatcher, RunsPostedWorkInPostingOrderOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  ProcessPosted();
  std::vector<std::string> order;
  PostToMain([&] { order.push_back("a"); });
  PostToMain([&] {
    order.push_back("b");
    PostToMain([&] { order.push_back("d"); });  // after everything already queued
  });
  PostToMain([&] { order.push_back("c"); });
  EXPECT_TRUE(order.empty());
  // One call runs what was queued when it began; "d", posted meanwhile, runs
  // at the next.
  EXPECT_EQ(ProcessPosted(), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ProcessPosted(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ProcessPosted(), 0);
}

// Work that keeps posting more (a retry that fails at once and posts itself
// again) cannot hold the main thread inside one call.
TEST(Dispatcher, WorkThatKeepsPostingEndsEachCall) {
  ProcessPosted();
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    if (runs < 1000) PostToMain(again);
  };
  PostToMain(again);
  for (int call = 1; call <= 5; ++call) {
    EXPECT_EQ(ProcessPosted(), 1);
    EXPECT_EQ(runs, call);
  }
  while (ProcessPosted() > 0) {
  }
  EXPECT_EQ(runs, 1000);
}

TEST(Dispatcher, IsMainThreadIsFalseOnOtherThreadsWhichCannotRunPostedWork) {
  ProcessPosted();
  bool ran = false;
  PostToMain([&] { ran = true; });
  bool otherIsMain = true;
  int ranThere = -1;
  std::thread t([&] {
    otherIsMain = IsMainThread();
    ranThere = ProcessPosted();
  });
  t.join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(ranThere, 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ProcessPosted(), 1);
  EXPECT_TRUE(ran);
}

// Once the loop has ended, posted work is destroyed without running, and what
// it captured is released.
TEST(Dispatcher, AfterTheLoopEndedPostedWorkIsReleasedWithoutRunning) {
  ProcessPosted();
  auto queued = std::make_shared<int>(1);
  auto late = std::make_shared<int>(2);
  bool ran = false;
  PostToMain([&ran, queued] { ran = true; });
  EXPECT_EQ(queued.use_count(), 2);
  CloseDispatcher();
  EXPECT_EQ(queued.use_count(), 1);
  PostToMain([&ran, late] { ran = true; });
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_EQ(ProcessPosted(), 0);
  EXPECT_FALSE(ran);
  ReopenDispatcher();
  PostToMain([&ran] { ran = true; });
  EXPECT_EQ(ProcessPosted(), 1);
  EXPECT_TRUE(ran);
}

}  // namespace
