// Pieces and chunks against a fake torrent, a fake peer and a fake clock:
// chunking, optimistic resume, requests, arrivals, verification outcomes and the
// request time-out ladder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_store.h"
#include "piece_fakes.h"
#include "platform/tick.h"

using zvtest::CFakeOwner;
using zvtest::CFakePeer;

namespace {

class PieceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVSetTickSource([this] { return now_.load(); });
    SetCurrentLogger(&log_);
    pieces_before_ = ZVPiece::LiveCount();
    chunks_before_ = ZVChunk::LiveCount();
  }
  void TearDown() override {
    SetCurrentLogger(nullptr);
    ZVResetTickSource();
    ZVPiece::SetBufferBudget(ZVPiece::kBufferBudget);
  }

  // Lines logged on a channel since the last call.
  std::vector<std::string> Lines(unsigned channel) { return log_.TakeAll(channel); }

  // Delivers the good bytes of every chunk the peer has outstanding.
  void DeliverAll(CFakeOwner& owner, ZVPiece& piece, CFakePeer& peer) {
    for (ZVChunk* c : peer.TakeOutstanding()) {
      EXPECT_EQ(piece.ChunkArrived(c, &peer, owner.Good(piece.Index(), c->Offset(), c->Length())),
                EBlockOutcome::Stored);
    }
  }

  std::atomic<uint32_t> now_{100000};
  CLogStore log_;
  int32_t pieces_before_ = 0, chunks_before_ = 0;
};

TEST_F(PieceTest, CutsPiecesIntoChunksOfAtMost16384Bytes) {
  const struct {
    uint32_t piece_length;
    uint64_t total;
    uint32_t index;
    uint32_t chunk_setting;
    std::vector<uint32_t> lengths;
  } cases[] = {
      {40000, 80000, 0, 16384, {16384, 16384, 7232}},
      {40000, 80000, 1, 16384, {16384, 16384, 7232}},  // exact multiple: the last piece is full
      {40000, 50000, 1, 16384, {10000}},               // the remainder
      {40000, 80000, 0, 65536, {16384, 16384, 7232}},  // the setting is capped
      {40000, 80000, 0, 8192, {8192, 8192, 8192, 8192, 7232}},
  };
  for (const auto& c : cases) {
    auto owner = MakeRef<CFakeOwner>(c.piece_length, c.total, c.chunk_setting);
    auto piece = ZVPiece::Create(owner, c.index, false);
    std::vector<uint32_t> lengths;
    for (auto& chunk : piece->Chunks()) lengths.push_back(chunk->Length());
    EXPECT_EQ(lengths, c.lengths) << c.piece_length << "/" << c.index << "/" << c.chunk_setting;
    EXPECT_EQ(piece->FreeCount(), static_cast<int32_t>(c.lengths.size()));
    EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
    piece->ReleaseChunks();
  }
}

TEST_F(PieceTest, ChunksLeaveOutPaddingAndAPieceOfPaddingGoesToItsHash) {
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> zeros;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;  // offset, length
  } cases[] = {
      {{{20000, 40000}}, {{0, 16384}, {16384, 3616}}},              // padding at the end
      {{{0, 100}}, {{100, 16384}, {16484, 16384}, {32868, 7132}}},  // at the start
      {{{100, 200}, {30000, 40000}}, {{0, 100}, {200, 16384}, {16584, 13416}}},
      {{{0, 40000}}, {}},
  };
  for (const auto& c : cases) {
    auto owner = MakeRef<CFakeOwner>(40000, 80000);
    owner->known_zeros_ = c.zeros;
    auto piece = ZVPiece::Create(owner, 0, false);
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    for (auto& chunk : piece->Chunks()) chunks.emplace_back(chunk->Offset(), chunk->Length());
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(piece->FreeCount(), static_cast<int32_t>(c.chunks.size()));
    if (c.chunks.empty()) {
      // Nothing to fetch: the piece is complete and its hash queued at once.
      EXPECT_EQ(piece->State(), ZVPieceState::Complete);
      EXPECT_EQ(owner->TakeQueued().size(), 1u);
    } else {
      EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
      EXPECT_TRUE(owner->TakeQueued().empty());
    }
    piece->ReleaseChunks();
  }
}

