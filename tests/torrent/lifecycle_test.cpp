// The torrent's life after opening: the order of start-up verification, the
// whole-piece check over real files, the periodic run's retirement and finish
// detection, resume data, the state word and Close.
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <random>
#include <set>

#include "lifecycle_util.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "support/process.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"

using namespace zvlife;

namespace {

constexpr uint32_t kPiece = 16384;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVSetTickSource([this] { return now_.load(); });
  }
  void TearDown() override {
    if (torrent_) torrent_->Close();
    torrent_.reset();
    hash_.DropAll();
    if (env_.queue) env_.queue->Stop();
    ZVResetTickSource();
    ZVSetRandSource({});
  }

  // Opens a single-file torrent over good data; disk holds `on_disk` (the
  // good data when empty). folder: with storage.
  void Open(const std::string& good, const std::string& on_disk, bool storage = true,
            const CBEncode* resume = nullptr, uint32_t piece_length = kPiece) {
    // The previous queue still holds the closed torrents it scheduled.
    if (env_.queue) env_.queue->Stop();
    good_ = good;
    if (storage) {
      ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", on_disk.empty() ? good : on_disk));
    }
    env_ = EnvFor(storage ? dir_.path() : std::string(), &hash_);
    env_.registry = &registry_;
    const std::string meta = MetaInfoFor(good, piece_length);
    torrent_ = OpenTorrentBytes(Bytes(meta), dir_ / "t.torrent", resume, env_);
    ASSERT_TRUE(torrent_);
  }

  // The order in which StartHash queues pieces, through an inline executor
  // (a torrent without storage marks each piece checked as its job runs).
  std::vector<uint32_t> QueueOrder() {
    std::vector<uint32_t> order;
    std::vector<bool> seen(torrent_->piece_count(), false);
    hash_.after = [&] {
      for (uint32_t i = 0; i < seen.size(); ++i) {
        if (!seen[i] && torrent_->checked_bits().Test(i)) {
          seen[i] = true;
          order.push_back(i);
        }
      }
    };
    torrent_->StartHash();
    hash_.after = nullptr;
    return order;
  }

  zvtest::TempDir dir_;
  std::atomic<uint32_t> now_{1000000};
  CTestHashExecutor hash_{true};
  CTestRegistry registry_;
  STorrentEnv env_;
  std::string good_;
  CRefCountPtrT<ZVTorrent> torrent_;
};

// ---- Start-up verification order ------------------------------------------------

TEST_F(LifecycleTest, RandomBlocksCoverEveryPieceOnceAndVaryFromRunToRun) {
  std::set<std::vector<uint32_t>> block_orders;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    ZVSetRandSource([rng] { return static_cast<int>((*rng)()); });
    Open(std::string(40 * kPiece, 'x'), "", /*storage=*/false);
    const std::vector<uint32_t> order = QueueOrder();
    ASSERT_EQ(order.size(), 40u);
    EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), 40u) << "a piece queued twice";
    // Blocks of 16, 16 and 8 consecutive pieces: each block's pieces are queued
    // together and in ascending order.
    std::vector<uint32_t> blocks;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k == 0 || order[k] != order[k - 1] + 1 || order[k] % 16 == 0) {
        EXPECT_EQ(order[k] % 16, 0u) << "a block starts inside another at position " << k;
        blocks.push_back(order[k] / 16);
      }
    }
    EXPECT_EQ(std::set<uint32_t>(blocks.begin(), blocks.end()).size(), 3u);
    EXPECT_EQ(blocks.size(), 3u);
    block_orders.insert(blocks);
    torrent_->Close();
    torrent_.reset();
  }
  EXPECT_GE(block_orders.size(), 2u) << "the block order never changed";
}

TEST_F(LifecycleTest, PiecesInProgressAreQueuedFirstInIndexOrder) {
  auto resume = CBEncode::Parse("d" + S("Pieces") + "l" + I(17) + I(5) + I(99) + "ee", SBEncodeLimits::LocalFile());
  Open(std::string(40 * kPiece, 'x'), "", /*storage=*/false, resume.get());
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kRunningResumed);
  const std::vector<uint32_t> order = QueueOrder();
  ASSERT_EQ(order.size(), 40u);
  EXPECT_EQ(order[0], 5u);
  EXPECT_EQ(order[1], 17u);
}

