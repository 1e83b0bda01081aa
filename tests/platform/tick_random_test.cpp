/*
 * Exercises the tick clock and the random generators through their replaceable sources. A test
 * puts in a lambda or an offset, reads values through the normal getters and puts the built-in
 * source back at its end, because a replacement outlives the test that set it. The real clock is
 * checked only within wide limits, since a sleep may last longer than asked.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/random.h"
#include "platform/tick.h"

namespace {

TEST(Tick, DueComparisonIsASigned32BitDifference) {
  struct SCase {
    uint32_t t;
    uint32_t now;
    bool due;
  };
  const SCase cases[] = {
      {100, 100, true},
      {100, 99, false},
      {0xFFFFFFF0u, 0x00000010u, true},   // due before the wrap, now after it
      {0x00000010u, 0xFFFFFFF0u, false},  // due after the wrap
      {0, 0x7FFFFFFFu, true},
      {0, 0x80000000u, false},  // half the ring away reads as the future
  };
  for (const SCase& c : cases) EXPECT_EQ(ZVTickDue(c.t, c.now), c.due) << c.t << " " << c.now;
}

TEST(Tick, SourceAndOffsetAreInjectable) {
  uint32_t fake = 1234;
  ZVSetTickSource([&] { return fake; });
  EXPECT_EQ(ZVGetTick(), 1234u);
  fake = 0xFFFFFFFFu;
  // The sum is cut to 32 bits: 0xFFFFFFFF + 2 gives 1.
  ZVSetTickOffset(2);
  EXPECT_EQ(ZVGetTick(), 1u);  // wraps
  ZVResetTickSource();
  // The monotonic clock again: it moves forward, without the offset.
  const uint32_t a = ZVGetTick();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t b = ZVGetTick();
  // The unsigned difference stays right even if the clock wraps between the two reads.
  EXPECT_GE(static_cast<int32_t>(b - a), 15);
  EXPECT_LT(static_cast<int32_t>(b - a), 5000);
}

TEST(Tick, AnOffsetStartsTheRealClockJustBeforeTheWrap) {
  ZVResetTickSource();
  // Modulo 2^32 the tick and this offset add up to -10, so the clock now reads about 0xFFFFFFF6
  // and wraps some ten ticks later, during the sleep.
  ZVSetTickOffset(0u - ZVGetTick() - 10u);
  const uint32_t before = ZVGetTick();
  EXPECT_GE(before, 0xFFFFFFF0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint32_t after = ZVGetTick();
  EXPECT_LT(after, 1000u);
  EXPECT_TRUE(ZVTickDue(before, after));
  ZVResetTickSource();
}

TEST(Random, RandStaysWithin15Bits) {
  for (int i = 0; i < 10000; ++i) {
    const int r = ZVRand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
  // Only the low 15 bits survive: 0x12345 becomes 0x2345, and -1, with all bits set, becomes
  // 0x7FFF.
  const int values[] = {0x12345, -1, 32767, 0};
  const int expected[] = {0x2345, 0x7FFF, 32767, 0};
  for (size_t i = 0; i < std::size(values); ++i) {
    ZVSetRandSource([v = values[i]] { return v; });
    EXPECT_EQ(ZVRand(), expected[i]);
  }
  // An empty function brings the built-in generator back.
  ZVSetRandSource({});
  // The built-in generator is not stuck on one value.
  const int first = ZVRand();
  bool differs = false;
  for (int i = 0; i < 100 && !differs; ++i) differs = ZVRand() != first;
  EXPECT_TRUE(differs);
}

TEST(Random, SecureRandomFillsTheBufferAndIsInjectable) {
  std::array<unsigned char, 64> a{}, b{};
  ZVSecureRandom(a.data(), a.size());
  ZVSecureRandom(b.data(), b.size());
  EXPECT_NE(a, b);
  ZVSetSecureRandomSource([](void* buf, size_t n) { std::memset(buf, 0xAB, n); });
  a.fill(0);
  ZVSecureRandom(a.data(), 3);
  EXPECT_EQ(a[0], 0xAB);
  EXPECT_EQ(a[2], 0xAB);
  EXPECT_EQ(a[3], 0);  // only n bytes written
  ZVSetSecureRandomSource({});
}

}  // namespace
