// Bit fields and statistics records are shared without locks between the
// socket thread (setting bits, adding traffic), the timed-callback thread
// (counting a peer's bits) and the user interface (reading). These run the
// writers and readers at once; ThreadSanitizer checks them in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "torrent/bitfield.h"
#include "torrent/stats.h"

namespace {

constexpr uint32_t kBits = 10007;  // prime: the last word has spare bits

TEST(BitFieldConcurrency, CountingWhileBitsAreSetLosesNoBit) {
  CBitField f(kBits);
  std::atomic<bool> done{false};
  std::vector<uint32_t> seen;
  std::thread counter([&] {
    // Counting must never write: a count that cleared the spare bits in place
    // would race with Set on the last word and could erase a new bit.
    while (!done.load(std::memory_order_acquire)) seen.push_back(f.Count());
    seen.push_back(f.Count());
  });
  uint32_t transitions = 0;
  std::thread setter([&] {
    // Start at the last word, where the spare bits are, then the rest in a
    // scattered order.
    for (uint32_t i = kBits - 1; i >= kBits - 32; --i) transitions += f.Set(i);
    for (uint32_t k = 0; k < kBits; ++k) {
      const uint32_t i = static_cast<uint32_t>((uint64_t{k} * 7919) % kBits);
      if (i < kBits - 32) transitions += f.Set(i);
    }
    done.store(true, std::memory_order_release);
  });
  setter.join();
  counter.join();

  EXPECT_EQ(transitions, kBits);
  EXPECT_EQ(f.Count(), kBits);
  for (uint32_t i = 0; i < kBits; ++i) ASSERT_TRUE(f.Test(i)) << i;
  ASSERT_FALSE(seen.empty());
  for (size_t k = 1; k < seen.size(); ++k) ASSERT_LE(seen[k - 1], seen[k]) << "a bit vanished";
  EXPECT_EQ(seen.back(), kBits);
}

TEST(BitFieldConcurrency, TwoWritersInOneWordLoseNothing) {
  // Even bits from one thread, odd bits from the other: every word is shared.
  CBitField f(kBits);
  auto writer = [&f](uint32_t first) {
    for (uint32_t i = first; i < kBits; i += 2) (void)f.Set(i);
  };
  std::thread a(writer, 0u), b(writer, 1u);
  a.join();
  b.join();
  EXPECT_TRUE(f.AllSet());
}

TEST(BitFieldConcurrency, HaveAndBitFieldRacingCountEachPieceOnce) {
  // A hostile peer's HAVEs for every piece arrive while its BITFIELD with all
  // pieces is merged: each piece must be counted exactly once.
  for (int round = 0; round < 20; ++round) {
    CIntVector avail(kBits);
    CBitField peer(kBits);
    const std::vector<uint8_t> all = CBitField::NotOf(CBitField(kBits)).ToBytes();
    std::atomic<uint32_t> haves{0};
    std::thread have([&] {
      for (uint32_t i = 0; i < kBits; ++i)
        if (AvailabilityOnHave(peer, avail, kBits - 1 - i)) haves.fetch_add(1);
    });
    uint32_t added = 0;
    std::thread field([&] { EXPECT_TRUE(AvailabilityOnBitField(peer, avail, all, &added)); });
    have.join();
    field.join();
    ASSERT_EQ(haves.load() + added, kBits);
    const SIntStatistics s = avail.Statistics();
    ASSERT_EQ(s.max, 1);
    ASSERT_EQ(s.min, 1);
  }
}

TEST(BitFieldConcurrency, RewritingInPlaceWhileReadersLook) {
  // The owner rewrites a published field with Assign (same size) while the
  // user interface reads it: the storage must stay put.
  CBitField f(kBits);
  CIntVector v(kBits);
  const std::vector<uint8_t> all = CBitField::NotOf(CBitField(kBits)).ToBytes();
  const std::vector<uint8_t> none(all.size(), 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t sum = 0;
    do {
      sum += f.Count() + static_cast<uint64_t>(v.Get(kBits / 2)) + f.ToBytes().size();
    } while (!done.load(std::memory_order_acquire));
    EXPECT_GT(sum, 0u);
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(f.Assign(i % 2 ? none : all));
    v.SetBits(f);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(f.Count(), 0u);
}

TEST(StatsConcurrency, AdditionsFromManyThreadsSumExactly) {
  auto core = MakeRef<ZVStats>(CRefCountPtrT<ZVStatsShort>(), 0);
  auto torrent = MakeRef<ZVStats>(core, 0);
  constexpr int kThreads = 6;
  constexpr int kAdds = 20000;
  std::vector<CRefCountPtrT<ZVStatsShort>> peers;
  for (int t = 0; t < kThreads; ++t) peers.push_back(MakeRef<ZVStatsShort>(torrent, 0));

  std::atomic<bool> done{false};
  std::thread sampler([&] {
    // The owners sample and the views read while the additions run.
    uint32_t now = 0;
    while (!done.load(std::memory_order_acquire)) {
      now += 1000;
      torrent->Sample(now);
      core->Sample(now);
      (void)core->ReceivedTotalRate();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        // Half on the thread's peer, half on the torrent, as connections
        // without a peer do.
        ZVStatsShort& target = (i % 2) ? *peers[t] : *torrent;
        target.AddTraffic(1, 3);
        target.AddReceivedData(16384);
        target.CountReceivedMessage(7);
        target.AddJunk(5, true);
      }
    });
  }
  for (auto& th : threads) th.join();
  done.store(true, std::memory_order_release);
  sampler.join();

  const int64_t n = int64_t{kThreads} * kAdds;
  for (const ZVStats* s : {torrent.get(), core.get()}) {
    EXPECT_EQ(s->SentTotal(), n);
    EXPECT_EQ(s->ReceivedTotal(), 3 * n);
    EXPECT_EQ(s->ReceivedData(), 16384 * n);
    EXPECT_EQ(s->ReceivedMessages(7), n);
    EXPECT_EQ(s->JunkBytes(), 5 * n);
    EXPECT_EQ(s->JunkChunks(), n);
  }
  for (const auto& p : peers) EXPECT_EQ(p->ReceivedTotal(), 3 * (kAdds / 2));
}

}  // namespace