TEST_F(PieceTest, OptimisticStartFromDataOnDisk) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  // All zeros: nothing presumed, nothing logged.
  {
    auto piece = ZVPiece::Create(owner, 0, true);
    EXPECT_EQ(piece->StateWord(), 1u);
    EXPECT_EQ(piece->FreeCount(), 3);
    EXPECT_TRUE(Lines(2).empty());
    piece->ReleaseChunks();
  }
  // Data in the first and third chunks only.
  owner->SetDisk(0, 0, owner->Good(0, 0, 10));
  owner->SetDisk(0, 32768 + 100, owner->Good(0, 100, 1));
  {
    auto piece = ZVPiece::Create(owner, 0, true);
    EXPECT_EQ(piece->StateWord(), 0x1001u);
    EXPECT_EQ(piece->ReceivedBits().Count(), 2u);
    EXPECT_TRUE(piece->ReceivedBits().Test(0));
    EXPECT_TRUE(piece->ReceivedBits().Test(2));
    EXPECT_EQ(piece->FreeCount(), 1);
    const auto lines = Lines(2);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ZVChunk - Non-NULL data, presume a resume for [0] 0 -> 16384"), std::string::npos);
    EXPECT_NE(lines[1].find("presume a resume for [0] 32768 -> 7232"), std::string::npos);
    EXPECT_NE(lines[2].find("ZVPiece - fake [0], some chunks are non-NULL, optimistically resuming."),
              std::string::npos);
    // Only the free chunk is requested.
    auto peer = MakeRef<CFakePeer>();
    EXPECT_EQ(piece->RequestChunks(peer.get()), 1u);
    EXPECT_EQ(piece->State(), ZVPieceState::AllRequested);
    piece->ReleaseChunks();
  }
  // Every chunk non-zero: queued for verification at once, nothing to request.
  owner->SetDisk(0, 16384, owner->Good(0, 16384, 5));
  {
    auto piece = ZVPiece::Create(owner, 0, true);
    EXPECT_EQ(piece->StateWord(), 0x1004u);  // Complete, every chunk presumed
    EXPECT_EQ(owner->TakeQueued().size(), 1u);
    auto peer = MakeRef<CFakePeer>();
    EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);
    EXPECT_EQ(peer->requests_.load(), 0u);
    const auto lines = Lines(2);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("all chunks are non-NULL, optimistically hashing..."), std::string::npos);
    piece->ReleaseChunks();
  }
  // The bytes the whole-piece check read can be handed in instead of reading again.
  std::vector<uint8_t> given(40000, 0);
  given[20000] = 1;
  auto piece = ZVPiece::Create(owner, 0, true, given);
  EXPECT_EQ(piece->StateWord(), 0x1001u);
  EXPECT_EQ(piece->ReceivedBits().Count(), 1u);
  EXPECT_TRUE(piece->ReceivedBits().Test(1));
  piece->ReleaseChunks();
}

TEST_F(PieceTest, RequestsStopWhenThePipelineRefuses) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>(1);
  EXPECT_EQ(piece->RequestChunks(peer.get()), 1u);
  EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
  EXPECT_EQ(piece->FreeCount(), 2);
  EXPECT_TRUE(piece->RequestedBits().Test(0));
  EXPECT_EQ(piece->Chunks()[1]->State(), ZVChunkState::Free);  // the refused one is given back
  EXPECT_TRUE(piece->CheckFreeCount());

  peer->pipeline_ = 10;
  EXPECT_EQ(piece->RequestChunks(peer.get()), 2u);
  EXPECT_EQ(piece->State(), ZVPieceState::AllRequested);
  EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);  // nothing free
  piece->ReleaseChunks();
}

TEST_F(PieceTest, StoresChunksAndFinishesWhenTheHashPasses) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  DeliverAll(*owner, *piece, *peer);
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);
  auto queued = owner->TakeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].get(), piece.get());

  EXPECT_TRUE(piece->HashPiece());
  EXPECT_EQ(piece->StateWord(), 64u);
  EXPECT_EQ(peer->haves_.load(), 1u);  // one HAVE round for the one peer that delivered
  EXPECT_TRUE(piece->Chunks().empty());
  EXPECT_EQ(peer->junk_bytes_.load(), 0u);

  now_ += 4999;
  EXPECT_TRUE(piece->Tick(now_));
  now_ += 1;
  EXPECT_FALSE(piece->Tick(now_));  // dropped 5 s after verification started
  queued.clear();
  piece.reset();
  EXPECT_EQ(ZVPiece::LiveCount(), pieces_before_);
  EXPECT_EQ(ZVChunk::LiveCount(), chunks_before_);
}

