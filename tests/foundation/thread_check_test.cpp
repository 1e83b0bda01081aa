/*
 * Tests how a thread is judged to be the main thread or a hash worker, both before and after a
 * main thread has been recorded. With none recorded, the dispatcher's thread counts as main and
 * the hash worker check passes on any thread; recording one makes both checks strict. That record
 * outlives a single test, so the fixture clears it after each one.
 */
#include "foundation/thread_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatcher.h"

namespace {

// Runs fn on a thread of its own and returns its answer.
template <typename F>
bool OnOtherThread(F fn) {
  bool answer = false;
  // The join must come before the read: it ends the write to answer and keeps the captured locals
  // alive for the thread.
  std::thread t([&] { answer = fn(); });
  t.join();
  return answer;
}

class ThreadCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { ZVClearMainThread(); }
};

TEST_F(ThreadCheckTest, WithoutAnEngineTheDispatchersThreadIsTheMainThread) {
  ASSERT_TRUE(IsMainThread()) << "tests run on the process's first thread";
  EXPECT_TRUE(ZVOnMainThread());
  EXPECT_FALSE(OnOtherThread([] { return ZVOnMainThread(); }));
  // Tests run hash jobs' bodies wherever they like while no engine runs.
  EXPECT_TRUE(ZVOnHashWorker());
  EXPECT_TRUE(OnOtherThread([] { return ZVOnHashWorker(); }));
}

TEST_F(ThreadCheckTest, AnEngineStartedOnAnotherThreadMakesThatThreadTheMainThread) {
  std::thread engine([] { ZVSetMainThread(); });
  engine.join();
  EXPECT_FALSE(ZVOnMainThread()) << "the dispatcher's thread is no longer the one promised";
  // Takes the record over from the ended thread, because TearDown's clear works only on the thread
  // that is recorded.
  ZVSetMainThread();
}

TEST_F(ThreadCheckTest, TheRecordedThreadAloneIsTheMainThread) {
  ZVSetMainThread();
  EXPECT_TRUE(ZVOnMainThread());
  EXPECT_FALSE(OnOtherThread([] { return ZVOnMainThread(); }));
  // Another thread cannot forget a main thread that is not its own.
  EXPECT_TRUE(OnOtherThread([] {
    ZVClearMainThread();
    return true;
  }));
  EXPECT_FALSE(OnOtherThread([] { return ZVOnMainThread(); })) << "cleared by the wrong thread";
  ZVClearMainThread();
  EXPECT_TRUE(ZVOnMainThread());
  EXPECT_FALSE(OnOtherThread([] { return ZVOnMainThread(); })) << "back to the dispatcher's thread";
}

TEST_F(ThreadCheckTest, AHashWorkerIsAThreadInsideAHashJob) {
  // Without a recorded main thread the hash worker check would pass everywhere and the false cases
  // below would fail.
  ZVSetMainThread();
  EXPECT_FALSE(ZVOnHashWorker()) << "the main thread is no hash worker";
  EXPECT_FALSE(OnOtherThread([] { return ZVOnHashWorker(); }));
  EXPECT_TRUE(OnOtherThread([] {
    const CHashWorkerScope job;
    bool nested;
    {
      const CHashWorkerScope inner;
      nested = ZVOnHashWorker();
    }
    // Leaving the inner scope must not remove the mark that the outer one still holds.
    return nested && ZVOnHashWorker();
  }));
  EXPECT_FALSE(OnOtherThread([] {
    { const CHashWorkerScope job; }
    return ZVOnHashWorker();
  })) << "the mark ends with the job";
}

TEST_F(ThreadCheckTest, ABrokenPromiseAbortsAndSaysWhere) {
  if (!ZV_THREAD_CHECKS) GTEST_SKIP() << "thread checks are compiled out in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the main thread recorded there never reaches this
  // one. The message names operator() because the assertion sits in a lambda.
  EXPECT_DEATH(
      {
        ZVSetMainThread();
        std::thread t([] { ZV_ASSERT_MAIN_THREAD(); });
        t.join();
      },
      "thread_check_test.cpp:[0-9]+: operator\\(\\) must run on the main thread");
  EXPECT_DEATH(
      {
        ZVSetMainThread();
        ZV_ASSERT_HASH_WORKER();
      },
      "must run on the hash worker");
}

}  // namespace
