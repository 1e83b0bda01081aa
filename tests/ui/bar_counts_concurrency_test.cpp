// The window counts a torrent's checked, verified and active pieces while hash
// workers and the network thread set bits in those very fields, without a
// lock. These run engine writers against the window's counting functions
// (ui/bar_counts.h, what the bars, the Stats page and the torrent list use);
// ThreadSanitizer checks them in CI, and every bit set must survive.
#include "ui/bar_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Prime sizes: the last word has spare bits, the bits a careless count would
// clear in place.
constexpr uint32_t kPieces = 4099;
constexpr int kWriters = 3;

TEST(BarCountsConcurrency, CountingWhileWritersSetBitsLosesNoBit) {
  for (int round = 0; round < 20; ++round) {
    CBitField checked(kPieces), verified(kPieces);
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    // The writers start once the window has counted: on a busy machine they
    // could otherwise be done before its first count.
    std::atomic<bool> counting{false};
    std::vector<std::thread> writers;
    // Each writer owns every kWriters-th piece, last pieces first (the last
    // word is where a count that wrote back would do harm), and sets checked
    // and verified as a hash job does.
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ready.fetch_add(1);
        while (ready.load() < kWriters + 1 || !counting.load()) std::this_thread::yield();
        for (uint32_t i = kPieces; i-- > 0;) {
          if (static_cast<int>(i % kWriters) != w) continue;
          (void)checked.Set(i);
          if (i % 3 != 0) (void)verified.Set(i);
        }
      });
    }
    uint32_t lastBoth = 0, lastChecked = 0, counts = 0;
    bool monotonic = true;
    std::thread window([&] {
      ready.fetch_add(1);
      while (ready.load() < kWriters + 1) std::this_thread::yield();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        const uint32_t c = CountSet(checked);
        const uint32_t both = CountBoth(checked, verified);
        // Bits are only ever set here: no count may go backwards.
        monotonic = monotonic && c >= lastChecked && both >= lastBoth && both <= kPieces;
        lastChecked = c;
        lastBoth = both;
        ++counts;
        counting.store(true);
      }
    });
    for (auto& t : writers) t.join();
    done.store(true);
    window.join();
    ASSERT_TRUE(monotonic) << "round " << round;
    EXPECT_GT(counts, 0u);

    uint32_t wantVerified = 0;
    for (uint32_t i = 0; i < kPieces; ++i) wantVerified += i % 3 != 0 ? 1 : 0;
    ASSERT_EQ(CountSet(checked), kPieces) << "a set bit was lost, round " << round;
    ASSERT_EQ(CountBoth(checked, verified), wantVerified) << "round " << round;
    for (uint32_t i = kPieces - 40; i < kPieces; ++i) ASSERT_TRUE(checked.Test(i)) << i;
  }
}

TEST(BarCountsConcurrency, CountingNeverChangesTheField) {
  CBitField active(kPieces);
  for (uint32_t i = 0; i < kPieces; i += 7) (void)active.Set(i);
  const uint32_t counter = active.ChangeCounter();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (int k = 0; k < 2000 && !stop.load(); ++k) (void)CountSet(active);
  });
  // The network thread meanwhile adds and drops active pieces in the last word.
  uint32_t changes = 0;
  for (int k = 0; k < 2000; ++k) {
    const uint32_t i = kPieces - 1 - static_cast<uint32_t>(k % 3);
    changes += active.Set(i) ? 1 : 0;
    changes += active.Reset(i) ? 1 : 0;
  }
  stop.store(true);
  reader.join();
  // Only the writer's own changes moved the counter; the reader wrote nothing.
  EXPECT_EQ(active.ChangeCounter(), counter + changes);
  uint32_t want = 0;
  for (uint32_t i = 0; i < kPieces; ++i) want += active.Test(i) ? 1 : 0;
  EXPECT_EQ(CountSet(active), want);
}

}  // namespace