TEST_F(LifecycleTest, AJobThatCannotBeQueuedLeavesItsPieceUncheckedAndTheCountAtZero) {
  Open(std::string(4 * kPiece, 'x'), "", false);
  hash_.refuse = true;
  torrent_->StartHash();
  EXPECT_EQ(hash_.submitted.load(), 4);
  EXPECT_EQ(torrent_->CheckedCount(), 0u);
  EXPECT_EQ(ZVTorrent::HashJobCount(), 0);
}

// ---- The whole-piece check ------------------------------------------------------

struct SHashCase {
  const char* name;
  // What lies on disk, from the good data.
  std::function<std::string(const std::string& good)> disk;
  uint32_t index;
  bool passed;
  bool creates_piece;
  bool known_empty;  // a piece made for it later need not read the disk
};

TEST_F(LifecycleTest, HashPieceOutcomes) {
  const std::string good = PatternData(4 * kPiece + 1000);  // last piece: 1000 bytes
  const SHashCase cases[] = {
      {"good piece", [](const std::string& g) { return g; }, 1, true, false, false},
      {"short last piece, good", [](const std::string& g) { return g; }, 4, true, false, false},
      {"piece of zeros",
       [](std::string g) {
         std::fill(g.begin() + kPiece, g.begin() + 2 * kPiece, '\0');
         return g;
       },
       1, false, false, true},
      {"zeros but one byte",
       [](std::string g) {
         std::fill(g.begin() + kPiece, g.begin() + 2 * kPiece, '\0');
         g[kPiece + 7000] = 1;
         return g;
       },
       1, false, true, false},
      {"one wrong byte",
       [](std::string g) {
         g[2 * kPiece + 5] ^= 0x55;
         return g;
       },
       2, false, true, false},
      {"file too short", [](const std::string& g) { return g.substr(0, 3 * kPiece + 100); }, 3, false, false,
       false},
      {"beyond the end of a short file", [](const std::string& g) { return g.substr(0, 3 * kPiece + 100); }, 4,
       false, false, true},
  };
  for (const SHashCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t pieces_before = ZVPiece::LiveCount();
    Open(good, c.disk(good));
    EXPECT_EQ(torrent_->HashPiece(c.index), c.passed);
    EXPECT_TRUE(torrent_->checked_bits().Test(c.index));
    EXPECT_EQ(torrent_->verified_bits().Test(c.index), c.passed);
    EXPECT_EQ(torrent_->active_bits().Test(c.index), c.creates_piece);
    EXPECT_EQ(torrent_->ActivePieces().size(), c.creates_piece ? 1u : 0u);
    EXPECT_EQ(torrent_->IsPieceKnownEmpty(c.index), c.known_empty);
    EXPECT_EQ(ZVPiece::LiveCount(), pieces_before + (c.creates_piece ? 1 : 0));
    torrent_->Close();
    torrent_.reset();
    hash_.DropAll();
    EXPECT_EQ(ZVPiece::LiveCount(), pieces_before) << "a piece outlived its closed torrent";
  }
}

TEST_F(LifecycleTest, PiecesOfZerosAndPiecesStartingWithZerosVerify) {
  // Real data may be zeros: a piece of zeros passes against its own digest,
  // and one whose data starts after a run of zeros hashes those zeros too.
  // Pieces of 256 KiB: several of the check's read blocks each.
  constexpr uint32_t kBig = 256 * 1024;
  std::string good = PatternData(4 * kBig + 3000);
  std::fill(good.begin() + kBig, good.begin() + 2 * kBig, '\0');               // all zeros
  std::fill(good.begin() + 2 * kBig, good.begin() + 3 * kBig - 1, '\0');       // data in its last byte
  std::fill(good.begin() + 3 * kBig, good.begin() + 3 * kBig + 100000, '\0');  // data from inside a block
  std::fill(good.begin() + 4 * kBig, good.end(), '\0');                        // a short last piece of zeros
  Open(good, "", true, nullptr, kBig);
  for (uint32_t index = 0; index < 5; ++index) {
    EXPECT_TRUE(torrent_->HashPiece(index)) << "piece " << index;
    EXPECT_FALSE(torrent_->IsPieceKnownEmpty(index)) << "verified data is not absent, piece " << index;
  }
}