// A piece with nothing on disk: its blocks go to disk a region at a time, in
// whatever order they arrive, and the hash is taken from memory.
TEST_F(PieceTest, ABufferedPieceWritesWholeRegionsAndHashesFromMemory) {
  // 600000 bytes: 37 chunks, regions of 16 chunks (256 KiB), 16 + 16 + 5.
  auto owner = MakeRef<CFakeOwner>(600000, 600000);
  auto piece = ZVPiece::Create(owner, 0, false);
  ASSERT_TRUE(piece->IsBuffered());
  EXPECT_EQ(ZVPiece::BufferedBytes(), 600000);
  auto peer = MakeRef<CFakePeer>(64);
  ASSERT_EQ(piece->RequestChunks(peer.get()), 37u);
  auto out = peer->TakeOutstanding();
  // Backwards: the short last region fills first, the first one last.
  for (size_t i = out.size(); i-- > 0;) {
    EXPECT_EQ(piece->ChunkArrived(out[i], peer.get(), owner->Good(0, out[i]->Offset(), out[i]->Length())),
              EBlockOutcome::Stored);
    if (i == 32) {
      EXPECT_EQ(owner->writes_.load(), 1u) << "the last region, once whole";
    }
    if (i == 1) {
      EXPECT_EQ(piece->State(), ZVPieceState::AllRequested) << "not complete before the last write";
    }
  }
  EXPECT_EQ(owner->write_sizes_, (std::vector<uint32_t>{600000 - 2 * 262144, 262144, 262144}));
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece());
  EXPECT_EQ(owner->bytes_checks_.load(), 1u) << "verified from memory";
  EXPECT_EQ(owner->bytes_unlike_disk_.load(), 0u) << "what was hashed is what is on disk";
  EXPECT_EQ(ZVPiece::BufferedBytes(), 0) << "a verified piece gives its memory back at once";
}

TEST_F(PieceTest, ABufferedRegionTheDiskRefusesIsFetchedAgain) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  ASSERT_TRUE(piece->IsBuffered());
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  auto out = peer->TakeOutstanding();
  owner->FailWrites(1);
  for (ZVChunk* c : out)
    EXPECT_EQ(piece->ChunkArrived(c, peer.get(), owner->Good(0, c->Offset(), c->Length())), EBlockOutcome::Stored);
  // The one region (the whole piece) could not be written: every chunk is
  // free again, counted once as the torrent's junk, not the sender's.
  EXPECT_EQ(owner->junk_bytes_.load(), 40000u);
  EXPECT_EQ(owner->junk_chunks_.load(), 3u);
  EXPECT_EQ(peer->junk_bytes_.load(), 0u);
  EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
  EXPECT_EQ(piece->FreeCount(), 3);
  EXPECT_TRUE(piece->CheckFreeCount());
  EXPECT_TRUE(owner->TakeQueued().empty());
  // Fetched again, it completes and verifies.
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  DeliverAll(*owner, *piece, *peer);
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece());
}

// No block covers padding, so the buffer a piece is gathered and hashed in
// must hold zeros there whatever the memory held before: a heap buffer of the
// same size is dirtied and freed first, so that the piece's is likely to reuse
// it.
TEST_F(PieceTest, ABufferedPieceWithPaddingHashesZerosWhereThePaddingIs) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  owner->Pad({{100, 200}, {30000, 40000}});
  {
    std::unique_ptr<uint8_t[]> dirty(new uint8_t[40000]);
    std::memset(dirty.get(), 0xAB, 40000);
    volatile uint8_t sink = dirty[39999];
    (void)sink;
  }
  auto piece = ZVPiece::Create(owner, 0, false);
  ASSERT_TRUE(piece->IsBuffered());
  auto peer = MakeRef<CFakePeer>(64);
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  DeliverAll(*owner, *piece, *peer);
  ASSERT_EQ(piece->State(), ZVPieceState::Complete);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece()) << "the padding hashed as zeros";
  EXPECT_EQ(owner->bytes_checks_.load(), 1u) << "verified from memory";
  EXPECT_EQ(owner->junk_pieces_.load(), 0u);
}

TEST_F(PieceTest, BuffersOnlyWithinTheBudgetAndNeverOverDataOnDisk) {
  ZVPiece::SetBufferBudget(100000);
  auto owner = MakeRef<CFakeOwner>(40000, 200000);
  auto first = ZVPiece::Create(owner, 0, false);
  auto second = ZVPiece::Create(owner, 1, false);
  auto third = ZVPiece::Create(owner, 2, false);
  EXPECT_TRUE(first->IsBuffered());
  EXPECT_TRUE(second->IsBuffered());
  EXPECT_FALSE(third->IsBuffered()) << "beyond the budget: block by block";
  EXPECT_EQ(ZVPiece::BufferedBytes(), 80000);
  first->ReleaseChunks();  // its chunks let go of it
  first.reset();
  auto fourth = ZVPiece::Create(owner, 3, false);
  EXPECT_TRUE(fourth->IsBuffered()) << "a piece gone gives its share back";
  // A piece resumed from data on disk keeps writing in place.
  owner->SetDisk(4, 0, owner->Good(4, 0, 100));
  auto resumed = ZVPiece::Create(owner, 4, true);
  EXPECT_TRUE(resumed->IsOptimistic());
  EXPECT_FALSE(resumed->IsBuffered());
  second->ReleaseChunks();
  third->ReleaseChunks();
  fourth->ReleaseChunks();
  resumed->ReleaseChunks();
}

