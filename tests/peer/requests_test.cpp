// The request rules on their own: the adaptive pipeline depth, the list of
// requests peers send us, and the HAVE batch plan over a completed ring.
#include <gtest/gtest.h>

#include <numeric>

#include "peer/requests.h"

namespace {

uint32_t Settle(int64_t rate, uint32_t from) {
  uint32_t depth = from;
  for (int i = 0; i < 64; ++i) depth = NextPipelineDepth(depth, rate);
  return depth;
}

// The depth is an integer average of the rate's term and the old depth, so
// it settles on the fixed point next to where it came from: one lower when
// growing than when shrinking.
TEST(PipelineDepth, SettlesWhereTheRateSays) {
  struct {
    int64_t rate;
    uint32_t fromBelow, fromAbove;
  } const cases[] = {
      {0, 1, 2},
      {511, 1, 2},
      {16384, 13, 14},
      {65536, 23, 24},
      {131072, 33, 34},
      {int64_t{1} << 20, 151, 152},
      {int64_t{50} << 20, kMaxPipelineDepth, kMaxPipelineDepth},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Settle(c.rate, 0), c.fromBelow) << "rate " << c.rate << " from a new peer";
    EXPECT_EQ(Settle(c.rate, kMaxPipelineDepth), c.fromAbove) << "rate " << c.rate << " from the top";
  }
}

TEST(PipelineDepth, GrowsAndShrinksStepwiseWithinBounds) {
  uint32_t depth = 0;
  std::vector<uint32_t> up;
  // 4 MiB/s: the bound within four steps.
  for (int i = 0; i < 4; ++i) up.push_back(depth = NextPipelineDepth(depth, int64_t{4} << 20));
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end())) << "depth fell while the rate held";
  EXPECT_LT(up.front(), up.back());
  EXPECT_EQ(up.back(), kMaxPipelineDepth);
  // The transfer stops: the depth roughly halves each time, and never reaches 0.
  depth = NextPipelineDepth(depth, 0);
  EXPECT_EQ(depth, kMaxPipelineDepth / 2 + 1);
  for (int i = 0; i < 10; ++i) depth = NextPipelineDepth(depth, 0);
  EXPECT_EQ(depth, 2u);
  EXPECT_EQ(NextPipelineDepth(0, 0), 1u);
  // Negative or huge rates are clamped, not wrapped.
  EXPECT_EQ(NextPipelineDepth(5, -1), 3u);
  EXPECT_EQ(NextPipelineDepth(kMaxPipelineDepth, INT64_MAX), kMaxPipelineDepth);
}

TEST(PipelineDepth, RefillBelowThreeQuarters) {
  EXPECT_EQ(RefillThreshold(8), 7u);  // refilled while fewer than 7 are out
  EXPECT_EQ(RefillThreshold(1), 1u);  // refilled only when nothing is out
  EXPECT_EQ(RefillThreshold(24), 19u);
}

TEST(PipelineDepth, SlowStartGrowsByABlockFromTheFloorToTheCap) {
  EXPECT_EQ(SlowStartDepth(0), kPipelineFloor);
  EXPECT_EQ(SlowStartDepth(1), kPipelineFloor + 1);
  EXPECT_EQ(SlowStartDepth(kMaxPipelineDepth - kPipelineFloor - 1), kMaxPipelineDepth - 1);
  EXPECT_EQ(SlowStartDepth(kMaxPipelineDepth - kPipelineFloor), kMaxPipelineDepth);
  EXPECT_EQ(SlowStartDepth(UINT32_MAX), kMaxPipelineDepth) << "no wrap past the cap";
  EXPECT_GT(kPipelineFloor, NextPipelineDepth(0, 0)) << "deeper than the formula's start";
}