// Zeros where data belongs fail the check, whether the whole piece is zeros
// (left to the picker: nothing to presume) or one byte in a piece of zeros is
// not (an active piece presumes it).
TEST_F(LifecycleTest, ZerosWhereDataBelongsFailTheCheck) {
  constexpr uint32_t kBig = 256 * 1024;  // four read blocks
  std::string good = PatternData(2 * kBig);
  std::fill(good.begin(), good.begin() + kBig, '\0');                  // piece 0: all zero
  std::fill(good.begin() + kBig, good.begin() + kBig + 200000, '\0');  // piece 1: zeros, then data
  const struct {
    const char* what;
    uint32_t index;
    size_t zeroed_from;  // on disk, zeros from here to the piece's end (npos: none)
    size_t one_at;       // on disk, a byte of 1 here (npos: none)
    bool creates_piece;
  } cases[] = {
      {"zeros where data should follow", 1, kBig + 200000, std::string::npos, false},
      {"a byte in the zeros of a zero piece", 0, std::string::npos, 70000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string disk = good;
    if (c.zeroed_from != std::string::npos) {
      std::fill(disk.begin() + static_cast<long>(c.zeroed_from), disk.begin() + (c.index + 1) * kBig, '\0');
    }
    if (c.one_at != std::string::npos) disk[c.one_at] = 1;
    Open(good, disk, true, nullptr, kBig);
    EXPECT_FALSE(torrent_->HashPiece(c.index));
    EXPECT_FALSE(torrent_->verified_bits().Test(c.index));
    EXPECT_EQ(torrent_->active_bits().Test(c.index), c.creates_piece);
    torrent_->Close();
    torrent_.reset();
    hash_.DropAll();
  }
}

TEST_F(LifecycleTest, ACheckedAndVerifiedPieceIsNotReadAgain) {
  const std::string good = PatternData(3 * kPiece);
  Open(good, "");
  ASSERT_TRUE(torrent_->HashPiece(0));
  std::string bad = good;
  bad[10] ^= 1;
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", bad));
  EXPECT_TRUE(torrent_->HashPiece(0)) << "the piece was read again";
  EXPECT_TRUE(torrent_->verified_bits().Test(0));
}

TEST_F(LifecycleTest, TheLastPieceOfAnExactMultipleIsReadWhole) {
  const std::string good = PatternData(4 * kPiece);
  Open(good, "");
  EXPECT_EQ(torrent_->PieceSize(3), kPiece);
  EXPECT_TRUE(torrent_->HashPiece(3));
  // One byte short on disk: the last piece is no longer whole.
  torrent_->Close();
  torrent_.reset();
  Open(good, good.substr(0, good.size() - 1));
  EXPECT_FALSE(torrent_->HashPiece(3));
  EXPECT_TRUE(torrent_->checked_bits().Test(3));
}

// ---- Close ----------------------------------------------------------------------

TEST_F(LifecycleTest, NothingHappensAfterClose) {
  const std::string good = PatternData(8 * kPiece);
  std::string disk = good;
  disk[5] ^= 1;  // piece 0 would become an active piece
  Open(good, disk);
  const int32_t pieces_before = ZVPiece::LiveCount();
  torrent_->Close();
  torrent_->Close();  // idempotent
  EXPECT_TRUE(torrent_->IsClosed());
  EXPECT_EQ(registry_.removes.load(), 1);
  EXPECT_EQ(torrent_->GetInterval(), 0u) << "the periodic run is still scheduled";

  EXPECT_FALSE(torrent_->HashPiece(0));
  EXPECT_FALSE(torrent_->checked_bits().Test(0));
  EXPECT_FALSE(torrent_->CreatePiece(1, false));
  EXPECT_EQ(ZVPiece::LiveCount(), pieces_before);

  const int before = hash_.submitted.load();
  torrent_->StartHash();
  EXPECT_EQ(hash_.submitted.load(), before) << "StartHash queued pieces of a closed torrent";

  EXPECT_EQ(torrent_->Run(), 0);
  EXPECT_EQ(torrent_->state() & 0xFF & ZVTorrentState::kClosed, ZVTorrentState::kClosed);
  EXPECT_FALSE(torrent_->SetParked(true));
  EXPECT_FALSE(torrent_->CheckFinished(now_));
}

TEST_F(LifecycleTest, AQueuedJobOfAClosedTorrentReturnsAtOnce) {
  const std::string good = PatternData(4 * kPiece);
  CTestHashExecutor held(false);
  good_ = good;
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", good));
  env_ = EnvFor(dir_.path(), &held);
  const std::string meta = MetaInfoFor(good, kPiece);
  torrent_ = OpenTorrentBytes(Bytes(meta), "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  ASSERT_TRUE(torrent_->QueueHashJob(2));
  EXPECT_EQ(ZVTorrent::HashJobCount(), 1);
  torrent_->Close();
  EXPECT_EQ(held.RunAll(), 1u);
  EXPECT_FALSE(torrent_->checked_bits().Test(2));
  EXPECT_EQ(ZVTorrent::HashJobCount(), 0);
}

// ---- The periodic run: retirement, ring, finish ---------------------------------

TEST_F(LifecycleTest, FinishedIsExactly0x40WhenTheLastPieceVerifiesEvenWhenParked) {
  const std::string good = PatternData(3 * kPiece);
  std::string disk = good;
  disk[kPiece + 3] ^= 0x20;  // piece 1 fails with data: an active piece
  CTestHashExecutor held(false);
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", disk));
  env_ = EnvFor(dir_.path(), &held);
  const std::string meta = MetaInfoFor(good, kPiece);
  torrent_ = OpenTorrentBytes(Bytes(meta), "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  for (uint32_t i = 0; i < 3; ++i) (void)torrent_->HashPiece(i);
  ASSERT_EQ(torrent_->ActivePieces().size(), 1u);
  ASSERT_TRUE(torrent_->SetParked(true));
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kRunningNew | ZVTorrentState::kParked);

  // Every chunk was presumed from disk, so the piece queued its own check.
  // The data is repaired first: that check passes.
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", good));
  int finishes = 0;
  torrent_->SetFinishListener([&finishes] { ++finishes; });
  const uint32_t verified_at = now_.load();
  EXPECT_EQ(held.RunAll(), 1u);
  EXPECT_TRUE(torrent_->verified_bits().AllSet());
  // Finished by the check itself, not by a later periodic run.
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kFinished);
  EXPECT_EQ(torrent_->finish_tick(), verified_at);
  EXPECT_EQ(finishes, 1);
  EXPECT_TRUE(torrent_->CompletedThisSession());
  EXPECT_FALSE(torrent_->SetParked(false)) << "a finished torrent parks no more";

  // The verified piece still retires on its timer.
  (void)torrent_->Run();
  EXPECT_EQ(torrent_->ActivePieces().size(), 1u);
  EXPECT_TRUE(torrent_->CompletedPieces().empty());
  now_ += ZVPiece::kFinishedKeep + 1;
  (void)torrent_->Run();
  EXPECT_TRUE(torrent_->ActivePieces().empty());
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kFinished);
  EXPECT_EQ(finishes, 1) << "the listener hears of the finish once";
  const auto ring = torrent_->CompletedPieces();
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].index, 1u);
  EXPECT_EQ(ring[0].sequence, 1u);
  EXPECT_EQ(torrent_->NewestSequence(), 1u);

  // Closing a finished torrent still closes it.
  torrent_->Close();
  EXPECT_TRUE(torrent_->IsClosed());
  held.DropAll();
}

