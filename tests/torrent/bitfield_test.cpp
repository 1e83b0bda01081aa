/*
 * Checks the packed bit field, the int32 vector and the availability counters built on the two, on
 * a single thread. Most tests build a small field or vector from literal values, run one operation
 * and compare the whole content, so a stray change elsewhere shows too. Bits are read back both
 * one by one and as bytes, which ties the in-memory words to the byte order of the peer protocol.
 * Change counters are mostly compared with a value taken beforehand, because a field moves its
 * counter on transitions while a vector moves it on each operation. The availability tests join
 * both types: a piece raises its count only when the peer's own field goes from clear to set.
 */
#include "torrent/bitfield.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace {

// The two ends of the element range, used as inputs and as the results expected when arithmetic
// saturates.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The returned temporary lives until the end of the full expression, so it can be handed straight
// to a call that only views the bytes.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// Indices must be in range and listed once: Set returns true only on a clear-to-set transition, so
// a duplicate fails the calling test. Each index also moves the change counter by one.
CBitField FieldOf(uint32_t bits, std::initializer_list<uint32_t> set) {
  CBitField f(bits);
  for (uint32_t i : set) EXPECT_TRUE(f.Set(i)) << i;
  return f;
}

// Returns indices in ascending order, so expected lists must be sorted. The loop ends at Bits(),
// so spare bits are not seen here; tests that care about them use Count or ToBytes.
std::vector<uint32_t> SetBits(const CBitField& f) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < f.Bits(); ++i)
    if (f.Test(i)) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------------------
// Geometry, spare bits and counting

struct SGeometry {
  uint32_t bits;
  uint32_t bytes;
  uint32_t words;
  // Ones for the bits in use, counted from the most significant end. 10 bits give 0xFFC00000, the
  // top ten; a field that fills its last word, or has no word at all, gives all ones.
  uint32_t lastWordMask;
};

TEST(BitField, GeometryMaskAndCountOfAllOnesInput) {
  // The sizes sit on both sides of the byte and word boundaries. For example, 33 bits need 5 bytes
  // and 2 words, and the second word uses only its top bit.
  const SGeometry cases[] = {
      {0, 0, 0, 0xFFFFFFFFu},  {1, 1, 1, 0x80000000u},  {7, 1, 1, 0xFE000000u},    {8, 1, 1, 0xFF000000u},
      {9, 2, 1, 0xFF800000u},  {10, 2, 1, 0xFFC00000u}, {31, 4, 1, 0xFFFFFFFEu},   {32, 4, 1, 0xFFFFFFFFu},
      {33, 5, 2, 0x80000000u}, {64, 8, 2, 0xFFFFFFFFu}, {100, 13, 4, 0xF0000000u},
  };
  for (const SGeometry& c : cases) {
    SCOPED_TRACE(c.bits);
    CBitField f(c.bits);
    EXPECT_EQ(f.Bits(), c.bits);
    EXPECT_EQ(f.ByteCount(), c.bytes);
    EXPECT_EQ(f.WordCount(), c.words);
    EXPECT_EQ(f.LastWordMask(), c.lastWordMask);
    EXPECT_EQ(f.Count(), 0u);
    EXPECT_EQ(f.CountClear(), c.bits);

    // A peer that sets the spare bits of its last byte gains nothing.
    const std::vector<uint8_t> ones(c.bytes, 0xFF);
    // Assign takes input with spare bits set as long as the length fits. With 10 bits, 16 ones go
    // in and 10 must be counted.
    ASSERT_TRUE(f.Assign(ones));
    EXPECT_EQ(f.Count(), c.bits);
    // Read directly after Count, so it has to return the number that Count just found.
    EXPECT_EQ(f.LastCount(), c.bits);
    EXPECT_EQ(f.CountClear(), 0u);
    // A field of zero bits is not "all set", although its count equals its size. Otherwise a peer
    // with no known pieces would look complete.
    EXPECT_EQ(f.AllSet(), c.bits != 0);
    // c.bits is the first index past the end. For 10 bits it lies inside the stored word, so the
    // range check has to use the bit count rather than the storage size.
    EXPECT_FALSE(f.Test(c.bits)) << "a spare bit reads as set";

    // Our own BITFIELD message never carries spare bits.
    const std::vector<uint8_t> out = f.ToBytes();
    ASSERT_EQ(out.size(), c.bytes);
    // back() on an empty vector is undefined, so the zero-bit case stops here.
    if (c.bytes > 0) {
      // With 10 bits, 10 % 8 is 2 and 0xFF << 6 cut to a byte is 0xC0. Multiples of eight need
      // their own branch, since a shift by 8 would leave 0 after the cut.
      const uint8_t last = c.bits % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - c.bits % 8));
      EXPECT_EQ(out.back(), last);
      EXPECT_TRUE(CBitField::IsWellFormed(c.bits, out));
      // IsWellFormed is stricter than Assign: it rejects set spare bits, so all-ones input passes
      // only when the size is a multiple of eight.
      EXPECT_EQ(CBitField::IsWellFormed(c.bits, ones), c.bits % 8 == 0);
    }
  }
}

