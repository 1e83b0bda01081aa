#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/prefs.h"
#include "core/prefs_test_util.h"
#include "platform/dispatcher.h"

using namespace zvprefstest;

namespace {

// Saves asked for on other threads (a Cancel worker closing a torrent) never
// write there: they become one request, carried out on the main thread.
TEST(PrefsConcurrency, SavesFromOtherThreadsRunOnceOnTheMainThread) {
  PrefsFixture f;
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  std::atomic<int> writes{0};
  std::atomic<bool> offMain{false};
  SetConfigWriteHook([&](const std::string&) {
    writes.fetch_add(1);
    if (!IsMainThread()) offMain.store(true);
  });
  std::vector<ZVSaveStatus> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = f.prefs->SavePrefs(); });
  }
  for (auto& t : threads) t.join();
  for (ZVSaveStatus s : results) EXPECT_EQ(s, ZVSaveStatus::Queued);
  EXPECT_EQ(writes.load(), 0) << "nothing is written off the main thread";
  EXPECT_FALSE(Exists(f.File()));
  ProcessPosted();
  EXPECT_EQ(writes.load(), 1) << "requests made before the save ran give one save";
  EXPECT_TRUE(Exists(f.File()));
  // A later request gives a later save.
  std::thread([&] { (void)f.prefs->SavePrefs(); }).join();
  ProcessPosted();
  EXPECT_EQ(writes.load(), 2);
  EXPECT_FALSE(offMain.load());
  SetConfigWriteHook({});
}

// Eight threads keep asking for saves and reading settings while the main
// thread changes settings and carries the saves out: readers always see values
// in range, requests coalesce, and a request made after the storm still gets
// its own save with the state of that moment.
TEST(PrefsConcurrency, RequestsFromManyThreadsWhileTheMainThreadSaves) {
  PrefsFixture f;
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  std::atomic<int> writes{0};
  SetConfigWriteHook([&](const std::string&) { writes.fetch_add(1); });
  constexpr int kRequestsPerThread = 150;
  std::atomic<int> running{8};
  std::atomic<int> requests{0};
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        f.prefs->RequestSave();
        requests.fetch_add(1);
        if (f.prefs->PortRangeMin() > f.prefs->PortRangeMax() || f.prefs->LogLines() > 65535) {
          badReads.fetch_add(1);
        }
        const std::string path = f.prefs->LastTorrentPath();
        if (!path.empty() && path.back() != '/') badReads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      running.fetch_sub(1);
    });
  }
  // The main thread keeps changing settings and carrying out what was asked,
  // until the askers are done (bounded: they stop after a fixed count).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint32_t lines = 0;
  while (running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    lines = (lines + 7) % 65536;
    f.prefs->Set(ZVPref::LogLines, lines);
    f.prefs->SetLastTorrentPath("/tmp/p" + std::to_string(lines));
    ProcessPosted();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (auto& t : threads) t.join();
  ProcessPosted();
  // The coalescing flag is free again: one more request gives one more save,
  // and it writes the state of the moment it runs.
  f.prefs->Set(ZVPref::LogLines, 4242);
  const int before = writes.load();
  std::thread([&] { f.prefs->RequestSave(); }).join();
  ProcessPosted();
  EXPECT_EQ(writes.load(), before + 1);
  SetConfigWriteHook({});

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_GT(writes.load(), 1);
  EXPECT_LE(writes.load(), requests.load());
  f.Reset();
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::Loaded);
  EXPECT_EQ(f.prefs->LogLines(), 4242u);
}

// With background writes a save that waits for the disk keeps no main thread
// waiting: the save returns while the write is held, saves made meanwhile
// give one more write with the newest document, and turning background
// writes off waits until that one is on disk.
TEST(PrefsConcurrency, BackgroundWritesKeepTheMainThreadFreeWhileTheDiskWaits) {
  PrefsFixture f;
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> written;  // each write's document, in order
  std::atomic<bool> onMain{false};
  SetConfigWriteHook([&](const std::string& temp) {
    if (IsMainThread()) onMain.store(true);
    std::unique_lock<std::mutex> lock(m);
    written.push_back(zvtest::ReadFile(temp));
    cv.notify_all();
    (void)cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  f.prefs->SetBackgroundWrites(true);
  f.prefs->Set(ZVPref::LogLines, 101);
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Queued);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !written.empty(); }));
  }
  // The first write is held by the disk; the main thread goes on saving.
  for (uint32_t lines : {102u, 103u, 104u}) {
    f.prefs->Set(ZVPref::LogLines, lines);
    EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Queued);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(written.size(), 1u);
    release = true;
  }
  cv.notify_all();
  f.prefs->SetBackgroundWrites(false);
  SetConfigWriteHook({});
  ASSERT_EQ(written.size(), 2u) << "the saves made during the first write give one write";
  EXPECT_NE(written[0].find("9:Log Linesi101e"), std::string::npos);
  EXPECT_NE(written[1].find("9:Log Linesi104e"), std::string::npos) << "the newest document";
  EXPECT_FALSE(onMain.load());
  EXPECT_EQ(f.core.beforeSave, 4) << "each save built its document on the main thread";
  // Off again: a save is on disk when it returns.
  f.prefs->Set(ZVPref::LogLines, 105);
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  f.Reset();
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::Loaded);
  EXPECT_EQ(f.prefs->LogLines(), 105u);
}

}  // namespace
