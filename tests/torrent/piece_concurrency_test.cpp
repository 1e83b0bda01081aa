// One piece hammered from three threads at once: blocks arriving (and hashing),
// time-outs ticking on a clock that races ahead, and resets and cancels. The
// free count must still equal the number of Free chunks afterwards, and the
// piece must still make progress when left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "piece_fakes.h"
#include "platform/tick.h"

using zvtest::CFakeOwner;
using zvtest::CFakePeer;

namespace {

std::atomic<uint32_t> g_now{0xFFFF0000u};  // the run crosses the tick wrap

class PieceConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVSetTickSource([] { return g_now.load(std::memory_order_relaxed); });
  }
  void TearDown() override { ZVResetTickSource(); }
};

TEST_F(PieceConcurrency, ArrivalsTimeOutsAndResetsKeepTheFreeCount) {
  // 10 chunks of 4096 bytes.
  auto owner = MakeRef<CFakeOwner>(40960, 40960, 4096);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto a = MakeRef<CFakePeer>(4), b = MakeRef<CFakePeer>(3);
  ASSERT_EQ(piece->ChunkCount(), 10u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> stored{0}, hashes{0}, ticks{0}, resets{0};

  std::thread arrivals([&] {
    std::mt19937 rng(1);
    while (!stop.load()) {
      for (auto* peer : {a.get(), b.get()}) {
        (void)piece->RequestChunks(peer);
        for (ZVChunk* c : peer->TakeOutstanding()) {
          auto good = owner->Good(0, c->Offset(), c->Length());
          std::vector<uint8_t> data(good.begin(), good.end());
          // The first chunk always comes corrupt: every hash fails and junks the
          // piece, so the stress goes on until the deadline.
          if (c->Offset() == 0) data[0] ^= 0xFF;
          // Sometimes the block arrives from the wrong peer.
          IChunkPeer* from = rng() % 8 == 0 ? static_cast<IChunkPeer*>(peer == a.get() ? b.get() : a.get())
                                            : static_cast<IChunkPeer*>(peer);
          stored += piece->ChunkArrived(c, from, data) == EBlockOutcome::Stored;
        }
      }
      for (auto& q : owner->TakeQueued()) {
        ++hashes;
        EXPECT_FALSE(q->HashPiece());
      }
    }
  });
  std::thread timeouts([&] {
    while (!stop.load()) {
      g_now.fetch_add(7001, std::memory_order_relaxed);
      (void)piece->Tick(g_now.load());
      ++ticks;
      std::this_thread::yield();
    }
  });
  std::thread resetter([&] {
    std::mt19937 rng(2);
    while (!stop.load()) {
      auto chunks = piece->Chunks();
      if (chunks.empty()) break;
      ZVChunk* c = chunks[rng() % chunks.size()].get();
      switch (rng() % 3) {
        case 0: piece->ResetChunk(c); break;
        case 1: piece->CancelChunk(c, true); break;
        default: piece->ResetChunk(c, a.get()); break;
      }
      ++resets;
    }
  });
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  arrivals.join();
  timeouts.join();
  resetter.join();

  std::printf("stored %u, hashed %u, ticks %u, resets %u\n", stored.load(), hashes.load(), ticks.load(),
              resets.load());
  EXPECT_GT(stored.load(), 0u);
  EXPECT_GT(hashes.load(), 0u);
  EXPECT_GT(ticks.load(), 0u);
  EXPECT_GT(resets.load(), 0u);
  EXPECT_TRUE(piece->CheckFreeCount()) << "free count " << piece->FreeCount();
  EXPECT_LE(piece->RequestedBits().Count(), piece->ChunkCount());

  // Left alone with an honest peer, the piece completes (unless it already has).
  if (piece->State() != ZVPieceState::Finished) {
    auto honest = MakeRef<CFakePeer>(100);
    for (int round = 0; round < 50 && piece->State() != ZVPieceState::Finished; ++round) {
      g_now.fetch_add(200000);
      (void)piece->Tick(g_now.load());  // frees what is stuck with the others, leaves HashFailed
      (void)piece->Tick(g_now.load() + 1);
      (void)piece->RequestChunks(honest.get());
      for (ZVChunk* c : honest->TakeOutstanding()) {
        (void)piece->ChunkArrived(c, honest.get(), owner->Good(0, c->Offset(), c->Length()));
      }
      for (auto& q : owner->TakeQueued()) (void)q->HashPiece();
    }
    EXPECT_EQ(piece->State(), ZVPieceState::Finished) << "state " << piece->StateWord();
  }
  piece->ReleaseChunks();
}

TEST_F(PieceConcurrency, ReleaseWhileBlocksArrive) {
  for (int round = 0; round < 20; ++round) {
    auto owner = MakeRef<CFakeOwner>(40960, 40960, 4096);
    auto piece = ZVPiece::Create(owner, 0, false);
    auto peer = MakeRef<CFakePeer>(10);
    ASSERT_EQ(piece->RequestChunks(peer.get()), 10u);
    auto out = peer->TakeOutstanding();
    std::vector<CRefCountPtrT<ZVChunk>> held;  // what a peer would hold
    for (ZVChunk* c : out) held.emplace_back(c);
    std::thread arrivals([&] {
      for (ZVChunk* c : out) (void)piece->ChunkArrived(c, peer.get(), owner->Good(0, c->Offset(), c->Length()));
    });
    std::thread closer([&] { piece->ReleaseChunks(); });
    arrivals.join();
    closer.join();
    EXPECT_TRUE(piece->Chunks().empty());
    EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);
    // When every block got in before the release, the piece queued its hash
    // with the owner, which then holds the piece that holds it: drop the
    // queue as a stopped hash executor would, or the pair is never freed.
    (void)owner->TakeQueued();
  }
}

}  // namespace