TEST_F(PieceTest, BlocksForChunksNoLongerOutWithThatPeerAreJunk) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto a = MakeRef<CFakePeer>(), b = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(a.get()), 3u);
  auto out = a->TakeOutstanding();
  ZVChunk* c0 = out[0];

  // Reset (the peer dropped the request), then its block arrives late.
  piece->ResetChunk(c0);
  EXPECT_EQ(piece->FreeCount(), 1);
  EXPECT_EQ(piece->ChunkArrived(c0, a.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Junk);
  EXPECT_EQ(c0->State(), ZVChunkState::Free);
  EXPECT_EQ(piece->FreeCount(), 1);
  EXPECT_TRUE(piece->CheckFreeCount());
  EXPECT_EQ(a->junk_bytes_.load(), 0u) << "the outcome tells the sender; the piece does not call back";
  EXPECT_EQ(owner->junk_bytes_.load(), 0u);
  EXPECT_EQ(owner->writes_.load(), 0u);

  // Asked again of b: a's copy is junk, b's is stored; a duplicate is junk.
  ASSERT_EQ(piece->RequestChunks(b.get()), 1u);
  EXPECT_EQ(piece->ChunkArrived(c0, a.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Junk);
  EXPECT_EQ(piece->ChunkArrived(c0, b.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Stored);
  EXPECT_EQ(piece->ChunkArrived(c0, b.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Junk);
  EXPECT_EQ(c0->State(), ZVChunkState::Received) << "b's first copy was taken, the second changed nothing";
  EXPECT_EQ(b->junk_bytes_.load(), 0u);
  // A block of the wrong length is junk too.
  EXPECT_EQ(piece->ChunkArrived(out[1], a.get(), owner->Good(0, 0, 100)), EBlockOutcome::Junk);
  EXPECT_EQ(out[1]->State(), ZVChunkState::Requested);
  // A peer dropping its own requests only frees its own chunks.
  piece->ResetChunk(c0, a.get());
  EXPECT_EQ(c0->State(), ZVChunkState::Received);
  piece->ResetChunk(out[2], b.get());
  EXPECT_EQ(out[2]->State(), ZVChunkState::Requested);
  piece->ResetChunk(out[2], a.get());
  EXPECT_EQ(out[2]->State(), ZVChunkState::Free);
  EXPECT_TRUE(piece->CheckFreeCount());
  piece->ReleaseChunks();
}

TEST_F(PieceTest, FailedWriteIsJunkedOnceAndFetchedAgain) {
  ZVPiece::SetBufferBudget(0);  // block by block: each block's write is its own
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  auto out = peer->TakeOutstanding();
  owner->FailWrites(1);
  EXPECT_EQ(piece->ChunkArrived(out[2], peer.get(), owner->Good(0, 32768, 7232)), EBlockOutcome::WriteFailed);
  // The sender counts it, from the outcome: neither the piece nor the torrent does.
  EXPECT_EQ(peer->junk_bytes_.load(), 0u);
  EXPECT_EQ(owner->junk_bytes_.load(), 0u);
  EXPECT_EQ(out[2]->State(), ZVChunkState::Free);
  EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
  EXPECT_EQ(piece->FreeCount(), 1);
  EXPECT_EQ(piece->RequestChunks(peer.get()), 1u);
  piece->ReleaseChunks();
}

// A piece writes to the storage its owner gave it when it was made; an owner
// without files makes every write fail, in memory or block by block.
TEST_F(PieceTest, APieceWithoutStorageStoresNothing) {
  for (const int64_t budget : {int64_t{0}, ZVPiece::kBufferBudget}) {
    SCOPED_TRACE(budget == 0 ? "block by block" : "buffered");
    ZVPiece::SetBufferBudget(budget);
    auto owner = MakeRef<CFakeOwner>(16384, 16384);
    owner->has_storage_ = false;
    auto piece = ZVPiece::Create(owner, 0, false);
    auto peer = MakeRef<CFakePeer>();
    ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
    ZVChunk* chunk = peer->TakeOutstanding().at(0);
    const EBlockOutcome outcome = piece->ChunkArrived(chunk, peer.get(), owner->Good(0, 0, 16384));
    // In memory the block is taken; its region's write then fails, as the torrent's junk.
    EXPECT_EQ(outcome, budget == 0 ? EBlockOutcome::WriteFailed : EBlockOutcome::Stored);
    EXPECT_EQ(owner->writes_.load(), 0u);
    EXPECT_EQ(chunk->State(), ZVChunkState::Free) << "fetched again";
    EXPECT_EQ(piece->State(), ZVPieceState::NeedsChunks);
    EXPECT_EQ(owner->TakeQueued().size(), 0u) << "never hashed";
    piece->ReleaseChunks();
  }
}

TEST_F(PieceTest, OptimisticFailureThenACorruptChunkJunksEverything) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  // Stale bytes in chunk 0: presumed, but wrong.
  std::vector<uint8_t> stale(16384, 0xAB);
  owner->SetDisk(0, 0, stale);
  auto piece = ZVPiece::Create(owner, 0, true);
  ASSERT_EQ(piece->StateWord(), 0x1001u);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 2u);
  DeliverAll(*owner, *piece, *peer);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);

  // First failure: only the presumed chunk goes; the piece fetches it again.
  EXPECT_FALSE(piece->HashPiece());
  EXPECT_EQ(piece->StateWord(), 1u);  // NeedsChunks, optimistic flag cleared
  EXPECT_EQ(piece->FreeCount(), 1);
  EXPECT_EQ(piece->ReceivedBits().Count(), 2u);
  EXPECT_EQ(owner->junk_bytes_.load(), 16384u);  // presumed data has no peer
  EXPECT_EQ(peer->junk_bytes_.load(), 0u);

  // The re-fetched chunk is corrupt: this failure junks every chunk.
  ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
  for (ZVChunk* c : peer->TakeOutstanding()) {
    std::vector<uint8_t> bad(owner->Good(0, c->Offset(), c->Length()).begin(),
                             owner->Good(0, c->Offset(), c->Length()).end());
    bad[5] ^= 1;
    EXPECT_EQ(piece->ChunkArrived(c, peer.get(), bad), EBlockOutcome::Stored);
  }
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_FALSE(piece->HashPiece());
  EXPECT_EQ(piece->StateWord(), 16u);  // HashFailed
  EXPECT_EQ(piece->FreeCount(), 3);
  EXPECT_EQ(piece->ReceivedBits().Count(), 0u);
  EXPECT_EQ(piece->RequestedBits().Count(), 0u);
  EXPECT_EQ(peer->junk_pieces_.load(), 1u);
  EXPECT_EQ(owner->junk_pieces_.load(), 1u);
  EXPECT_EQ(peer->junk_bytes_.load(), 40000u);      // all three chunks came from it
  EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);  // paused

  // 90 s after verification started it fetches again and finishes.
  now_ += 90000;
  EXPECT_TRUE(piece->Tick(now_));
  EXPECT_EQ(piece->State(), ZVPieceState::HashFailed);
  now_ += 1;
  EXPECT_TRUE(piece->Tick(now_));
  EXPECT_EQ(piece->StateWord(), 1u);
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  DeliverAll(*owner, *piece, *peer);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece());
  EXPECT_EQ(piece->State(), ZVPieceState::Finished);
}