// The window's rate of a connection that waited before its unchoke is far
// below what it carries now; the rate since the unchoke covers that until the
// window holds no choked time, and never claims more than arrived.
TEST(PipelineDepth, RateSinceTheUnchokeCoversTheWaitBeforeIt) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct {
    int64_t window;
    uint64_t bytes;
    uint32_t ms;
    int64_t expected;
  } const cases[] = {
      {0, 0, 0, 0},
      {kMiB / 10, 7 * kMiB, 2500, 7 * kMiB / 3},  // whole seconds plus one
      {kMiB / 10, 8 * kMiB, 999, 8 * kMiB},       // under a second: divided by one
      {5 * kMiB, 2 * kMiB, 3000, 5 * kMiB},       // the window's rate when higher
      {kMiB / 10, 700 * kMiB, kUnchokeRateMs - 1, 700 * kMiB / 72},
      {kMiB / 10, 700 * kMiB, kUnchokeRateMs, kMiB / 10},  // the window holds no wait now
      {0, UINT64_MAX, 0, INT64_MAX},                       // clamped, not wrapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PipelineRate(c.window, c.bytes, c.ms), c.expected)
        << "window " << c.window << ", " << c.bytes << " bytes in " << c.ms << " ms";
  }
  // What it is for: a connection unchoked after a wait of ten seconds that
  // carried 450 blocks in the 2.5 s of its slow start (depth 466 by then)
  // keeps more than three quarters of that depth, where the diluted window
  // would pull it to a fraction of it.
  const uint64_t carried = 450ull * 16384;
  const int64_t diluted = static_cast<int64_t>(carried / 13);
  EXPECT_LT(Settle(diluted, 466), 100u);
  EXPECT_GT(NextPipelineDepth(466, PipelineRate(diluted, carried, 2500)), 466u * 3 / 4);
}

// A stand-in for a peer's outstanding request: counted, with its block.
struct FakeWire : CRefCountT<> {
  FakeWire(uint32_t i, uint32_t b) : index(i), begin(b) {}
  SBlock Block() const { return {SPieceIndex(index), begin, 16384}; }
  uint32_t index, begin;
};
struct FakeChunkTag {};

TEST(OutstandingRequests, FoundByChunkAndByBlockUntilRemoved) {
  COutstandingRequests<FakeChunkTag, FakeWire> out;
  FakeChunkTag chunks[4];
  // Blocks that differ only in the piece or only in the offset, and one whose
  // index would collide with an offset if the two were mixed up.
  const std::pair<uint32_t, uint32_t> blocks[4] = {{1, 0}, {1, 16384}, {2, 0}, {0, 1}};
  std::vector<CRefCountPtrT<FakeWire>> wires;
  for (int i = 0; i < 4; ++i) {
    wires.push_back(MakeRef<FakeWire>(blocks[i].first, blocks[i].second));
    EXPECT_TRUE(out.Add(&chunks[i], wires.back()));
  }
  EXPECT_EQ(out.Size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.Find(&chunks[i]), wires[i].get());
    EXPECT_EQ(out.FindBlock({SPieceIndex(blocks[i].first), blocks[i].second}), wires[i].get());
  }
  EXPECT_EQ(out.FindBlock({SPieceIndex(1), 1}), nullptr);
  EXPECT_EQ(out.FindBlock({SPieceIndex(2), 16384}), nullptr);

  // The same chunk twice, or another chunk for a block already asked for.
  FakeChunkTag other;
  EXPECT_FALSE(out.Add(&chunks[0], MakeRef<FakeWire>(9, 0)));
  EXPECT_FALSE(out.Add(&other, MakeRef<FakeWire>(2, 0)));
  EXPECT_EQ(out.Size(), 4u);
  EXPECT_EQ(out.FindBlock({SPieceIndex(9), 0}), nullptr) << "a refused add leaves no trace";

  EXPECT_EQ(out.Remove(&chunks[1]).get(), wires[1].get());
  EXPECT_EQ(out.Remove(&chunks[1]).get(), nullptr);
  EXPECT_EQ(out.FindBlock({SPieceIndex(1), 16384}), nullptr);
  EXPECT_EQ(out.Find(&chunks[1]), nullptr);
  EXPECT_TRUE(out.Add(&other, MakeRef<FakeWire>(1, 16384))) << "the block is free again";

  auto all = out.TakeAll();
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(out.Empty());
  EXPECT_EQ(out.FindBlock({SPieceIndex(1), 0}), nullptr);
  EXPECT_EQ(wires[0]->GetRefCount(), 2) << "taken requests keep their reference";
}

