// The harness's own parsing and data helpers, without starting any program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/torrent_data.h"

using namespace zvtest;

// Values come back as text whatever their JSON type: strings without quotes and with escapes
// resolved, numbers and true as written. Nested keys are found too, and a key whose value is cut
// off counts as absent.
TEST(HarnessJson, FieldReadsTheFirstKeyNotAValue) {
  struct Case {
    const char* json;
    const char* key;
    const char* want;  // nullptr = absent
  };
  const Case cases[] = {
      {R"({"type":"status","state":"seeding"})", "state", "seeding"},
      {R"({"a": 12, "b":-3.5})", "b", "-3.5"},
      {R"({"a":"b","b":true})", "b", "true"},  // "b" as a value is skipped
      {R"({"s":"say \"hi\"\\"})", "s", "say \"hi\"\\"},
      {R"({"args":{"torrents":[{"status":6,"x":1}]}})", "status", "6"},
      {R"({"a":1})", "missing", nullptr},
      {R"({"a":)", "a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = JsonField(c.json, c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.want);
    }
  }
  EXPECT_EQ(JsonNumber(R"({"completedLength":"4194304"})", "completedLength"), 4194304);
  // Trailing text makes the whole value invalid: the result is 0, not the leading 12. Digits in
  // quotes, as in the line above, are accepted.
  EXPECT_EQ(JsonNumber(R"({"n":"12abc"})", "n"), 0);
}

TEST(HarnessData, RandomFilesRepeatPerSeedAndDifferAcrossSeeds) {
  TempDir dir;
  ASSERT_TRUE(MakeRandomFile(dir / "a", 1000003, 1));
  ASSERT_TRUE(MakeRandomFile(dir / "b", 1000003, 1));
  ASSERT_TRUE(MakeRandomFile(dir / "c", 1000003, 2));
  // Missing parent directories are created, and size 0 still makes a file.
  ASSERT_TRUE(MakeRandomFile(dir / "deep/er/empty", 0, 1));
  EXPECT_EQ(ReadFile(dir / "a").size(), 1000003u);
  EXPECT_TRUE(SameFileContents(dir / "a", dir / "b"));
  EXPECT_FALSE(SameFileContents(dir / "a", dir / "c"));
  EXPECT_EQ(ReadFile(dir / "deep/er/empty").size(), 0u);
}

TEST(HarnessData, ClobberChangesOnlyTheFirstByteOfEachPiece) {
  TempDir dir;
  ASSERT_TRUE(MakeTree(dir / "t", {{"x", 10}, {"y", 0}, {"z", 30}}, 5));
  TorrentInfo info;
  info.piece_length = 16;
  info.num_pieces = 3;
  // The files form one run of 40 bytes: x holds 0 to 9, y is empty at 10 and z holds 10 to 39.
  // Pieces of 16 bytes then start at 0, 16 and 32.
  info.files = {{"t/x", 10, 0}, {"t/y", 0, 10}, {"t/z", 30, 10}};
  std::string z0 = ReadFile(dir / "t/z");
  ASSERT_TRUE(ClobberPieces(info, dir.path(), {1, 2}));  // offsets 16 and 32: both in z
  std::string z1 = ReadFile(dir / "t/z");
  ASSERT_EQ(z1.size(), z0.size());
  for (size_t i = 0; i < z0.size(); ++i) {
    // Subtracting z's offset of 10 from the piece starts 16 and 32 gives its bytes 6 and 22.
    bool hit = i == 6 || i == 22;
    EXPECT_EQ(z1[i] != z0[i], hit) << i;
  }
  // Piece 3 would start at 48, past the end at 40. The helper returns false and also records a
  // test failure itself; the macro expects exactly that one failure and keeps it from failing this
  // test.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(ClobberPieces(info, dir.path(), {3})), "outside");
}

TEST(HarnessAddresses, LoopbackAddressesAreDistinctAndNeverTheDefault) {
  std::set<std::string> seen;
  // 600 is more than one octet can hold, so the addresses must vary in more than the last octet to
  // stay distinct.
  for (int i = 0; i < 600; ++i) {
    auto a = NextLoopbackAddress();
    EXPECT_EQ(a.rfind("127.", 0), 0u) << a;
    EXPECT_NE(a, "127.0.0.1");
    EXPECT_TRUE(seen.insert(a).second) << a;
  }
}

TEST(HarnessAddresses, InfoHashEscapingKeepsUnreservedBytes) {
  // 41, 42, 2d and 7e are A, B, - and ~, which stay as they are; 00 and ff become escapes with
  // upper-case hex digits.
  EXPECT_EQ(UrlEscapedInfoHash("41422d7e00ff"), "AB-~%00%FF");
}