TEST_F(PieceTest, DamagedDataOnDiskIsFetchedAtOnceWithoutTheHashFailurePause) {
  // Every chunk holds stale bytes from the disk: the check fails, and since no
  // peer sent any of it there is no pause and no junked piece to count.
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  std::vector<uint8_t> stale(40000, 0xAB);
  owner->SetDisk(0, 0, stale);
  auto piece = ZVPiece::Create(owner, 0, true);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_FALSE(piece->HashPiece());
  EXPECT_EQ(piece->StateWord(), 1u);  // NeedsChunks at once
  EXPECT_EQ(piece->FreeCount(), 3);
  EXPECT_EQ(piece->ReceivedBits().Count(), 0u);
  EXPECT_EQ(owner->junk_pieces_.load(), 0u);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  DeliverAll(*owner, *piece, *peer);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece());
  EXPECT_EQ(piece->State(), ZVPieceState::Finished);
}

// End game: the blocks out with one peer are asked of another; whichever
// answers first is stored, every other holder gets a CANCEL and its late
// answer is junk.
TEST_F(PieceTest, EndGameStoresTheFirstAnswerAndCancelsTheOtherHolders) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  owner->availability_ = 2;
  auto piece = ZVPiece::Create(owner, 0, false);
  auto slow = MakeRef<CFakePeer>(), fast = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(slow.get()), 3u);
  ASSERT_EQ(piece->State(), ZVPieceState::AllRequested);
  const std::vector<ZVChunk*> asked = slow->TakeOutstanding();
  EXPECT_EQ(piece->RequestDuplicates(slow.get(), 10), 0u) << "never a duplicate of its own request";
  ASSERT_EQ(piece->RequestDuplicates(fast.get(), 2), 2u) << "at most the room it is given";
  ASSERT_EQ(piece->RequestDuplicates(fast.get(), 10), 1u) << "each block once per peer";
  const std::vector<ZVChunk*> dup = fast->TakeOutstanding();
  ASSERT_EQ(dup, asked);

  // The duplicate holder answers chunk 0 first: stored, the first holder is
  // cancelled and its late block is junk.
  EXPECT_EQ(piece->ChunkArrived(dup[0], fast.get(), owner->Good(0, 0, dup[0]->Length())), EBlockOutcome::Stored);
  const auto cancelled = slow->Withdrawals();
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.front(), std::make_pair(asked[0], true)) << "a CANCEL goes out";
  EXPECT_EQ(piece->ChunkArrived(asked[0], slow.get(), owner->Good(0, 0, asked[0]->Length())), EBlockOutcome::Junk);
  EXPECT_EQ(slow->junk_bytes_.load(), 0u) << "the sender counts it from the outcome";
  // The first holder answers the others: stored, and the duplicates cancelled.
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(piece->ChunkArrived(asked[i], slow.get(), owner->Good(0, asked[i]->Offset(), asked[i]->Length())),
              EBlockOutcome::Stored);
  }
  EXPECT_EQ(fast->Withdrawals().size(), 4u);  // two chunks, CANCEL then forget
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  ASSERT_EQ(owner->TakeQueued().size(), 1u);
  EXPECT_TRUE(piece->HashPiece());
}