TEST(ReceivedRequests, DuplicatesCancelsAndTheCap) {
  CReceivedRequests list;
  EXPECT_TRUE(list.Add({SPieceIndex(1), 0, 16384}));
  EXPECT_FALSE(list.Add({SPieceIndex(1), 0, 16384}));
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_TRUE(list.Cancel({SPieceIndex(1), 0, 16384}));
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_FALSE(list.Cancel({SPieceIndex(1), 0, 16384}));

  for (uint32_t i = 0; i < kMaxReceivedRequests + 10; ++i) EXPECT_TRUE(list.Add({SPieceIndex(i), 0, 16384}));
  EXPECT_EQ(list.Size(), kMaxReceivedRequests);
  EXPECT_EQ(list.Dropped(), 10u);
  EXPECT_EQ(list.List().front().piece, SPieceIndex(10)) << "the oldest requests make room";
  EXPECT_EQ(list.List().back().piece, SPieceIndex(kMaxReceivedRequests + 9));
}

// A ring of completions with sequences first..last, piece index = sequence + 1000.
std::vector<SCompletedPiece> Ring(uint32_t first, uint32_t last) {
  std::vector<SCompletedPiece> ring;
  for (uint32_t s = first; s <= last; ++s) ring.push_back({s, 0, s + 1000});
  return ring;
}

TEST(HaveBatch, WaitsForThirtyPendingOrTheInterval) {
  const uint32_t now = 100000;
  const auto ring = Ring(1, 30);
  // 29 newer than the peer's sequence, 10 s since the last batch: nothing.
  SHavePlan p = PlanHaveBatch(0, 29, {ring.data(), 29}, now, now - 10000, kHaveTickInterval, true);
  EXPECT_FALSE(p.send);
  EXPECT_EQ(p.sequence, 0u);
  // The 30th: all 30, newest first.
  p = PlanHaveBatch(0, 30, ring, now, now - 10000, kHaveTickInterval, true);
  ASSERT_TRUE(p.send);
  ASSERT_EQ(p.indexes.size(), 30u);
  EXPECT_EQ(p.indexes.front(), 1030u);
  EXPECT_EQ(p.indexes.back(), 1001u);
  EXPECT_EQ(p.sequence, 30u);
  // A piece-finish interval of 30 s lets even one pending go.
  p = PlanHaveBatch(29, 30, ring, now, now - 30000, kHavePieceInterval, true);
  ASSERT_TRUE(p.send);
  EXPECT_EQ(p.indexes, std::vector<uint32_t>{1030});
  // Up to date: nothing at all.
  EXPECT_FALSE(PlanHaveBatch(30, 30, ring, now, 0, kHaveTickInterval, true).send);
}

TEST(HaveBatch, HundredTwentyGoAsFiftyFiftyThenTwenty) {
  const auto ring = Ring(1, 120);
  uint32_t seq = 0, tick = 0, now = 200000;
  SHavePlan p = PlanHaveBatch(seq, 120, ring, now, tick, kHaveTickInterval, true);
  ASSERT_TRUE(p.send);
  EXPECT_EQ(p.indexes.size(), 50u);
  EXPECT_EQ(p.indexes.front(), 1050u);
  seq = p.sequence, tick = now;
  now += 1125;  // the next tick: 70 pending, still at least 30
  p = PlanHaveBatch(seq, 120, ring, now, tick, kHaveTickInterval, true);
  ASSERT_TRUE(p.send);
  EXPECT_EQ(p.indexes.size(), 50u);
  seq = p.sequence, tick = now;
  now += 1125;  // 20 pending: wait for the interval
  EXPECT_FALSE(PlanHaveBatch(seq, 120, ring, now, tick, kHaveTickInterval, true).send);
  now = tick + kHaveTickInterval;
  p = PlanHaveBatch(seq, 120, ring, now, tick, kHaveTickInterval, true);
  ASSERT_TRUE(p.send);
  EXPECT_EQ(p.indexes.size(), 20u);
  EXPECT_EQ(p.sequence, 120u);
}

TEST(HaveBatch, DroppedRecordsRaiseTheSequence) {
  // Records 1..40 have left the ring; the peer was at 10.
  const auto ring = Ring(41, 45);
  SHavePlan p = PlanHaveBatch(10, 45, ring, 500000, 0, kHaveTickInterval, true);
  ASSERT_TRUE(p.send);
  EXPECT_EQ(p.indexes.size(), 5u);
  EXPECT_EQ(p.sequence, 45u);
  // Without a connection only the tick moves.
  p = PlanHaveBatch(10, 45, ring, 500000, 0, kHaveTickInterval, false);
  EXPECT_TRUE(p.send);
  EXPECT_TRUE(p.indexes.empty());
  EXPECT_EQ(p.sequence, 10u);
}

}  // namespace