TEST(BitField, EmptyFieldHasNoBitsAndNoBytes) {
  CBitField f;
  EXPECT_TRUE(f.Empty());
  EXPECT_EQ(f.Count(), 0u);
  EXPECT_EQ(f.CountClear(), 0u);
  EXPECT_FALSE(f.AllSet());
  EXPECT_TRUE(f.ToBytes().empty());
  EXPECT_FALSE(f.Set(0));
  EXPECT_FALSE(f.Test(0));
  // Zero bytes is the right length for zero bits, so this succeeds, while a single byte is already
  // too long.
  EXPECT_TRUE(f.Assign({}));
  EXPECT_FALSE(f.Assign(Bytes({0})));
}

// ---------------------------------------------------------------------------
// Bit order: bit i is in byte i / 8 under 0x80 >> (i mod 8)

TEST(BitField, BitOrderMatchesTheWireFormat) {
  struct SCase {
    uint32_t bit;
    size_t byte;
    uint8_t mask;
  };
  // Covers both ends of a byte and the step from the first word to the second at 31 and 32. Bit 38
  // is in byte 4 under 0x80 >> 6, which is 0x02.
  const SCase cases[] = {{0, 0, 0x80},  {7, 0, 0x01},  {8, 1, 0x80},  {9, 1, 0x40},
                         {31, 3, 0x01}, {32, 4, 0x80}, {38, 4, 0x02}, {39, 4, 0x01}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.bit);
    CBitField f(39 + 1);
    ASSERT_TRUE(f.Set(c.bit));
    std::vector<uint8_t> want(5, 0);
    want[c.byte] = c.mask;
    EXPECT_EQ(f.ToBytes(), want);

    // And back: the same bytes from a peer set exactly that bit.
    CBitField g(40);
    ASSERT_TRUE(g.Assign(want));
    EXPECT_EQ(SetBits(g), std::vector<uint32_t>{c.bit});
  }
}