// A peer that let a request time out does not get the block again while
// another peer has the piece: a duplicate holder takes it over at once, or,
// with none, another peer fetches it once it is free again.
TEST_F(PieceTest, ATimedOutBlockGoesToAnotherPeerNotBackToTheSlowOne) {
  for (const bool with_duplicate : {true, false}) {
    SCOPED_TRACE(with_duplicate ? "a duplicate holder" : "no duplicate");
    auto owner = MakeRef<CFakeOwner>(16384, 16384);
    owner->availability_ = 2;
    auto piece = ZVPiece::Create(owner, 0, false);
    auto slow = MakeRef<CFakePeer>(), other = MakeRef<CFakePeer>();
    ASSERT_EQ(piece->RequestChunks(slow.get()), 1u);
    ZVChunk* chunk = slow->TakeOutstanding().at(0);
    if (with_duplicate) {
      ASSERT_EQ(piece->RequestDuplicates(other.get(), 10), 1u);
    }
    now_ += ZVPiece::kRequestKeepAlive + 1;
    EXPECT_TRUE(piece->Tick(now_));
    if (with_duplicate) {
      EXPECT_EQ(chunk->State(), ZVChunkState::Requested) << "still out, with the other peer";
    } else {
      EXPECT_EQ(chunk->State(), ZVChunkState::Cancelled);
      now_ += ZVPiece::kCancelledFree + 1;
      EXPECT_TRUE(piece->Tick(now_));
      ASSERT_EQ(chunk->State(), ZVChunkState::Free);
      EXPECT_EQ(piece->RequestChunks(slow.get()), 0u) << "not back to the peer that let it time out";
      ASSERT_EQ(piece->RequestChunks(other.get()), 1u);
    }
    EXPECT_EQ(piece->ChunkArrived(chunk, slow.get(), owner->Good(0, 0, chunk->Length())), EBlockOutcome::Junk)
        << "the slow peer's late block is no longer taken";
    EXPECT_EQ(piece->ChunkArrived(chunk, other.get(), owner->Good(0, 0, chunk->Length())), EBlockOutcome::Stored);
    ASSERT_EQ(owner->TakeQueued().size(), 1u);
    EXPECT_TRUE(piece->HashPiece());
  }
  // With nobody else holding the piece, the slow peer is asked again.
  auto owner = MakeRef<CFakeOwner>(16384, 16384);
  owner->availability_ = 1;
  auto piece = ZVPiece::Create(owner, 0, false);
  auto slow = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(slow.get()), 1u);
  (void)slow->TakeOutstanding();
  now_ += ZVPiece::kRequestKeepAlive + 1;
  (void)piece->Tick(now_);
  now_ += ZVPiece::kCancelledFree + 1;
  (void)piece->Tick(now_);
  EXPECT_EQ(piece->RequestChunks(slow.get()), 1u);
  piece->ReleaseChunks();
}

