#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "torrent/limits.h"

namespace {

// Eight threads take and give back slots of every kind on four torrents below
// one core, the way peers of different torrents change state at once. Without
// force no level may ever exceed its limit, no counter may go below zero, and
// everything is back at zero when every thread has released what it holds.
TEST(LimitsConcurrency, EightThreadsNeverExceedLimitsAndEndAtZero) {
  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 60000;
  constexpr int kTorrents = 4;

  ZVPrefsConn core;
  core.SetValue(ZVLimit::Connects, 40);
  core.SetValue(ZVLimit::Pendings, 12);
  core.SetValue(ZVLimit::Trickles, 9);
  core.SetValue(ZVLimit::Uploads, 6);
  std::vector<std::unique_ptr<ZVPrefsConn>> torrents;
  for (int i = 0; i < kTorrents; ++i) {
    auto t = std::make_unique<ZVPrefsConn>(nullptr, &core);
    t->SetValue(ZVLimit::Connects, 15);
    t->SetValue(ZVLimit::Pendings, 5);
    t->SetValue(ZVLimit::Trickles, 4);
    t->SetValue(ZVLimit::Uploads, 2);
    torrents.push_back(std::move(t));
  }
  const uint32_t underflowsBefore = ZVPrefsConn::UnderflowCount();

  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  auto withinLimits = [](const ZVPrefsConn& set) {
    const SSlotCounts c = set.Counts();
    return c.connections >= 0 && c.pending >= 0 && c.trickles >= 0 && c.uploads >= 0 &&
           c.connections <= set.ConnectionsLimit() && c.pending <= set.PendingLimit() &&
           c.trickles <= set.TrickleLimit() && c.uploads <= set.UploadLimit();
  };
  std::thread monitor([&] {
    while (!stop.load()) {
      if (!withinLimits(core)) violations.fetch_add(1);
      for (const auto& t : torrents) {
        if (!withinLimits(*t)) violations.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });

  std::atomic<int64_t> granted{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<uint32_t>(1234 + w));
      struct Held {
        ZVPrefsConn* set;
        ZVSlot slot;
      };
      std::vector<Held> held;
      int64_t mine = 0;
      for (int op = 0; op < kOpsPerThread; ++op) {
        const bool release = !held.empty() && (rng() % 2 == 0 || held.size() > 24);
        if (release) {
          const size_t k = rng() % held.size();
          held[k].set->Release(held[k].slot);
          held[k] = held.back();
          held.pop_back();
        } else {
          ZVPrefsConn* set = torrents[rng() % kTorrents].get();
          const auto slot = static_cast<ZVSlot>(rng() % kSlotCount);
          if (set->Acquire(slot)) {
            held.push_back({set, slot});
            ++mine;
          }
        }
      }
      for (const Held& h : held) h.set->Release(h.slot);
      granted.fetch_add(mine);
    });
  }
  for (auto& t : workers) t.join();
  stop.store(true);
  monitor.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(granted.load(), kThreads * kOpsPerThread / 8) << "the stress must actually take slots";
  EXPECT_TRUE(core.Counts().IsZero());
  for (const auto& t : torrents) {
    EXPECT_TRUE(t->Counts().IsZero());
    EXPECT_TRUE(t->CheckReleased("stress torrent"));
  }
  EXPECT_EQ(ZVPrefsConn::UnderflowCount(), underflowsBefore);
}

// A torrent closes while its peers still release their slots on other threads:
// the core ends at what its other torrents hold, the closed torrent at zero.
TEST(LimitsConcurrency, DetachWhileReleasesRun) {
  ZVPrefsConn core;
  core.SetValue(ZVLimit::Connects, 1000);
  ZVPrefsConn closing(nullptr, &core);
  ZVPrefsConn staying(nullptr, &core);
  closing.SetValue(ZVLimit::Connects, 1000);
  staying.SetValue(ZVLimit::Connects, 1000);
  constexpr int kPerThread = 100;
  for (int i = 0; i < 4 * kPerThread; ++i) ASSERT_TRUE(closing.AcquireConnection());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(staying.AcquireConnection());

  std::vector<std::thread> peers;
  for (int p = 0; p < 4; ++p) {
    peers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) closing.ReleaseConnection();
    });
  }
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  (void)closing.DetachFromParent();
  for (auto& t : peers) t.join();

  EXPECT_EQ(closing.ConnectionsInUse(), 0);
  EXPECT_TRUE(closing.CheckReleased("closed torrent"));
  EXPECT_EQ(core.ConnectionsInUse(), 7);
}

}  // namespace