TEST(BitField, SingleBitsReportTransitionsAndIgnoreOutOfRange) {
  CBitField f(9);
  // Counter checks are relative to this value, so they do not depend on where a new field starts.
  const uint32_t c0 = f.ChangeCounter();
  EXPECT_TRUE(f.Set(8));
  EXPECT_FALSE(f.Set(8)) << "second set is not a transition";
  EXPECT_EQ(f.ChangeCounter(), c0 + 1);
  EXPECT_TRUE(f.Reset(8));
  EXPECT_FALSE(f.Reset(8));
  EXPECT_EQ(f.ChangeCounter(), c0 + 2);
  // 9, 10 and 31 fall in the spare part of the one stored word, 32 is the first index beyond it,
  // and the largest value would expose an index calculation that wraps.
  for (uint32_t bad : {9u, 10u, 31u, 32u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(f.Set(bad));
    EXPECT_FALSE(f.Test(bad));
    EXPECT_FALSE(f.Reset(bad));
  }
  EXPECT_EQ(f.ChangeCounter(), c0 + 2);
  EXPECT_EQ(f.Count(), 0u);
}

TEST(BitField, ResizeFromBytesIsLengthChecked) {
  CBitField f = FieldOf(10, {1, 2});
  const uint32_t c0 = f.ChangeCounter();
  // Too short, too long, and the right length for another size.
  EXPECT_FALSE(f.Resize(10, Bytes({0xFF})));
  EXPECT_FALSE(f.Resize(10, Bytes({0xFF, 0xFF, 0xFF})));
  // Four bytes would fit 25 to 32 bits, but Assign keeps the current size of 10, which needs two.
  EXPECT_FALSE(f.Assign(Bytes({0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_EQ(f.Bits(), 10u);
  EXPECT_EQ(SetBits(f), (std::vector<uint32_t>{1, 2})) << "a refused input changed the bits";
  EXPECT_EQ(f.ChangeCounter(), c0);

  // Same size: bits replaced.
  ASSERT_TRUE(f.Resize(10, Bytes({0x01, 0x40})));
  // 0x01 in byte 0 is bit 7; 0x40 in byte 1 is bit 8 + 1 = 9. The old bits 1 and 2 are gone, so
  // the input replaces and does not merge.
  EXPECT_EQ(SetBits(f), (std::vector<uint32_t>{7, 9}));
  // Replacing the whole content is one change, however many bits differ.
  EXPECT_EQ(f.ChangeCounter(), c0 + 1);

  // Another size from bytes, then back to all clear.
  ASSERT_TRUE(f.Resize(17, Bytes({0, 0, 0xFF})));
  EXPECT_EQ(f.Bits(), 17u);
  // Of the 0xFF in the third byte only the top bit belongs to a 17-bit field; the other seven are
  // dropped.
  EXPECT_EQ(SetBits(f), std::vector<uint32_t>{16});
  // ClearAll keeps the size and clears the bits, whereas Clear also gives up the size.
  f.ClearAll();
  EXPECT_EQ(f.Bits(), 17u);
  EXPECT_EQ(f.Count(), 0u);
  f.Clear();
  EXPECT_TRUE(f.Empty());
}

TEST(BitField, CopyKeepsBitsAndMovesTheCounterOn) {
  CBitField a = FieldOf(12, {0, 11});
  CBitField b(a);
  EXPECT_EQ(SetBits(b), (std::vector<uint32_t>{0, 11}));
  // A copy must look uncounted, or a reader that compares the two counters would skip its first
  // count.
  EXPECT_NE(b.ChangeCounter(), b.CountedAt());
  // The copy's counter also passes the source's, so somebody who remembers the source's value
  // notices the replacement.
  EXPECT_GT(b.ChangeCounter(), a.ChangeCounter());
  // Independent storage.
  ASSERT_TRUE(b.Set(5));
  EXPECT_FALSE(a.Test(5));
  CBitField c;
  // Assignment has to take over the size as well, here from 0 to 12 bits.
  c = b;
  EXPECT_EQ(SetBits(c), (std::vector<uint32_t>{0, 5, 11}));
}

TEST(BitField, ChangeCounterStartsAheadOfCountedAt) {
  CBitField f(8);
  EXPECT_EQ(f.ChangeCounter(), 1u);
  EXPECT_EQ(f.CountedAt(), 0u);
  // TakeChange reports whether the counter moved since the last look and marks it as seen, so
  // asking twice in a row gives true and then false.
  EXPECT_TRUE(f.TakeChange()) << "the first look must always count";
  EXPECT_FALSE(f.TakeChange());
  ASSERT_TRUE(f.Set(3));
  EXPECT_TRUE(f.TakeChange());
  // Setting a bit that is already set is no transition, leaves the counter alone and so triggers
  // no work below.
  EXPECT_FALSE(f.Set(3));
  EXPECT_FALSE(f.TakeChange()) << "no change, no work";
}

// ---------------------------------------------------------------------------
// Whole-field operations

TEST(BitField, CandidatesFollowTheTruthTable) {
  // Bit i of a 16-bit field encodes one combination of the four inputs:
  // verified = i & 8, active = i & 4, checked = i & 2, peer = i & 1.
  CBitField verified(16), active(16), checked(16), peer(16);
  // The index is its own row of the table: bit 5, binary 0101, is set in active and peer only. One
  // call thus tests all 16 combinations.
  for (uint32_t i = 0; i < 16; ++i) {
    if (i & 8) (void)verified.Set(i);
    if (i & 4) (void)active.Set(i);
    if (i & 2) (void)checked.Set(i);
    if (i & 1) (void)peer.Set(i);
  }
  const CBitField c = CBitField::Candidates(verified, active, checked, peer);
  // Only "not verified, not active, checked, peer has it".
  EXPECT_EQ(SetBits(c), std::vector<uint32_t>{0b0011});
}

TEST(BitField, WholeFieldOperationsKeepSpareBitsClear) {
  const CBitField a = FieldOf(10, {0, 3, 9});
  const CBitField b = FieldOf(10, {3, 4, 9});

  EXPECT_EQ(SetBits(CBitField::AndOf(a, b)), (std::vector<uint32_t>{3, 9}));

  const CBitField n = CBitField::NotOf(a);
  // Three of ten bits are set, so seven remain. An unmasked complement of the 32-bit word would
  // count 29.
  EXPECT_EQ(n.Count(), 7u) << "NOT must not count the 22 spare bits of the word";
  EXPECT_EQ(SetBits(n), (std::vector<uint32_t>{1, 2, 4, 5, 6, 7, 8}));
  // Bits 1, 2, 4, 5, 6 and 7 make 0x6F, and bit 8 is the top bit of the second byte, 0x80.
  EXPECT_EQ(n.ToBytes(), Bytes({0x6F, 0x80}));

  const CBitField none(10);
  const CBitField all = CBitField::NotOf(none);
  EXPECT_TRUE(all.AllSet());
  // Candidates complements two of its inputs internally, so this is another place where spare bits
  // could leak into the count.
  EXPECT_EQ(CBitField::Candidates(none, none, all, all).Count(), 10u);

  CBitField x(a);
  const uint32_t c0 = x.ChangeCounter();
  EXPECT_TRUE(x.And(b));
  EXPECT_EQ(SetBits(x), (std::vector<uint32_t>{3, 9}));
  EXPECT_GT(x.ChangeCounter(), c0);
}

TEST(BitField, MismatchedSizesCountAsClearBeyondTheShorterField) {
  const CBitField big = CBitField::NotOf(CBitField(40));
  const CBitField small = CBitField::NotOf(CBitField(20));

  const CBitField and1 = CBitField::AndOf(big, small);
  // The result takes the size of the first operand, with nothing set past the end of the shorter
  // one.
  EXPECT_EQ(and1.Bits(), 40u);
  EXPECT_EQ(and1.Count(), 20u);

  CBitField x(big);
  // False reports the size mismatch, yet the operation is carried out: bits 20 to 39 of x are
  // cleared.
  EXPECT_FALSE(x.And(small));
  EXPECT_EQ(x.Count(), 20u);

  // A short peer or checked field offers nothing past its end.
  const CBitField none(40);
  EXPECT_EQ(CBitField::Candidates(none, none, big, small).Count(), 20u);
  EXPECT_EQ(CBitField::Candidates(none, none, small, big).Count(), 20u);
}

TEST(BitField, FromBelowAndFromAboveCompareStrictly) {
  // Value 2 appears at indices 2 and 6 and must show up in neither comparison against 2. The int32
  // limits catch a comparison done by subtraction, which would overflow.
  const int32_t values[] = {0, 1, 2, 3, kMin, kMax, 2};
  CIntVector v;
  v.Assign(values);
  EXPECT_EQ(SetBits(CBitField::FromBelow(v, 2)), (std::vector<uint32_t>{0, 1, 4}));
  EXPECT_EQ(SetBits(CBitField::FromAbove(v, 2)), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(CBitField::FromAbove(v, 2).Bits(), 7u);
  // A band [2, 4): above 1 and below 4.
  EXPECT_EQ(SetBits(CBitField::AndOf(CBitField::FromAbove(v, 1), CBitField::FromBelow(v, 4))),
            (std::vector<uint32_t>{2, 3, 6}));
  EXPECT_TRUE(CBitField::FromBelow(CIntVector(), 5).Empty());
}

// ---------------------------------------------------------------------------
// CIntVector

TEST(IntVector, BitOperationsAndArithmeticSaturate) {
  const CBitField bits = FieldOf(5, {0, 2, 4});
  CIntVector v;
  // SetBits overwrites each element with 0 or 1, while AddBits below adds one where the bit is
  // set.
  v.SetBits(bits);
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{1, 0, 1, 0, 1}));
  EXPECT_TRUE(v.AddBits(bits));
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{2, 0, 2, 0, 2}));
  v.AddScalar(3);
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{5, 3, 5, 3, 5}));
  // Elements whose bit is clear become zero and the others keep their value, so 3 and 5 survive at
  // indices 1 and 2.
  EXPECT_TRUE(v.MaskBits(FieldOf(5, {1, 2})));
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{0, 3, 5, 0, 0}));
  v.Negate();
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{0, -3, -5, 0, 0}));

  struct SCase {
    const char* what;
    int32_t a;
    int32_t b;
    int32_t product;
  };
  // 50000 * 50000 is 2,500,000,000, above the int32 maximum of 2,147,483,647, so the product stops
  // at the limit instead of wrapping. The minimum times -1 is too large by exactly one.
  const SCase cases[] = {
      {"small", 7, -6, -42},
      {"square beyond int32", 50000, 50000, kMax},
      {"negative beyond int32", 50000, -50000, kMin},
      {"min times -1", kMin, -1, kMax},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t a[] = {c.a};
    const int32_t b[] = {c.b};
    CIntVector x, y;
    x.Assign(a);
    y.Assign(b);
    EXPECT_TRUE(x.MultiplyBy(y));
    EXPECT_EQ(x.Get(0), c.product);
  }

  // Adding 1 leaves the first at the maximum, moves the second off the minimum and brings the
  // third exactly to the maximum. The negation after it then needs no clamping.
  const int32_t edge[] = {kMax, kMin, kMax - 1};
  CIntVector e;
  e.Assign(edge);
  e.AddScalar(1);
  EXPECT_EQ(e.Values(), (std::vector<int32_t>{kMax, kMin + 1, kMax}));
  e.Negate();
  EXPECT_EQ(e.Values(), (std::vector<int32_t>{-kMax, kMax, -kMax}));
  EXPECT_TRUE(e.AddAt(1, kMax));
  EXPECT_EQ(e.Get(1), kMax);
  // Index 3 is the first past the end: writes are refused and a read gives 0.
  EXPECT_FALSE(e.AddAt(3, 1));
  EXPECT_FALSE(e.SetAt(3, 1));
  EXPECT_EQ(e.Get(3), 0);
}

