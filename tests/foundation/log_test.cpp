#include "foundation/log.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "foundation/log_store.h"

namespace {

// Logging tests run with a fixed time of day and restore the process-wide
// logger and sink afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogClock([] { return SLogTime{9, 5, 3}; });
  }
  void TearDown() override {
    SetCurrentLogger(nullptr);
    SetDefaultSink(nullptr);
    SetLogClock({});
  }
};

TEST_F(LogTest, ALongMessageIsCutAt999Characters) {
  CLogStore store;
  SetDefaultSink(&store);
  const std::string text(1200, 'x');
  const std::string returned = DiscardingLogger().Log(kLogGeneral, "%s", text.c_str());
  EXPECT_EQ(returned, std::string(999, 'x'));
  const auto lines = store.TakeAll(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "09:05:03, " + std::string(999, 'x'));
  // Exactly 999 is kept whole.
  EXPECT_EQ(FormatLogMessagef("%s", std::string(999, 'y').c_str()).size(), 999u);
}

TEST_F(LogTest, TheStampIsTheTimeOfDayWithTwoDigitsEach) {
  struct SCase {
    SLogTime t;
    const char* line;
  };
  const SCase cases[] = {
      {{9, 5, 3}, "09:05:03, hello 7"},
      {{0, 0, 0}, "00:00:00, hello 7"},
      {{23, 59, 59}, "23:59:59, hello 7"},
      {{12, 30, 9}, "12:30:09, hello 7"},
  };
  CLogStore store;
  SetCurrentLogger(&store);
  for (const SCase& c : cases) {
    SetLogClock([t = c.t] { return t; });
    EXPECT_EQ(store.Log(kLogGeneral, "hello %i", 7), c.line);
  }
  // Without a test clock the stamp still has the form "hh:mm:ss, ".
  SetLogClock({});
  const std::string line = store.Log(kLogGeneral, "x");
  ASSERT_EQ(line.size(), 11u);
  EXPECT_EQ(line.substr(2, 1), ":");
  EXPECT_EQ(line.substr(5, 1), ":");
  EXPECT_EQ(line.substr(8), ", x");
}

// A call names its category: a number does not turn into one by itself.
static_assert(!std::is_convertible_v<int, SLogCategory>);
static_assert(!std::is_convertible_v<uint32_t, SLogCategory>);
static_assert(kLogSocketDetail.Channel() == kLogSocket.Channel());

TEST_F(LogTest, ChannelsAreTheLowThreeBitsOfTheCategory) {
  struct SCase {
    uint32_t category;
    unsigned channel;
  };
  const SCase cases[] = {{12, 4}, {0x1B0, 0}, {0x104, 4}, {0x200, 0}, {7, 7}, {0x3F, 7}, {1, 1}};
  CLogStore store;
  SetCurrentLogger(&store);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.category);
    ZVLog(SLogCategory{c.category}, "category %u", c.category);
    for (unsigned ch = 0; ch < kLogChannels; ++ch)
      EXPECT_EQ(store.TakeAll(ch).size(), ch == c.channel ? 1u : 0u) << "channel " << ch;
  }
}

TEST_F(LogTest, ADisabledChannelReturnsEmptyAndKeepsNothing) {
  CLogStore store;
  SetCurrentLogger(&store);
  store.SetEnabled(1, false);
  EXPECT_EQ(store.Log(kLogTracker, "announce %s", "x"), "");
  ZVLog(SLogCategory{0x101}, "announce %s", "y");
  EXPECT_EQ(store.PendingCount(1), 0u);
  // Also as a default sink behind the discarding logger.
  SetCurrentLogger(nullptr);
  SetDefaultSink(&store);
  ZVLog(kLogTracker, "dropped");
  EXPECT_EQ(store.PendingCount(1), 0u);
  ZVLog(kLogPieces, "kept");
  EXPECT_EQ(store.TakeAll(2), std::vector<std::string>{"09:05:03, kept"});
  store.SetEnabled(1, true);
  ZVLog(kLogTracker, "back");
  EXPECT_EQ(store.TakeAll(1), std::vector<std::string>{"09:05:03, back"});
}

TEST_F(LogTest, DeliveryGoesToTheForwardTargetThenTheDefaultSinkThenItself) {
  struct CCapture : CLoggable {
    std::vector<std::string> lines;
    void OutputLine(const std::string& line) override { lines.push_back(line); }
  };
  CCapture self, forward, sink;
  self.Log(kLogGeneral, "a");
  EXPECT_EQ(self.lines, std::vector<std::string>{"09:05:03, a"});
  SetDefaultSink(&sink);
  self.Log(kLogGeneral, "b");
  EXPECT_EQ(sink.lines, std::vector<std::string>{"09:05:03, b"});
  self.SetForwardTarget(&forward);
  self.Log(kLogGeneral, "c");
  EXPECT_EQ(forward.lines, std::vector<std::string>{"09:05:03, c"});
  EXPECT_EQ(self.lines.size(), 1u);
  EXPECT_EQ(sink.lines.size(), 1u);
}

