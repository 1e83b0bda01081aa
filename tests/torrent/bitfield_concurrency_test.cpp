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

// A short busy pause between writes, so that the other thread gets in between.
void Dawdle(int steps) {
  volatile int sink = 0;
  for (int k = 0; k < steps; ++k) sink = sink + 1;
}

// Releases the threads of one round together, so that they overlap.
class CStartLine {
 public:
  void Go() { m_go.store(true, std::memory_order_release); }
  void Wait() const {
    for (int spins = 0; spins < 10000000 && !m_go.load(std::memory_order_acquire); ++spins)
      std::this_thread::yield();
  }

 private:
  std::atomic<bool> m_go{false};
};

TEST(BitFieldConcurrency, CountingWhileBitsAreSetLosesNoBit) {
  // Counting must never write: a count that cleared the spare bits of the last
  // word in place would race with Set on that word and could erase a new bit.
  // 61 bits: two words, the second with three spare bits; it is filled first.
  constexpr uint32_t kSmall = 61;
  for (int round = 0; round < 300; ++round) {
    CBitField f(kSmall);
    CStartLine start;
    std::atomic<bool> done{false};
    std::vector<uint32_t> seen;
    std::thread counter([&] {
      start.Wait();
      do {
        seen.push_back(f.Count());
      } while (!done.load(std::memory_order_acquire));
      seen.push_back(f.Count());
    });
    uint32_t transitions = 0;
    std::thread setter([&] {
      start.Wait();
      for (uint32_t i = kSmall; i-- > 0;) {
        transitions += f.Set(i);
        Dawdle(50);
      }
      done.store(true, std::memory_order_release);
    });
    start.Go();
    setter.join();
    counter.join();

    ASSERT_EQ(transitions, kSmall);
    ASSERT_EQ(f.Count(), kSmall) << "round " << round;
    for (size_t k = 1; k < seen.size(); ++k) ASSERT_LE(seen[k - 1], seen[k]) << "a bit vanished";
    ASSERT_EQ(seen.back(), kSmall);
  }
}

TEST(BitFieldConcurrency, TwoWritersInOneWordLoseNothing) {
  // Even bits from one thread, odd bits from the other: every word is shared.
  for (int round = 0; round < 300; ++round) {
    CBitField f(97);
    CStartLine start;
    auto writer = [&f, &start](uint32_t first) {
      start.Wait();
      for (uint32_t i = first; i < f.Bits(); i += 2) {
        (void)f.Set(i);
        Dawdle(20);
      }
    };
    std::thread a(writer, 0u), b(writer, 1u);
    start.Go();
    a.join();
    b.join();
    ASSERT_TRUE(f.AllSet()) << "round " << round << ": " << f.Count() << " of 97";
  }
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