TEST(IntVector, MismatchedSizesAreReported) {
  CIntVector v(4);
  v.AddScalar(1);
  // Only the elements covered by the field are raised, and false reports the mismatch. In the
  // longer case below, the extra bits are ignored.
  EXPECT_FALSE(v.AddBits(CBitField::NotOf(CBitField(2))));
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{2, 2, 1, 1}));
  EXPECT_FALSE(v.AddBits(CBitField::NotOf(CBitField(9))));
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{3, 3, 2, 2}));
  // Elements beyond the mask count as masked out, so only index 0 keeps its value.
  EXPECT_FALSE(v.MaskBits(FieldOf(2, {0})));
  EXPECT_EQ(v.Values(), (std::vector<int32_t>{3, 0, 0, 0}));
  CIntVector two(2);
  EXPECT_FALSE(v.MultiplyBy(two));
  EXPECT_EQ(v.Size(), 4u);
}

TEST(IntVector, EveryChangeBumpsTheCounter) {
  CIntVector v(3);
  const int32_t three[] = {1, 2, 3};
  const CBitField bits(3);
  struct SOp {
    const char* name;
    std::function<void(CIntVector&)> op;
  };
  // The operations share one vector and run in this order. Clear comes last because it empties the
  // vector, after which SetAt(0) and AddAt(0) would be out of range.
  const SOp ops[] = {
      {"Assign n", [](CIntVector& x) { x.Assign(3u); }},
      {"Assign values", [&](CIntVector& x) { x.Assign(three); }},
      {"SetBits", [&](CIntVector& x) { x.SetBits(bits); }},
      {"AddBits", [&](CIntVector& x) { (void)x.AddBits(bits); }},
      {"MaskBits", [&](CIntVector& x) { (void)x.MaskBits(bits); }},
      {"Negate", [](CIntVector& x) { x.Negate(); }},
      {"AddScalar", [](CIntVector& x) { x.AddScalar(2); }},
      {"MultiplyBy", [](CIntVector& x) { (void)x.MultiplyBy(CIntVector(3)); }},
      {"SetAt", [](CIntVector& x) { (void)x.SetAt(0, 4); }},
      {"AddAt", [](CIntVector& x) { (void)x.AddAt(0, 4); }},
      {"Clear", [](CIntVector& x) { x.Clear(); }},
  };
  for (const SOp& o : ops) {
    // One step per operation, even when no value changes: AddBits is given an all-clear field and
    // still moves the counter, unlike a repeated CBitField::Set.
    const uint32_t before = v.ChangeCounter();
    o.op(v);
    EXPECT_EQ(v.ChangeCounter(), before + 1) << o.name;
  }
  // Statistics reads the values; it is not a change.
  const uint32_t before = v.ChangeCounter();
  (void)v.Statistics();
  EXPECT_EQ(v.ChangeCounter(), before);
}