// The tracker is asked as soon as it may announce: by the check that takes
// the checked pieces past half, and by the check that finishes the torrent,
// not by the next periodic run.
TEST_F(LifecycleTest, TheTrackerIsAskedWhenTheGateOpensAndWhenTheTorrentFinishes) {
  struct CCountingTracker final : ITorrentTracker {
    void CheckAnnounce() override { ++asks; }
    std::atomic<int> asks{0};
  };
  auto tracker = MakeRef<CCountingTracker>();
  const std::string good = PatternData(4 * kPiece);
  good_ = good;
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", good));
  env_ = EnvFor(dir_.path(), &hash_);
  env_.make_network = [tracker](ZVTorrent&, const CBEncode&) {
    STorrentNetwork network;
    network.tracker = CRefCountPtrT<ITorrentTracker>(tracker.get());
    return network;
  };
  torrent_ = OpenTorrentBytes(Bytes(MetaInfoFor(good, kPiece)), dir_ / "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  const int at_open = tracker->asks.load();
  const int expected[] = {0, 0, 1, 2};  // after checking pieces 0..3
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(torrent_->HashPiece(i));
    EXPECT_EQ(tracker->asks.load() - at_open, expected[i]) << "after piece " << i;
  }
  EXPECT_TRUE(torrent_->IsFinished());
}

