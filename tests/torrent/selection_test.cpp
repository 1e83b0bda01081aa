// Piece selection: flags from file priorities, the growth and gap bonuses, the
// rarity factor, the weighted draw and a peer's pipeline refill.
#include "torrent/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"
#include "torrent/torrent.h"

namespace {

using F = SSelectionFile;
constexpr int32_t kGaps = ZVPieceFlags::kGaps;
constexpr int32_t kFwd = ZVPieceFlags::kForwardAnchor;
constexpr int32_t kBwd = ZVPieceFlags::kBackwardAnchor;
constexpr uint32_t kStart = ZVFilePriority::kGrowFromStart;
constexpr uint32_t kEnd = ZVFilePriority::kGrowFromEnd;
constexpr uint32_t kFill = ZVFilePriority::kFillGaps;
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

CBitField Bits(uint32_t n, std::initializer_list<uint32_t> set) {
  CBitField bits(n);
  for (uint32_t i : set) bits.Set(i);
  return bits;
}

CBitField AllBits(uint32_t n) {
  CBitField bits(n);
  for (uint32_t i = 0; i < n; ++i) bits.Set(i);
  return bits;
}

CIntVector Counts(std::vector<int32_t> values) {
  CIntVector v;
  v.Assign(values);
  return v;
}

// Deterministic random values and a tick that advances with every read.
class FakeSources {
 public:
  explicit FakeSources(uint32_t seed) : m_engine(seed) {
    ZVSetRandSource([this] { return static_cast<int>(m_engine() & 0x7FFF); });
    ZVSetTickSource([this] { return m_tick += 7; });
  }
  ~FakeSources() {
    ZVSetRandSource({});
    ZVResetTickSource();
  }