struct SStatsCase {
  const char* what;
  std::vector<int32_t> values;
  int32_t max, min;
  // stddev divides by n - 1: for {1, 3} the squared deviations sum to 2, over 1, giving the root
  // of 2. variation is stddev / mean, and 0 where the mean is too close to zero, as with 0.005.
  double mean, stddev, variation;
};

TEST(IntVector, StatisticsTable) {
  std::vector<int32_t> lowMean(200, 0);
  lowMean[0] = 1;  // mean 0.005
  // 46341 is the smallest integer whose square, 2,147,488,281, exceeds int32.
  const std::vector<int32_t> flatBig(1000, 46341);
  const SStatsCase cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0},
      {"one", {5}, 5, 5, 5, 0, 0},
      {"flat", {2, 2, 2}, 2, 2, 2, 0, 0},
      {"pair", {1, 3}, 3, 1, 2, std::sqrt(2.0), std::sqrt(2.0) / 2},
      {"mean 0.005", lowMean, 1, 0, 0.005, std::sqrt(1.0 / 200), 0},
      {"negative mean", {-1, -3}, -1, -3, -2, std::sqrt(2.0), -std::sqrt(2.0) / 2},
      // Squares beyond int32 and float-cancellation traps: finite and exact.
      {"weights of 50000", {50000, -50000}, 50000, -50000, 0, 70710.678, 0},
      {"flat big weights", flatBig, 46341, 46341, 46341, 0, 0},
      {"int32 extremes",
       {kMax, kMin},
       kMax,
       kMin,
       -0.5,
       2147483647.5 * std::sqrt(2.0),
       -2 * 2147483647.5 * std::sqrt(2.0)},
      {"min then max order", {3, 1, 2, 9, -4}, 9, -4, 2.2, std::sqrt(21.7), std::sqrt(21.7) / 2.2},
  };
  for (const SStatsCase& c : cases) {
    SCOPED_TRACE(c.what);
    CIntVector v;
    v.Assign(c.values);
    const SIntStatistics s = v.Statistics();
    EXPECT_EQ(s.max, c.max);
    EXPECT_EQ(s.min, c.min);
    EXPECT_TRUE(std::isfinite(s.mean) && std::isfinite(s.stddev) && std::isfinite(s.variation));
    // The tolerance is relative because the magnitudes run from 0.005 to billions. The small
    // constant keeps it above zero when the expected value is 0.
    EXPECT_NEAR(s.mean, c.mean, std::fabs(c.mean) * 1e-6 + 1e-7);
    EXPECT_NEAR(s.stddev, c.stddev, c.stddev * 1e-6 + 1e-7);
    EXPECT_NEAR(s.variation, c.variation, std::fabs(c.variation) * 1e-6 + 1e-7);
    EXPECT_GE(s.stddev, 0.0f);
    // Kept for readers until the next Statistics call.
    const SIntStatistics kept = v.GetStatistics();
    // GetStatistics returns the stored result of the last Statistics call, here compared with the
    // copy that call returned.
    EXPECT_EQ(kept.max, s.max);
    EXPECT_EQ(kept.stddev, s.stddev);
  }
}