TEST_F(LifecycleTest, TheRingKeepsRecordsFor75Seconds) {
  // Piece 0 fails with data and is fixed by its own check; piece 1 was never
  // written, so the torrent does not finish (a finished one keeps its ring).
  const std::string good = PatternData(2 * kPiece);
  std::string disk = good;
  disk[3] ^= 1;
  std::fill(disk.begin() + kPiece, disk.end(), '\0');
  CTestHashExecutor held(false);
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", disk));
  env_ = EnvFor(dir_.path(), &held);
  torrent_ = OpenTorrentBytes(Bytes(MetaInfoFor(good, kPiece)), "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  (void)torrent_->HashPiece(0);
  (void)torrent_->HashPiece(1);
  std::string fixed = good;
  std::fill(fixed.begin() + kPiece, fixed.end(), '\0');
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", fixed));
  ASSERT_EQ(held.RunAll(), 1u);
  now_ += ZVPiece::kFinishedKeep + 1;
  (void)torrent_->Run();
  ASSERT_EQ(torrent_->CompletedPieces().size(), 1u);
  now_ += ZVTorrent::kCompletedKeep - 1;
  (void)torrent_->Run();
  EXPECT_EQ(torrent_->CompletedPieces().size(), 1u);
  now_ += 1;
  (void)torrent_->Run();
  EXPECT_TRUE(torrent_->CompletedPieces().empty());
  EXPECT_EQ(torrent_->OldestSequence(), 1u);
  held.DropAll();
}

TEST_F(LifecycleTest, ACompleteTorrentFoundOnDiskFinishesWithoutCompletedAnnounce) {
  const std::string good = PatternData(3 * kPiece + 17);
  Open(good, "");
  EXPECT_EQ(torrent_->LeftBytes(), static_cast<int64_t>(good.size()));
  ASSERT_TRUE(torrent_->HashPiece(3));
  EXPECT_EQ(torrent_->LeftBytes(), 3 * kPiece) << "the short last piece counts its own length";
  torrent_->StartHash();
  EXPECT_EQ(torrent_->LeftBytes(), 0);
  EXPECT_EQ(torrent_->VerifiedCount(), 4u);
  (void)torrent_->Run();
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kFinished);
  EXPECT_FALSE(torrent_->CompletedThisSession());
}

TEST_F(LifecycleTest, APieceObjectMadeAsTheStartUpCheckVerifiesItsPieceIsNotFetched) {
  // The picker works from a copy of the bits: it can make a piece object for
  // a piece the start-up check verifies at that moment. The object presumes
  // the bytes on disk and checks itself; nothing came from a peer.
  const std::string good = PatternData(3 * kPiece);
  Open(good, "");
  ASSERT_TRUE(torrent_->HashPiece(1));
  auto piece = torrent_->CreatePiece(1, false);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->State(), ZVPieceState::Finished) << "its own check ran and passed";
  torrent_->StartHash();
  (void)torrent_->Run();
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kFinished);
  EXPECT_EQ(torrent_->FetchedPieces(), 0u);
  EXPECT_FALSE(torrent_->CompletedThisSession()) << "a start that fetched nothing completed nothing";
}