 private:
  std::minstd_rand m_engine;
  uint32_t m_tick = 1000003;
};

// ---------------------------------------------------------------------------
// Piece flags

struct SFlagsCase {
  const char* name;
  uint32_t pieces;
  std::vector<F> files;
  std::vector<int32_t> flags;
};

void PrintTo(const SFlagsCase& c, std::ostream* os) { *os << c.name; }

class PieceFlagsTable : public ::testing::TestWithParam<SFlagsCase> {};

TEST_P(PieceFlagsTable, FlagsOfEveryPiece) {
  const SFlagsCase& c = GetParam();
  ZVPieceSelection sel(c.pieces);
  sel.UpdatePieceFlags(c.files);
  EXPECT_EQ(sel.Flags().Values(), c.flags);
  // The per-file update of every file gives the same words.
  ZVPieceSelection per_file(c.pieces);
  for (uint32_t f = 0; f < c.files.size(); ++f) EXPECT_TRUE(per_file.UpdateFilePieceFlags(c.files, f));
  EXPECT_EQ(per_file.Flags().Values(), c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, PieceFlagsTable,
    ::testing::Values(
        SFlagsCase{"OneDefaultFile", 3, {{0, 2, 300, 4}}, {4, 4, 4}},
        // Piece 1 is shared: highest level (5), the gaps bit of B, A's end
        // anchor (its last piece) and B's start anchor (its first piece).
        SFlagsCase{"SharedBoundaryPiece",
                   4,
                   {{0, 1, 150, 2 | kEnd}, {1, 3, 250, 5 | kStart | kFill}},
                   {2, 5 | kGaps | kBwd | kFwd, 5 | kGaps, 5 | kGaps}},
        // A neighbour's anchors stay with that neighbour's own first/last piece.
        SFlagsCase{"NeighbourAnchorsDoNotCarryOver",
                   3,
                   {{0, 1, 150, 3 | kStart}, {1, 2, 150, 1 | kEnd}},
                   {3 | kFwd, 3, 1 | kBwd}},
        SFlagsCase{"OnePieceFileCarriesBothAnchors",
                   3,
                   {{0, 1, 100, 4}, {1, 1, 10, 6 | kStart | kEnd}, {1, 2, 100, 4}},
                   {4, 6 | kFwd | kBwd, 4}},
        // Empty files cover nothing, whatever piece numbers they carry.
        SFlagsCase{"EmptyFileInTheMiddleIsSkipped",
                   3,
                   {{0, 1, 100, 2}, {1, 1, 0, 7 | kStart | kEnd | kFill}, {1, 2, 100, 1}},
                   {2, 2, 1}},
        SFlagsCase{"TrailingEmptyFileIsSkipped", 2, {{0, 1, 128, 4}, {2, 2, 0, 7 | kStart | kEnd | kFill}}, {4, 4}},
        // Levels above 7 count as 7; a last piece beyond the torrent is clamped.
        SFlagsCase{"LevelClampedAndRangeClamped", 2, {{0, 9, 100, 0x2F | kEnd}}, {7, 7 | kBwd}},
        SFlagsCase{"PausedFile", 2, {{0, 1, 100, 0 | kFill}}, {kGaps, kGaps}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PieceFlags, FileUpdateRewritesOnlyThatFilesPieces) {
  std::vector<F> files = {{0, 2, 300, 2}, {2, 4, 300, 3}, {4, 6, 300, 1}};
  ZVPieceSelection sel(7);
  sel.UpdatePieceFlags(files);
  ASSERT_EQ(sel.Flags().Values(), (std::vector<int32_t>{2, 2, 3, 3, 3, 1, 1}));
  // Both outer files change, but only the middle one is updated: its pieces
  // (2..4) see the new words of the neighbours they share, the rest stays.
  files[0].priority = 6;
  files[1].priority = 0 | kStart | kEnd;
  files[2].priority = 5;
  const uint32_t before = sel.Flags().ChangeCounter();
  ASSERT_TRUE(sel.UpdateFilePieceFlags(files, 1));
  EXPECT_EQ(sel.Flags().Values(), (std::vector<int32_t>{2, 2, 6 | kFwd, 0, 5 | kBwd, 1, 1}));
  EXPECT_NE(sel.Flags().ChangeCounter(), before);
  EXPECT_FALSE(sel.UpdateFilePieceFlags(files, 3));
}

TEST(PieceFlags, TrailingEmptyFileOfAnExactMultipleWritesNothing) {
  // The real layout: 2 pieces of 16 KiB exactly filled, then an empty file.
  SStorageSpec spec;
  spec.name = "t";
  spec.multi_file = true;
  spec.files = {{{"a"}, 32768}, {{"z"}, 0}};
  spec.piece_length = 16384;
  spec.piece_count = 2;
  SLayout layout;
  std::string error;
  ASSERT_TRUE(BuildLayout(spec, &layout, &error)) << error;
  std::vector<F> files = {SelectionFileOf(layout.files[0], 4), SelectionFileOf(layout.files[1], 7 | kStart | kEnd)};
  // A layout that numbers the empty file's pieces from its offset would say
  // "piece 2" here, one past the end.
  files.push_back({2, 2, 0, 7 | kStart});
  ZVPieceSelection sel(2);
  sel.UpdatePieceFlags(files);
  const uint32_t before = sel.Flags().ChangeCounter();
  EXPECT_TRUE(sel.UpdateFilePieceFlags(files, 1));
  EXPECT_TRUE(sel.UpdateFilePieceFlags(files, 2));
  EXPECT_EQ(sel.Flags().ChangeCounter(), before);
  EXPECT_EQ(sel.Flags().Size(), 2u);
  EXPECT_EQ(sel.Flags().Values(), (std::vector<int32_t>{4, 4}));
}

TEST(PieceFlags, NoFilesChangesNothing) {
  ZVPieceSelection sel(3);
  const uint32_t before = sel.Flags().ChangeCounter();
  sel.UpdatePieceFlags({});
  EXPECT_EQ(sel.Flags().ChangeCounter(), before);
  EXPECT_FALSE(sel.UpdateFilePieceFlags({}, 0));
}

// ---------------------------------------------------------------------------
// Priority weights

struct SWeightsCase {
  const char* name;
  uint32_t pieces;
  std::vector<F> files;
  std::vector<uint32_t> verified;
  // {piece, weight} pairs computed by hand from the pass formulas.
  std::vector<std::pair<uint32_t, int32_t>> expect;
};

void PrintTo(const SWeightsCase& c, std::ostream* os) { *os << c.name; }

class WeightsTable : public ::testing::TestWithParam<SWeightsCase> {};

TEST_P(WeightsTable, HandComputedWeights) {
  const SWeightsCase& c = GetParam();
  ZVPieceSelection sel(c.pieces);
  sel.UpdatePieceFlags(c.files);
  CBitField verified(c.pieces);
  for (uint32_t i : c.verified) verified.Set(i);
  sel.UpdateWeights(verified);
  for (const auto& [piece, weight] : c.expect) {
    EXPECT_EQ(sel.Weights().Get(piece), weight) << "piece " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Selection, WeightsTable,
    ::testing::Values(
        // Far from the end, so the backward pass brings nothing back: b after
        // a verified level-4 anchor is 5600 = (100 + 250) * 16, then
        // 5599 - 699 = 4900, 4899 - 612 = 4287, 4286 - 535 = 3751.
        SWeightsCase{"ForwardAnchorDecay",
                     100,
                     {{0, 99, 100 * 16384, 4 | kStart}},
                     {0},
                     {{0, 5700}, {1, 5000}, {2, 4387}, {3, 3851}, {99, 100}}},
        SWeightsCase{"BackwardAnchorDecay",
                     100,
                     {{0, 99, 100 * 16384, 4 | kEnd}},
                     {99},
                     {{99, 5700}, {98, 5000}, {97, 4387}, {96, 3851}, {0, 100}}},
        // A verified gaps piece: c = 800 on it in both passes; its missing
        // neighbours get 799 - 199 = 600, then 599 - 149 = 450.
        SWeightsCase{"FillGapsBonus",
                     100,
                     {{0, 99, 100 * 16384, 4 | kFill}},
                     {50},
                     {{48, 550}, {49, 700}, {50, 1700}, {51, 700}, {52, 550}, {0, 100}}},
        // Short torrent: the backward pass continues from the forward values.
        // Forward 5700, 5000, 4387, 3851 (b ends at 3751); backward b =
        // 3750 - 468 = 3282, 3281 - 410 = 2871, 2870 - 358 = 2512, and on the
        // verified piece 2512 - 157 = 2355.
        SWeightsCase{"BackwardPassContinues",
                     4,
                     {{0, 3, 4 * 16384, 4 | kStart}},
                     {0},
                     {{0, 8055}, {1, 7512}, {2, 7258}, {3, 7133}}},
        // A paused file after a level-4 anchor file: d = 0, yet the bonus
        // reaches it. Forward b: 5600, 5600 - 350 = 5250, 5249 - 656 = 4593.
        SWeightsCase{"PausedFileGetsTheGrowthBonus",
                     100,
                     {{0, 1, 2 * 16384, 4 | kStart}, {2, 99, 98 * 16384, 0}},
                     {0, 1},
                     {{2, 4593}, {99, 0}}},
        // The highest level with every growth style, one piece per file.
        // Unverified: 1000 + 20000 forward, + 20000 backward.
        SWeightsCase{"HighestLevelAllStylesMissing",
                     2,
                     {{0, 0, 16384, 7 | kStart | kEnd | kFill}, {1, 1, 16384, 7 | kStart | kEnd | kFill}},
                     {},
                     {{0, 41000}, {1, 41000}}},
        // Piece 0 verified: 1000 + 20000 + 8000 in each pass = 57000, the
        // largest weight there is. Piece 1: forward c = 7999 - 1999 = 6000,
        // backward c = 5999 - 1499 = 4500: 1000 + 26000 + 24500.
        SWeightsCase{"HighestLevelAllStylesVerified",
                     2,
                     {{0, 0, 16384, 7 | kStart | kEnd | kFill}, {1, 1, 16384, 7 | kStart | kEnd | kFill}},
                     {0},
                     {{0, 57000}, {1, 51500}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Weights, OneNormalFileWeighsHundredEverywhereAndFavoursRarity) {
  ZVPieceSelection sel(5);
  const std::vector<F> files = {{0, 4, 5 * 16384, ZVFilePriority::kDefault}};
  sel.UpdatePieceFlags(files);
  const CBitField verified = Bits(5, {1, 3});
  sel.UpdateWeights(verified);
  EXPECT_EQ(sel.Weights().Values(), (std::vector<int32_t>{100, 100, 100, 100, 100}));
  EXPECT_EQ(sel.Weights().GetStatistics().max, 100);
  EXPECT_EQ(sel.Weights().GetStatistics().min, 100);

  const CIntVector avail = Counts({3, 0, 1, 3, 2});
  ASSERT_TRUE(sel.UpdateSelection(verified, avail, false));
  // 100 * (max + 1 - a) with max 3: the rarest piece weighs most.
  EXPECT_EQ(sel.SelectionWeights(), (std::vector<int64_t>{100, 400, 300, 100, 200}));
}

TEST(Weights, PausedPieceNextToAnAnchorCanBePicked) {
  ZVPieceSelection sel(100);
  const std::vector<F> files = {{0, 1, 2 * 16384, 4 | kStart}, {2, 99, 98 * 16384, 0}};
  sel.UpdatePieceFlags(files);
  const CBitField verified = Bits(100, {0, 1});
  ASSERT_TRUE(sel.UpdateSelection(verified, Counts(std::vector<int32_t>(100, 1)), true));
  EXPECT_EQ(sel.SelectionWeight(2), 4593);
  EXPECT_EQ(sel.SelectionWeight(99), 0);
  FakeSources sources(5);
  const SPicked p = sel.PickPieces(Bits(100, {2, 99}));
  ASSERT_EQ(p.count, 1u);  // the paused piece without a bonus is never drawn
  EXPECT_EQ(p.index[0], 2u);
}

// ---------------------------------------------------------------------------
// Selection weights

TEST(Selection, AvailabilityNearInt32MaxStaysExactIn64Bits) {
  ZVPieceSelection sel(2);
  const std::vector<F> files = {{0, 0, 16384, 7 | kStart | kEnd | kFill}, {1, 1, 16384, 7 | kStart | kEnd | kFill}};
  sel.UpdatePieceFlags(files);
  const CBitField verified = Bits(2, {0});
  struct {
    std::vector<int32_t> avail;
    int64_t s0, s1;
  } cases[] = {
      // factor 2^31 on the 57000 piece: 2^31 * 57000, far beyond int32.
      {{0, kInt32Max}, 122406567936000, 51500},
      {{kInt32Max, kInt32Max}, 57000, 51500},
      {{kInt32Max - 1, kInt32Max}, 2 * 57000, 51500},
      // A negative count (never produced, but not trusted) reads as 0.
      {{std::numeric_limits<int32_t>::min(), 5}, 6 * 57000, 51500},
  };
  for (const auto& c : cases) {
    const CIntVector avail = Counts(c.avail);
    ASSERT_TRUE(sel.UpdateSelection(verified, avail, true));
    EXPECT_EQ(sel.SelectionWeight(0), c.s0) << c.avail[0];
    EXPECT_EQ(sel.SelectionWeight(1), c.s1) << c.avail[0];
  }
  // Huge weights still draw inside the vector.
  FakeSources sources(7);
  const SPicked picked = sel.PickPieces(AllBits(2));
  ASSERT_EQ(picked.count, 2u);
  EXPECT_NE(picked.index[0], picked.index[1]);
  EXPECT_LT(std::max(picked.index[0], picked.index[1]), 2u);
}

TEST(Selection, RecomputesOnlyAfterRetirementOrAvailabilityChange) {
  ZVPieceSelection sel(3);
  std::vector<F> files = {{0, 2, 3 * 16384, 4}};
  sel.UpdatePieceFlags(files);
  CBitField verified(3);
  CIntVector avail = Counts({1, 1, 1});
  sel.UpdateWeights(verified);

  EXPECT_TRUE(sel.UpdateSelection(verified, avail, false));  // the first run always computes
  EXPECT_EQ(sel.SelectionWeights(), (std::vector<int64_t>{100, 100, 100}));
  const uint32_t counter = sel.SelectionChangeCounter();
  EXPECT_FALSE(sel.UpdateSelection(verified, avail, false));
  EXPECT_EQ(sel.SelectionChangeCounter(), counter);

  // A priority change alone waits for the next availability change.
  files[0].priority = 5;
  sel.UpdatePieceFlags(files);
  sel.UpdateWeights(verified);
  EXPECT_FALSE(sel.UpdateSelection(verified, avail, false));
  EXPECT_EQ(sel.SelectionWeight(0), 100);
  ASSERT_TRUE(avail.AddAt(2, 1));
  EXPECT_TRUE(sel.UpdateSelection(verified, avail, false));
  EXPECT_EQ(sel.SelectionWeights(), (std::vector<int64_t>{400, 400, 200}));

  // A retirement recomputes the weights from the verified field first:
  // piece 0 verified gives its neighbours no bonus (no growth), so the
  // weights stay 200 but the selection is computed again.
  verified.Set(0);
  EXPECT_TRUE(sel.UpdateSelection(verified, avail, true));
  EXPECT_EQ(sel.SelectionChangeCounter(), counter + 2);
}

TEST(Selection, SortsActivePiecesStablyHighestFirst) {
  ZVPieceSelection sel(5);
  sel.UpdatePieceFlags(std::vector<F>{{0, 4, 5 * 16384, 4}});
  CBitField verified(5);
  sel.UpdateWeights(verified);
  ASSERT_TRUE(sel.UpdateSelection(verified, Counts({2, 0, 2, 1, 0}), false));
  // Weights: 100, 300, 100, 200, 300.
  struct SPieceRef {
    uint32_t index;
    int tag;
  };
  std::vector<SPieceRef> active = {{0, 0}, {4, 1}, {3, 2}, {1, 3}, {2, 4}};
  sel.SortActivePieces(active, [](const SPieceRef& p) { return p.index; });
  std::vector<int> tags;
  for (const auto& p : active) tags.push_back(p.tag);
  // Ties keep their list order (4 before 1, 0 before 2).
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 2, 0, 4}));
  // An index beyond the torrent weighs 0 and sorts last.
  EXPECT_EQ(sel.ActiveOrder(std::vector<uint32_t>{99, 1}), (std::vector<uint32_t>{1, 0}));
}

// ---------------------------------------------------------------------------
// The draw

TEST(Draw, WalkStopsInsideTheVector) {
  const std::vector<int64_t> w = {0, 3, -5, 5, 0};
  struct {
    uint64_t seed;
    uint32_t piece;
  } cases[] = {{0, 1}, {2, 1}, {3, 3}, {7, 3}, {8, 5}, {~uint64_t{0}, 5}};
  for (const auto& c : cases) EXPECT_EQ(PieceAtSeed(w, c.seed), c.piece) << c.seed;
  EXPECT_EQ(PieceAtSeed({}, 0), 0u);
}

TEST(Draw, MixingIsUnsignedAndDefinedForLargeValues) {
  // y = 1000 * 1005 = 1005000; y ^ ((y >> 16) + (y << 16)).
  EXPECT_EQ(MixDraw(1000, 1000, 5), 65863636423u);
  // A product that wraps and a left shift past bit 63: defined in unsigned.
  EXPECT_EQ(MixDraw(0xFFFFFFFFu, uint64_t{1} << 63, 32767), 18446462603027841022u);
}

TEST(Draw, NothingToPick) {
  FakeSources sources(1);
  struct {
    const char* name;
    std::vector<int64_t> weights;
    CBitField candidates;
  } cases[] = {
      {"all weights zero", {0, 0, 0}, AllBits(3)},
      {"negative weights", {-1, std::numeric_limits<int64_t>::min(), 0}, AllBits(3)},
      {"no candidate", {5, 6, 7}, CBitField(3)},
      {"candidate only where weight is zero", {5, 0, 7}, Bits(3, {1})},
      {"empty torrent", {}, CBitField()},
  };
  for (const auto& c : cases) EXPECT_EQ(PickPiecesFrom(c.weights, c.candidates).count, 0u) << c.name;
}

TEST(Draw, SingleCandidateOfWeightOneIsPicked) {
  FakeSources sources(2);
  for (int round = 0; round < 50; ++round) {
    const SPicked p = PickPiecesFrom(std::vector<int64_t>{9, 1, 9}, Bits(3, {1}));
    ASSERT_EQ(p.count, 1u);
    EXPECT_EQ(p.index[0], 1u);
  }
}

TEST(Draw, TwoDistinctPiecesAtMost) {
  FakeSources sources(3);
  const std::vector<int64_t> w = {4, 0, 4, 4};
  for (int round = 0; round < 200; ++round) {
    const SPicked p = PickPiecesFrom(w, AllBits(4));
    ASSERT_EQ(p.count, 2u);
    EXPECT_NE(p.index[0], p.index[1]);
    for (uint32_t i : p.Indexes()) EXPECT_TRUE(i == 0 || i == 2 || i == 3) << i;
  }
}

TEST(Draw, FieldsOfDifferentLengthsStayInBounds) {
  FakeSources sources(4);
  // Candidates beyond the weights, weights beyond the candidates.
  const SPicked a = PickPiecesFrom(std::vector<int64_t>{0, 1}, AllBits(64));
  ASSERT_EQ(a.count, 1u);
  EXPECT_EQ(a.index[0], 1u);
  const SPicked b = PickPiecesFrom(std::vector<int64_t>{0, 1, 50, 50}, AllBits(2));
  ASSERT_EQ(b.count, 1u);
  EXPECT_EQ(b.index[0], 1u);
}

TEST(Draw, FirstPickIsProportionalToWeight) {
  FakeSources sources(12345);
  const std::vector<int64_t> w = {100, 0, 200, 300, 400, 1000};
  const CBitField candidates = AllBits(6);
  constexpr int kRounds = 40000;
  std::map<uint32_t, int> first;
  for (int round = 0; round < kRounds; ++round) {
    const SPicked p = PickPiecesFrom(w, candidates);
    ASSERT_EQ(p.count, 2u);
    ++first[p.index[0]];
  }
  EXPECT_EQ(first.count(1), 0u);  // weight 0 is never drawn
  const double total = 2000;
  for (uint32_t i : {0u, 2u, 3u, 4u, 5u}) {
    const double expected = kRounds * static_cast<double>(w[i]) / total;
    EXPECT_NEAR(first[i], expected, expected * 0.10) << "piece " << i;
  }
}

// ---------------------------------------------------------------------------
// A peer's pipeline refill

class FakeSite : public IRequestSite {
 public:
  struct SPiece {
    uint32_t index;
    bool needs = true;
    uint32_t chunks = 4;
    uint32_t free = 4;
  };

  explicit FakeSite(uint32_t pieces) : active_bits(pieces) {}

  uint32_t TorrentState() const override {
    ++state_reads;
    return state_reads > 1 ? state_after_first_read : state;
  }
  bool TryLockTorrent() override {
    ++lock_attempts;
    if (busy) return false;
    locked = true;
    return true;
  }
  void UnlockTorrent() override { locked = false; }
  uint32_t ActiveCount() const override { return static_cast<uint32_t>(active.size()); }
  uint32_t ActivePieceIndex(uint32_t pos) const override { return active.at(pos).index; }
  bool ActivePieceNeedsChunks(uint32_t pos) const override {
    return active.at(pos).needs && active.at(pos).free > 0;
  }
  uint32_t ActivePieceChunkCount(uint32_t pos) const override { return active.at(pos).chunks; }
  uint32_t RequestChunks(uint32_t pos) override {
    EXPECT_TRUE(locked);
    return Take(pos, "chunks");
  }
  uint32_t RequestPieceFrom(uint32_t pos) override {
    EXPECT_TRUE(locked);
    return Take(pos, "from");
  }
  bool CreatePiece(uint32_t index) override {
    EXPECT_TRUE(locked);
    created.push_back(index);
    if (refuse_create || active_bits.Test(index)) return false;
    active.push_back({index});
    active_bits.Set(index);
    return true;
  }
  bool PeerHasOutstandingRequests() const override { return outstanding; }
  void SendNotInterested() override {
    EXPECT_FALSE(locked);  // sent after the lock is released
    ++not_interested;
  }

  uint32_t Take(uint32_t pos, const char* how) {
    SPiece& p = active.at(pos);
    const uint32_t n = std::min(p.free, pipeline);
    p.free -= n;
    pipeline -= n;
    log.push_back(std::string(how) + ":" + std::to_string(p.index) + "=" + std::to_string(n));
    return n;
  }

  uint32_t state = ZVTorrentState::kRunningResumed;
  uint32_t state_after_first_read = ZVTorrentState::kRunningResumed;
  mutable int state_reads = 0;
  bool busy = false;
  bool locked = false;
  bool refuse_create = false;
  bool outstanding = false;
  int lock_attempts = 0;
  int not_interested = 0;
  uint32_t pipeline = 100;  // request slots left in the peer's pipeline
  std::vector<SPiece> active;
  CBitField active_bits;
  std::vector<uint32_t> created;
  std::vector<std::string> log;
};

class RequestForPeerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kPieces = 8;
  RequestForPeerTest() : sel(kPieces), site(kPieces), verified(kPieces), checked(AllBits(kPieces)) {
    sel.UpdatePieceFlags(std::vector<F>{{0, kPieces - 1, kPieces * 16384, 4}});
    sel.UpdateWeights(verified);
    (void)sel.UpdateSelection(verified, Counts(std::vector<int32_t>(kPieces, 1)), false);
  }
  void AddActive(uint32_t index, bool needs = true, uint32_t free = 4) {
    site.active.push_back({index, needs, 4, free});
    site.active_bits.Set(index);
  }
  uint32_t Request(const CBitField& peer) {
    return sel.RequestForPeer(site, SRequestBits{verified, site.active_bits, checked, peer});
  }

  FakeSources sources{99};
  ZVPieceSelection sel;
  FakeSite site;
  CBitField verified;
  CBitField checked;
};

TEST_F(RequestForPeerTest, NotRunningOrBusyRequestsNothing) {
  struct {
    const char* name;
    uint32_t state;
    uint32_t after;
    bool busy;
  } cases[] = {
      {"closed", ZVTorrentState::kClosed | ZVTorrentState::kRunningResumed, 0, false},
      {"finished", ZVTorrentState::kFinished, 0, false},
      {"lock busy", ZVTorrentState::kRunningNew, ZVTorrentState::kRunningNew, true},
      {"closed while waiting for the lock", ZVTorrentState::kRunningResumed,
       ZVTorrentState::kClosed | ZVTorrentState::kRunningResumed, false},
  };
  for (const auto& c : cases) {
    FakeSite s(kPieces);
    s.state = c.state;
    s.state_after_first_read = c.after;
    s.busy = c.busy;
    s.active.push_back({2});
    s.active_bits.Set(2);
    EXPECT_EQ(sel.RequestForPeer(s, SRequestBits{verified, s.active_bits, checked, AllBits(kPieces)}), 0u)
        << c.name;
    EXPECT_TRUE(s.log.empty()) << c.name;
    EXPECT_TRUE(s.created.empty()) << c.name;
    EXPECT_FALSE(s.locked) << c.name;
    EXPECT_EQ(s.not_interested, 0) << c.name;
  }
}

TEST_F(RequestForPeerTest, ServesActivePiecesThePeerHasInListOrder) {
  AddActive(5);
  AddActive(1, false);  // all requested already
  AddActive(3);
  AddActive(6);  // the peer lacks it
  site.pipeline = 6;
  EXPECT_EQ(Request(Bits(kPieces, {1, 3, 5})), 6u);
  EXPECT_EQ(site.log, (std::vector<std::string>{"chunks:5=4", "chunks:3=2"}));
  EXPECT_TRUE(site.created.empty());  // the peer has no piece beyond the active ones
  site.log.clear();
  // Full pipeline: the first refusal stops the walk, and nothing is picked
  // although the peer now offers a candidate (7).
  EXPECT_EQ(Request(Bits(kPieces, {1, 3, 5, 7})), 0u);
  EXPECT_EQ(site.log, (std::vector<std::string>{"chunks:3=0"}));
  EXPECT_TRUE(site.created.empty());
  EXPECT_EQ(site.not_interested, 0);
}

TEST_F(RequestForPeerTest, PicksUpToTwoNewPiecesAfterTheActiveOnes) {
  AddActive(0);
  site.pipeline = 9;
  EXPECT_EQ(Request(Bits(kPieces, {0, 2, 4, 6})), 9u);
  ASSERT_EQ(site.created.size(), 2u);
  EXPECT_NE(site.created[0], site.created[1]);
  for (uint32_t i : site.created) EXPECT_TRUE(i == 2 || i == 4 || i == 6) << i;
  // 4 from the active piece, 4 from the first new one, 1 from the second.
  ASSERT_EQ(site.log.size(), 3u);
  EXPECT_EQ(site.log[0], "chunks:0=4");
  EXPECT_EQ(site.log[1], "from:" + std::to_string(site.created[0]) + "=4");
  EXPECT_EQ(site.log[2], "from:" + std::to_string(site.created[1]) + "=1");
}

TEST_F(RequestForPeerTest, StopsWhenANewPieceFillsThePipeline) {
  site.pipeline = 3;
  EXPECT_EQ(Request(Bits(kPieces, {2, 4})), 3u);
  ASSERT_EQ(site.created.size(), 2u);
  // The first new piece took only 3 of its 4 chunks: the second is not asked.
  EXPECT_EQ(site.log, (std::vector<std::string>{"from:" + std::to_string(site.created[0]) + "=3"}));
}

TEST_F(RequestForPeerTest, RefusedCreationRequestsNothingNew) {
  site.refuse_create = true;
  EXPECT_EQ(Request(Bits(kPieces, {2, 4})), 0u);
  EXPECT_EQ(site.created.size(), 2u);
  EXPECT_TRUE(site.log.empty());
  EXPECT_EQ(site.not_interested, 0);
}

TEST_F(RequestForPeerTest, ParkedServesActivePiecesButPicksNone) {
  site.state = site.state_after_first_read = ZVTorrentState::kRunningResumed | ZVTorrentState::kParked;
  AddActive(4);
  EXPECT_EQ(Request(Bits(kPieces, {2, 4, 6})), 4u);
  EXPECT_EQ(site.log, (std::vector<std::string>{"chunks:4=4"}));
  EXPECT_TRUE(site.created.empty());
  EXPECT_EQ(site.not_interested, 0);
}

TEST_F(RequestForPeerTest, ZeroWeightCandidatesPickNothing) {
  ZVPieceSelection paused(kPieces);
  paused.UpdatePieceFlags(std::vector<F>{{0, kPieces - 1, kPieces * 16384, 0}});
  paused.UpdateWeights(verified);
  (void)paused.UpdateSelection(verified, Counts(std::vector<int32_t>(kPieces, 1)), false);
  EXPECT_EQ(paused.RequestForPeer(site, SRequestBits{verified, site.active_bits, checked, AllBits(kPieces)}), 0u);
  EXPECT_TRUE(site.created.empty());
  EXPECT_EQ(site.not_interested, 0);  // the peer still has pieces we lack
}

TEST_F(RequestForPeerTest, NotInterestedOnlyWhenThePeerHasNothingWeLack) {
  for (uint32_t i = 0; i < kPieces; ++i) {
    if (i != 7) verified.Set(i);
  }
  struct {
    const char* name;
    CBitField peer;
    bool outstanding;
    bool unchecked7;
    int expect;
  } cases[] = {
      {"only pieces we have", Bits(kPieces, {0, 1, 2}), false, false, 1},
      {"requests still outstanding", Bits(kPieces, {0, 1, 2}), true, false, 0},
      // Piece 7 is not checked yet, so it is no candidate, but still wanted.
      {"a piece not yet checked", Bits(kPieces, {0, 7}), false, true, 0},
      {"nothing at all", CBitField(kPieces), false, false, 1},
  };
  for (const auto& c : cases) {
    site.not_interested = 0;
    site.outstanding = c.outstanding;
    checked = AllBits(kPieces);
    if (c.unchecked7) checked.Reset(7);
    EXPECT_EQ(Request(c.peer), 0u) << c.name;
    EXPECT_EQ(site.not_interested, c.expect) << c.name;
  }
}

TEST_F(RequestForPeerTest, AnActivePieceThePeerHasKeepsInterest) {
  for (uint32_t i = 0; i < kPieces; ++i) verified.Set(i);
  AddActive(3, false);  // verified, kept for a moment before it retires
  EXPECT_EQ(Request(Bits(kPieces, {3})), 0u);
  EXPECT_EQ(site.not_interested, 0);
}

}  // namespace