// A duplicate holder that drops its requests (a choke, a closed connection)
// leaves the block with the first holder; a first holder that drops them
// leaves it with the duplicate holder.
TEST_F(PieceTest, AHolderThatGivesUpLeavesTheBlockWithTheOther) {
  auto owner = MakeRef<CFakeOwner>(16384, 16384);
  owner->availability_ = 2;
  for (const bool first_gives_up : {false, true}) {
    SCOPED_TRACE(first_gives_up ? "the first holder" : "the duplicate holder");
    auto piece = ZVPiece::Create(owner, 0, false);
    auto a = MakeRef<CFakePeer>(), b = MakeRef<CFakePeer>();
    ASSERT_EQ(piece->RequestChunks(a.get()), 1u);
    ZVChunk* chunk = a->TakeOutstanding().at(0);
    ASSERT_EQ(piece->RequestDuplicates(b.get(), 1), 1u);
    CFakePeer* quits = first_gives_up ? a.get() : b.get();
    CFakePeer* stays = first_gives_up ? b.get() : a.get();
    piece->ResetChunk(chunk, quits);
    EXPECT_EQ(chunk->State(), ZVChunkState::Requested);
    EXPECT_EQ(piece->FreeCount(), 0);
    EXPECT_EQ(piece->ChunkArrived(chunk, quits, owner->Good(0, 0, chunk->Length())), EBlockOutcome::Junk);
    EXPECT_EQ(piece->ChunkArrived(chunk, stays, owner->Good(0, 0, chunk->Length())), EBlockOutcome::Stored);
    EXPECT_EQ(owner->TakeQueued().size(), 1u) << "the piece is complete";
    piece->ReleaseChunks();
  }
}

// The ladder for a request that gets no answer, run across the tick wrap.
TEST_F(PieceTest, RequestTimeOutLadder) {
  struct SStep {
    uint32_t at;  // ms after the request
    ZVChunkState state;
    uint32_t keepalives;
  };
  const struct {
    const char* what;
    uint32_t peer_state;
    bool in_transfer;
    bool peer_gone;
    std::vector<SStep> steps;
  } cases[] = {
      {"connected, silent",
       5,
       false,
       false,
       {{20000, ZVChunkState::Requested, 0},
        {20001, ZVChunkState::Requested, 1},
        {60000, ZVChunkState::Requested, 2},
        {75000, ZVChunkState::Requested, 3},
        {76000, ZVChunkState::Cancelled, 3},
        {106000, ZVChunkState::Cancelled, 3},
        {106001, ZVChunkState::Free, 3}}},
      {"block in transfer",
       5,
       true,
       false,
       {{76000, ZVChunkState::Requested, 0},
        {120000, ZVChunkState::Requested, 0},
        {120001, ZVChunkState::Cancelled, 0}}},
      {"not connected", 3, false, false, {{20000, ZVChunkState::Requested, 0}, {20001, ZVChunkState::Free, 0}}},
      {"peer gone", 5, false, true, {{20001, ZVChunkState::Free, 0}}},
  };
  for (const auto& c : cases) {
    now_ = 0xFFFFF000u;
    auto owner = MakeRef<CFakeOwner>(16384, 16384);
    auto piece = ZVPiece::Create(owner, 0, false);
    auto peer = MakeRef<CFakePeer>();
    peer->state_ = c.peer_state;
    ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
    auto chunk = piece->Chunks()[0];
    if (c.in_transfer) peer->receiving_ = chunk.get();
    const uint32_t t0 = now_;
    if (c.peer_gone) peer.reset();
    for (const auto& s : c.steps) {
      now_ = t0 + s.at;
      EXPECT_TRUE(piece->Tick(now_));
      EXPECT_EQ(chunk->State(), s.state) << c.what << " at " << s.at;
      if (peer) {
        EXPECT_EQ(peer->keepalives_.load(), s.keepalives) << c.what << " at " << s.at;
      }
      EXPECT_TRUE(piece->CheckFreeCount()) << c.what;
    }
    if (peer && c.steps.back().state == ZVChunkState::Free) {
      const auto w = peer->Withdrawals();
      ASSERT_FALSE(w.empty()) << c.what;
      EXPECT_FALSE(w.back().second) << c.what;  // the final withdrawal forgets the chunk
    }
    piece->ReleaseChunks();
  }
}