TEST_F(LifecycleTest, APieceFoundEmptyIsMadeWithoutReadingUntilItIsWritten) {
  const std::string good = PatternData(3 * kPiece);
  std::string disk = good;
  std::fill(disk.begin() + kPiece, disk.begin() + 2 * kPiece, '\0');
  Open(good, disk);
  ASSERT_FALSE(torrent_->HashPiece(1));
  ASSERT_TRUE(torrent_->IsPieceKnownEmpty(1));
  // Bytes appear on disk behind the torrent's back: a piece that read the
  // disk would presume them; one made from the check's finding does not.
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", good));
  auto piece = torrent_->CreatePiece(1, false);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(piece->IsOptimistic());
  EXPECT_EQ(piece->FreeCount(), static_cast<int32_t>(piece->ChunkCount())) << "nothing presumed";
  // The first block written ends it: data may be on disk from then on.
  const std::string block = good.substr(kPiece, 16384);
  ASSERT_EQ(torrent_->files()->WriteBlock(SPieceIndex(1), 0, Bytes(block)), 16384u);
  EXPECT_FALSE(torrent_->IsPieceKnownEmpty(1));
}

TEST_F(LifecycleTest, ParkedToggleAndCreatePieceRules) {
  Open(PatternData(4 * kPiece), "");
  EXPECT_TRUE(torrent_->SetParked(true));
  EXPECT_FALSE(torrent_->SetParked(true)) << "no change reported as a change";
  EXPECT_TRUE(torrent_->IsParked());
  EXPECT_TRUE(torrent_->SetParked(false));
  EXPECT_EQ(torrent_->state(), ZVTorrentState::kRunningNew);

  auto p = torrent_->CreatePiece(2, false);
  ASSERT_TRUE(p);
  EXPECT_FALSE(torrent_->CreatePiece(2, false)) << "two pieces for one index";
  EXPECT_FALSE(torrent_->CreatePiece(4, false)) << "an index out of range";
  EXPECT_TRUE(torrent_->active_bits().Test(2));
  p.reset();
}

// The periodic run orders the active pieces through its peer side's
// selection, with the list it keeps (peers serve it in that order).
TEST_F(LifecycleTest, ThePeriodicRunOrdersTheActivePiecesThroughThePeerSide) {
  const std::string data = PatternData(4 * kPiece);
  CTestHashExecutor held(false);
  ASSERT_TRUE(zvtest::WriteFile(dir_ / "data.bin", std::string(data.size(), '\0')));
  env_ = EnvFor(dir_.path(), &held);
  struct CSortingPeers final : ITorrentPeers {
    void RunPeers(ZVTorrent&, uint32_t, uint32_t) override {}
    void ClosePeers(ZVTorrent&) override {}
    void SortActive(ZVTorrent&, std::vector<CRefCountPtrT<ZVPiece>>& active) override {
      ++sorts;
      std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a->Index() > b->Index(); });
    }
    int sorts = 0;
  };
  auto peers = MakeRef<CSortingPeers>();
  env_.make_network = [peers](ZVTorrent&, const CBEncode&) {
    STorrentNetwork network;
    network.peers = CRefCountPtrT<ITorrentPeers>(peers.get());
    return network;
  };
  const int& sorts = peers->sorts;
  torrent_ = OpenTorrentBytes(Bytes(MetaInfoFor(data, kPiece)), "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  for (uint32_t i : {0u, 2u, 3u}) ASSERT_TRUE(torrent_->CreatePiece(i, false));
  (void)torrent_->Run();
  EXPECT_EQ(sorts, 1);
  std::vector<uint32_t> order;
  for (const auto& p : torrent_->ActivePieces()) order.push_back(p->Index());
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 0}));
  torrent_->Close();
  held.DropAll();
}

// ---- Resume data ----------------------------------------------------------------

