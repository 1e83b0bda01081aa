// Close racing the torrent's other threads: the verification thread, hash jobs
// on a real executor, piece creation (the picker's path), the periodic run and
// the user's parked toggle. Afterwards no piece may exist for the torrent, no
// job may be left, the closed bit must have survived every other writer, and
// once the last references are gone the live counters are back where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "lifecycle_util.h"
#include "platform/executor.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"

using namespace zvlife;

namespace {

constexpr uint32_t kPiece = 16384;
constexpr uint32_t kPieces = 48;

// A third of the pieces good, a third with a wrong byte (they become active
// pieces), a third never written.
std::string DiskData(const std::string& good) {
  std::string disk = good;
  for (uint32_t i = 0; i < kPieces; ++i) {
    const size_t at = size_t{i} * kPiece;
    if (i % 3 == 1) disk[at + 100] ^= 0x40;
    if (i % 3 == 2) std::fill(disk.begin() + at, disk.begin() + at + kPiece, '\0');
  }
  return disk;
}

TEST(LifecycleConcurrencyTest, CloseRacingHashJobsPieceCreationRunsAndParking) {
  const std::string good = PatternData(size_t{kPieces} * kPiece, 7);
  const std::string meta = MetaInfoFor(good, kPiece);
  const int32_t pieces_before = ZVPiece::LiveCount();
  const int32_t chunks_before = ZVChunk::LiveCount();
  CExecutor hash("test-hash", 4);

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    zvtest::TempDir dir;
    ASSERT_TRUE(zvtest::WriteFile(dir / "data.bin", DiskData(good)));
    STorrentEnv env = EnvFor(dir.path(), &hash);
    CRefCountPtrT<ZVTorrent> t = OpenTorrentBytes(Bytes(meta), "t.torrent", nullptr, env);
    ASSERT_TRUE(t);

    std::atomic<bool> stop{false};
    std::atomic<int> created_after_close{0};
    std::thread verify([t] { t->StartHash(); });
    std::thread parker([&] {
      bool on = true;
      while (!stop.load()) {
        (void)t->SetParked(on);
        on = !on;
        std::this_thread::yield();
      }
    });
    std::thread picker([&, seed = round] {
      std::mt19937 rng(seed);
      while (!stop.load()) {
        const bool closed_before = t->IsClosed();
        auto p = t->CreatePiece(rng() % kPieces, rng() % 2 == 0);
        if (p && closed_before) created_after_close.fetch_add(1);
      }
    });
    std::thread runner([&] {
      while (!stop.load()) (void)t->Run();
    });

    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1500 * (round % 4)));
    t->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    verify.join();
    parker.join();
    picker.join();
    runner.join();
    ASSERT_TRUE(hash.Drain(10000));

    EXPECT_EQ(created_after_close.load(), 0);
    EXPECT_TRUE(t->IsClosed()) << "the closed bit was overwritten: " << t->state();
    EXPECT_TRUE(t->ActivePieces().empty());
    EXPECT_FALSE(t->CreatePiece(0, true));
    EXPECT_EQ(t->active_bits().Count(), 0u);
    EXPECT_EQ(ZVTorrent::HashJobCount(), 0);

    t.reset();
    env.queue->Stop();
    EXPECT_EQ(ZVPiece::LiveCount(), pieces_before) << "pieces outlived their closed torrent";
    EXPECT_EQ(ZVChunk::LiveCount(), chunks_before);
  }
}

// Many torrents verifying at once share the process-wide job budget; closing
// them all while they run leaves no job, piece or chunk behind.
TEST(LifecycleConcurrencyTest, ClosingManyVerifyingTorrentsDrainsEveryCounter) {
  const std::string good = PatternData(size_t{kPieces} * kPiece, 9);
  const std::string meta = MetaInfoFor(good, kPiece);
  const int32_t pieces_before = ZVPiece::LiveCount();
  CExecutor hash("test-hash", 4);
  zvtest::TempDir dir;
  ASSERT_TRUE(zvtest::WriteFile(dir / "data.bin", DiskData(good)));

  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  std::vector<STorrentEnv> envs;
  std::vector<std::thread> verifiers;
  for (int i = 0; i < 6; ++i) {
    envs.push_back(EnvFor(dir.path(), &hash));
    auto t = OpenTorrentBytes(Bytes(meta), "t" + std::to_string(i) + ".torrent", nullptr, envs.back());
    ASSERT_TRUE(t);
    torrents.push_back(t);
    verifiers.emplace_back([t] { t->StartHash(); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  std::vector<std::thread> closers;
  for (auto& t : torrents) closers.emplace_back([t] { t->Close(); });
  for (auto& th : closers) th.join();
  for (auto& th : verifiers) th.join();
  ASSERT_TRUE(hash.Drain(10000));
  EXPECT_EQ(ZVTorrent::HashJobCount(), 0);
  torrents.clear();
  for (auto& e : envs) e.queue->Stop();
  EXPECT_EQ(ZVPiece::LiveCount(), pieces_before);
}

}  // namespace