// With nobody to receive it ZVLog does not even stamp a line (the log clock is
// how that shows); called directly, the discarding logger still formats and
// returns the message.
TEST_F(LogTest, WithoutAnySinkZVLogSkipsTheLineButDirectCallsStillFormat) {
  int stamps = 0;
  SetLogClock([&stamps] {
    ++stamps;
    return SLogTime{9, 5, 3};
  });
  EXPECT_EQ(GetCurrentLogger(), &DiscardingLogger());
  EXPECT_EQ(GetDefaultSink(), nullptr);
  ZVLog(kLogGeneral, "nobody listens %i", 1);
  EXPECT_EQ(stamps, 0);
  EXPECT_EQ(DiscardingLogger().Log(kLogSocket, "value %i", 5), "value 5");
  EXPECT_EQ(stamps, 1);

  // A default sink makes the discarding logger deliver again.
  CLogStore sink;
  SetDefaultSink(&sink);
  ZVLog(kLogPieces, "to the sink %i", 2);
  EXPECT_EQ(sink.TakeAll(2), std::vector<std::string>{"09:05:03, to the sink 2"});
  SetDefaultSink(nullptr);

  CLogStore store;
  SetCurrentLogger(&store);
  EXPECT_EQ(GetCurrentLogger(), &store);
  ZVLog(kLogGeneral, "to the logger");
  EXPECT_EQ(store.TakeAll(0), std::vector<std::string>{"09:05:03, to the logger"});
  SetCurrentLogger(nullptr);
  EXPECT_EQ(GetCurrentLogger(), &DiscardingLogger());
  ZVLog(kLogGeneral, "nobody again");
  EXPECT_EQ(stamps, 3);
}

TEST_F(LogTest, AddressesPrintAsUpperCaseHexWithAtLeastEightDigits) {
  EXPECT_EQ(FormatLogMessagef("%" ZV_PRIPTR, ZVLogPtr(reinterpret_cast<void*>(0xABCDEFu))), "00ABCDEF");
  EXPECT_EQ(FormatLogMessagef("%" ZV_PRIPTR, ZVLogPtr(nullptr)), "00000000");
  EXPECT_EQ(FormatLogMessagef("%" ZV_PRIPTR, ZVLogPtr(reinterpret_cast<void*>(0x7F12345678ABull))), "7F12345678AB");
}

// Text from outside is an argument, never a format: its conversions stay text.
TEST_F(LogTest, OutsideTextIsLoggedVerbatim) {
  CLogStore store;
  SetCurrentLogger(&store);
  const char* hostile = "failure %s%s%n%x";
  ZVLog(kLogTracker, "ZVTracker::OnReceive - %s", hostile);
  EXPECT_EQ(store.TakeAll(1), std::vector<std::string>{"09:05:03, ZVTracker::OnReceive - failure %s%s%n%x"});
}

TEST_F(LogTest, PendingLinesAreTrimmedToTheLineLimitOldestFirst) {
  struct SCase {
    uint32_t limit;
    int logged;
    size_t kept;
  };
  const SCase cases[] = {{1000, 1500, 1000}, {1000, 10, 10}, {3, 3, 3}, {0, 5, 0}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.limit);
    CLogStore store(c.limit);
    for (int i = 0; i < c.logged; ++i) store.Log(kLogTracker, "line %i", i);
    const auto lines = store.TakeAll(1);
    ASSERT_EQ(lines.size(), c.kept);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), "09:05:03, line " + std::to_string(c.logged - c.kept));
      EXPECT_EQ(lines.back(), "09:05:03, line " + std::to_string(c.logged - 1));
    }
  }
}

// One wake-up per batch: the reader is told when an active channel's list goes
// from empty to non-empty, not for each line.
TEST_F(LogTest, NotifiesOncePerBatchOnActiveChannels) {
  CLogStore store;
  std::vector<unsigned> notified;
  store.SetNotify([&](unsigned ch) { notified.push_back(ch); });
  store.Log(kLogSocket, "a");
  store.Log(kLogSocketDetail, "b");
  store.Log(kLogSocket, "c");
  EXPECT_EQ(notified, std::vector<unsigned>{4});
  EXPECT_EQ(store.TakeAll(4).size(), 3u);
  store.Log(kLogSocket, "d");
  EXPECT_EQ(notified, (std::vector<unsigned>{4, 4}));
  store.SetActive(2, false);
  store.Log(kLogPieces, "hidden");
  EXPECT_EQ(notified.size(), 2u);
  EXPECT_EQ(store.PendingCount(2), 1u);  // kept for when the page is shown
  store.SetLineLimit(0);
  store.TakeAll(4);
  store.Log(kLogSocket, "nothing kept");
  EXPECT_EQ(notified.size(), 2u);
}

}  // namespace