TEST_F(LifecycleTest, WriteResumeKeysInOrderAndPiecesOnlyWhenInProgress) {
  const std::string good = PatternData(4 * kPiece);
  Open(good, "");
  (void)torrent_->HashPiece(0);
  (void)torrent_->HashPiece(3);

  CBEncode dict(std::string_view("Torrent"), EBKind::Dictionary);
  torrent_->WriteResume(dict);
  const std::string bytes = dict.Encode();
  const char* keys[] = {"4:Path", "4:Name", "12:Torrent File", "8:BitField", "3:Key", "6:PeerID"};
  size_t at = 0;
  for (const char* k : keys) {
    const size_t found = bytes.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " missing or out of order in " << bytes;
    at = found;
  }
  EXPECT_EQ(bytes.find("6:Pieces"), std::string::npos);
  std::vector<uint8_t> bits;
  ASSERT_TRUE(CBEncode::GetBuffer("BitField", &dict, bits));
  EXPECT_EQ(bits, std::vector<uint8_t>{0x90});
  std::string path;
  ASSERT_TRUE(CBEncode::GetString("Path", &dict, path));
  EXPECT_EQ(path, dir_.path() + "/");

  auto piece = torrent_->CreatePiece(2, false);
  ASSERT_TRUE(piece);
  CBEncode with(std::string_view("Torrent"), EBKind::Dictionary);
  torrent_->WriteResume(with);
  EXPECT_NE(with.Encode().find("6:Piecesli2ee"), std::string::npos) << with.Encode();

  // What was written opens again as the same torrent with the same identity.
  auto reopened_doc = CBEncode::Parse(with.Encode(), SBEncodeLimits::LocalFile());
  torrent_->Close();
  auto again = OpenTorrentBytes(Bytes(MetaInfoFor(good, kPiece)), "t.torrent", reopened_doc.get(), env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->resume_pieces(), std::set<uint32_t>{2});
  EXPECT_EQ(again->peer_id(), torrent_->peer_id());
  EXPECT_EQ(again->SavePath(), dir_.path() + "/");
  again->Close();
}

// The hash worker sets a piece's verified bit before it marks the piece object
// finished; a save in between must not list the piece as in progress.
TEST_F(LifecycleTest, WriteResumeLeavesOutAPieceVerifiedBeforeItsObjectIsFinished) {
  Open(PatternData(4 * kPiece), "");
  auto piece = torrent_->CreatePiece(2, false);
  ASSERT_TRUE(piece);
  (void)torrent_->HashPiece(2);
  ASSERT_TRUE(torrent_->verified_bits().Test(2));
  ASSERT_NE(piece->State(), ZVPieceState::Finished);
  CBEncode dict(std::string_view("Torrent"), EBKind::Dictionary);
  torrent_->WriteResume(dict);
  EXPECT_EQ(dict.Encode().find("6:Pieces"), std::string::npos) << dict.Encode();
  torrent_->Close();
}

// ---- Limits ---------------------------------------------------------------------

TEST_F(LifecycleTest, TheTorrentsSlotsCountBelowTheCoreAndAreBackAtZeroAfterClose) {
  ZVPrefsConn core;
  ZVPrefsConn defaults;
  defaults.SetValue(ZVLimit::Connects, 50);
  good_ = PatternData(kPiece);
  env_ = EnvFor(std::string(), &hash_);
  env_.limit_parent = &core;
  env_.limit_defaults = &defaults;
  torrent_ = OpenTorrentBytes(Bytes(MetaInfoFor(good_, kPiece)), "t.torrent", nullptr, env_);
  ASSERT_TRUE(torrent_);
  EXPECT_EQ(torrent_->limits().ConnectionsLimit(), 50);
  ASSERT_TRUE(torrent_->limits().AcquireConnection());
  EXPECT_EQ(core.ConnectionsInUse(), 1);
  torrent_->limits().ReleaseConnection();
  EXPECT_EQ(core.ConnectionsInUse(), 0);
  ASSERT_TRUE(torrent_->limits().AcquirePending());
  torrent_->Close();
  // A peer still on its way out: its slot left the core at close.
  EXPECT_EQ(core.PendingInUse(), 0);
  EXPECT_FALSE(torrent_->limits().AcquireConnection()) << "a closed torrent took a slot";
  torrent_->limits().ReleasePending();
  EXPECT_TRUE(torrent_->limits().Counts().IsZero());
  EXPECT_TRUE(torrent_->limits().CheckReleased("test"));
}

}  // namespace