// The periodic run reads the time once and then ticks its pieces, while the
// network thread goes on requesting blocks and the hash workers go on
// checking pieces: a tick whose time was read a moment before a request or
// a check began must see an age of zero, not one of 49 days. Taken as a
// request 49 days old, the block was cancelled (the remote forgot it) and
// parked for the cancelled chunks' wait: a download stalled for 30 s.
TEST_F(PieceTest, ATickWhoseTimeWasReadJustBeforeARequestOrACheckSeesNoAge) {
  for (const uint32_t start : {5000000u, 0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(start);
    now_ = start;
    auto owner = MakeRef<CFakeOwner>(40000, 40000);
    auto piece = ZVPiece::Create(owner, 0, false);
    auto peer = MakeRef<CFakePeer>();
    peer->state_ = 5;
    ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
    for (uint32_t early : {1u, 50u}) {
      EXPECT_TRUE(piece->Tick(start - early));
      for (const auto& c : piece->Chunks()) EXPECT_EQ(c->State(), ZVChunkState::Requested) << early;
    }
    EXPECT_TRUE(peer->Withdrawals().empty()) << "nothing was cancelled";
    EXPECT_EQ(peer->keepalives_.load(), 0u);

    // A check that fails (one byte of the blocks is wrong): its pause begins
    // when the check began.
    for (ZVChunk* c : peer->TakeOutstanding()) {
      const auto good = owner->Good(0, c->Offset(), c->Length());
      std::vector<uint8_t> bad(good.begin(), good.end());
      bad[5] ^= 1;
      EXPECT_EQ(piece->ChunkArrived(c, peer.get(), bad), EBlockOutcome::Stored);
    }
    ASSERT_EQ(owner->TakeQueued().size(), 1u);
    now_ = start + 1000;
    EXPECT_FALSE(piece->HashPiece());
    ASSERT_EQ(piece->State(), ZVPieceState::HashFailed);
    EXPECT_TRUE(piece->Tick(now_ - 1));
    EXPECT_EQ(piece->State(), ZVPieceState::HashFailed) << "the pause is not over before it began";

    // A check that passes: the piece is kept its few seconds.
    now_ += ZVPiece::kHashFailedPause + 1;
    EXPECT_TRUE(piece->Tick(now_));
    ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
    DeliverAll(*owner, *piece, *peer);
    ASSERT_EQ(owner->TakeQueued().size(), 1u);
    EXPECT_TRUE(piece->HashPiece());
    EXPECT_TRUE(piece->Tick(now_ - 1)) << "a piece verified a moment ago is kept";
    EXPECT_FALSE(piece->Tick(now_ + ZVPiece::kFinishedKeep));
  }
}

TEST_F(PieceTest, NoTimeOutsWhileNobodyHasThePiece) {
  auto owner = MakeRef<CFakeOwner>(16384, 16384);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
  owner->availability_ = 0;
  now_ += 200000;
  EXPECT_TRUE(piece->Tick(now_));
  EXPECT_EQ(piece->Chunks()[0]->State(), ZVChunkState::Requested);
  piece->ReleaseChunks();
}

TEST_F(PieceTest, CancelledChunkStillAcceptsItsBlock) {
  auto owner = MakeRef<CFakeOwner>(16384, 16384);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
  auto chunk = piece->Chunks()[0];
  piece->CancelChunk(chunk.get(), true);
  EXPECT_EQ(chunk->State(), ZVChunkState::Cancelled);
  EXPECT_EQ(piece->FreeCount(), 0);
  EXPECT_EQ(piece->ChunkArrived(chunk.get(), peer.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Stored);
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  EXPECT_EQ(owner->TakeQueued().size(), 1u);
  piece->ReleaseChunks();
}

TEST_F(PieceTest, ReleaseCancelsOutstandingRequests) {
  auto owner = MakeRef<CFakeOwner>(40000, 40000);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 3u);
  auto out = peer->TakeOutstanding();
  EXPECT_EQ(piece->ChunkArrived(out[0], peer.get(), owner->Good(0, 0, 16384)), EBlockOutcome::Stored);
  piece->ReleaseChunks();
  const auto w = peer->Withdrawals();
  ASSERT_EQ(w.size(), 2u);  // the two still out, with a CANCEL
  EXPECT_TRUE(w[0].second && w[1].second);
  EXPECT_EQ(peer->haves_.load(), 0u);
  // Nothing is accepted any more.
  EXPECT_EQ(piece->RequestChunks(peer.get()), 0u);
  piece.reset();
  EXPECT_EQ(ZVChunk::LiveCount(), chunks_before_);
}

TEST_F(PieceTest, HashThatCannotBeQueuedIsRetriedByTick) {
  auto owner = MakeRef<CFakeOwner>(16384, 16384);
  auto piece = ZVPiece::Create(owner, 0, false);
  auto peer = MakeRef<CFakePeer>();
  ASSERT_EQ(piece->RequestChunks(peer.get()), 1u);
  owner->SetQueueOk(false);
  DeliverAll(*owner, *piece, *peer);
  EXPECT_EQ(piece->State(), ZVPieceState::Complete);
  EXPECT_TRUE(owner->TakeQueued().empty());
  owner->SetQueueOk(true);
  EXPECT_TRUE(piece->Tick(now_));
  EXPECT_EQ(owner->TakeQueued().size(), 1u);
  piece->ReleaseChunks();
}

}  // namespace