// ---------------------------------------------------------------------------
// Availability

TEST(Availability, HaveCountsAPieceOncePerPeer) {
  CIntVector avail(8);
  CBitField peer(8);
  EXPECT_TRUE(AvailabilityOnHave(peer, avail, 3));
  EXPECT_FALSE(AvailabilityOnHave(peer, avail, 3)) << "a repeated HAVE must not count";
  EXPECT_EQ(avail.Get(3), 1);
  EXPECT_TRUE(peer.Test(3));
  // Index 8 is one past the end; a refused HAVE must change neither the field nor a count.
  EXPECT_FALSE(AvailabilityOnHave(peer, avail, 8));
  EXPECT_FALSE(AvailabilityOnHave(peer, avail, 0xFFFFFFFFu));
  EXPECT_EQ(avail.Values(), (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 0}));

  CBitField other(8);
  EXPECT_TRUE(AvailabilityOnHave(other, avail, 3));
  EXPECT_EQ(avail.Get(3), 2) << "a second peer counts again";
}

TEST(Availability, BitFieldAddsOnlyNewPiecesAndRejectsBadLengths) {
  struct SStep {
    const char* what;
    std::vector<uint8_t> bytes;  // a BITFIELD from the peer (10 pieces)
    bool accepted;
    uint32_t added;
    std::vector<int32_t> avail;
  };
  // Before the steps the peer announced piece 1 with a HAVE.
  const SStep steps[] = {
      {"first", {0xC0, 0x00}, true, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"repeated", {0xC0, 0x00}, true, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"spare bits set", {0x00, 0x7F}, true, 1, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"too short", {0xFF}, false, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"too long", {0xFF, 0xFF, 0xFF}, false, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      // A later field that lacks pieces cannot reset them to count again.
      {"fewer", {0x00, 0x00}, true, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"again", {0xC0, 0x40}, true, 0, {1, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"rest", {0xFF, 0xC0}, true, 7, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  CIntVector avail(10);
  CBitField peer(10);
  // Because piece 1 is already known, the first step's 0xC0, pieces 0 and 1, adds only one.
  ASSERT_TRUE(AvailabilityOnHave(peer, avail, 1));
  for (const SStep& s : steps) {
    SCOPED_TRACE(s.what);
    // Starts at a value no step expects, so a refused call has to write 0 itself to pass.
    uint32_t added = 99;
    EXPECT_EQ(AvailabilityOnBitField(peer, avail, s.bytes, &added), s.accepted);
    EXPECT_EQ(added, s.added);
    EXPECT_EQ(avail.Values(), s.avail);
  }
  // Pieces from the HAVE and from several fields have accumulated; the all-zero field in between
  // removed none of them.
  EXPECT_TRUE(peer.AllSet()) << "the peer is a seed";
}

TEST(Availability, RecountRebuildsFromVerifiedAndEveryPeer) {
  CIntVector avail(4);
  CBitField verified = FieldOf(4, {0});
  CBitField p1(4), p2(4), gone(4);
  ASSERT_TRUE(AvailabilityOnBitField(p1, avail, Bytes({0xC0})));  // 0, 1
  ASSERT_TRUE(AvailabilityOnBitField(p2, avail, Bytes({0x90})));  // 0, 3
  // This peer is left out of the recount below, so its piece 2 has to fall back to 0.
  ASSERT_TRUE(AvailabilityOnHave(gone, avail, 2));
  EXPECT_EQ(avail.Values(), (std::vector<int32_t>{2, 1, 1, 1}));

  // The recount takes this client's verified pieces and the peers still held.
  const CBitField* peers[] = {&p1, nullptr, &p2};
  const uint32_t before = avail.ChangeCounter();
  AvailabilityRecount(avail, verified, peers);
  // Piece 0 is held by this client, p1 and p2, which makes 3. Piece 1 comes from p1 and piece 3
  // from p2. The old counts are replaced, not added to.
  EXPECT_EQ(avail.Values(), (std::vector<int32_t>{3, 1, 0, 1}));
  EXPECT_NE(avail.ChangeCounter(), before);
  EXPECT_EQ(avail.Size(), 4u);
}

}  // namespace
