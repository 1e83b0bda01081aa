/*
 * Builds small bencoded torrents, parses them and checks the tracker tiers that BuildTrackerTiers
 * reads from them. L and S write the bencoding, and the constants supply URLs of supported and
 * unsupported schemes. The order of tiers is significant, but URLs inside a tier are shuffled, so
 * the shape test sorts each tier before comparing. The shuffle test instead replaces the tick and
 * random sources to control the seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bencode/bencode.h"
#include "foundation/log_store.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "tracker/tiers.h"

namespace {

// "l" + strings + "e" for a bencoded list of URLs.
std::string L(std::initializer_list<std::string> items) {
  // Items must already be encoded, by S or by a nested L; an empty list gives "le".
  std::string out = "l";
  for (const std::string& s : items) out += s;
  return out + "e";
}
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

const std::string A = "http://a.example/announce", B = "http://b.example:81/ann", C = "http://c.example/";
const std::string U = "wss://u.example:1337/announce", H = "ftp://h.example/announce";
const std::string V = "udp://v.example:1337/announce";

// Takes a copy and sorts inside the tiers only, so a wrong order of the tiers themselves still
// fails.
STrackerTiers Sorted(STrackerTiers tiers) {
  for (auto& t : tiers) std::sort(t.begin(), t.end());
  return tiers;
}

struct STierCase {
  const char* what;
  std::string metainfo;
  // Must be written in sorted order, as it is compared with sorted output: A, B, C, with the udp
  // URL after the http ones.
  STrackerTiers tiers;  // each tier sorted
};

TEST(BuildTrackerTiers, ReadsEveryShapeOfAnnounceList) {
  const std::string ann = "8:announce" + S(C);
  // "announce" counts only when the list yields no usable URL, whether it is empty or all its
  // schemes are unsupported. Tiers left empty by skipping disappear. A repeated URL stays at its
  // first place: {A, A}, {A, B} becomes {A}, {B}.
  const STierCase cases[] = {
      {"two tiers", "d13:announce-list" + L({L({S(A), S(B)}), L({S(C)})}) + "e", {{A, B}, {C}}},
      {"one tier of one", "d13:announce-list" + L({L({S(A)})}) + "e", {{A}}},
      {"one tier of two", "d13:announce-list" + L({L({S(A), S(B)})}) + "e", {{A, B}}},
      {"flat list: one URL per tier", "d13:announce-list" + L({S(A), S(B)}) + "e", {{A}, {B}}},
      {"flat list of one", "d13:announce-list" + L({S(A)}) + "e", {{A}}},
      {"mixed strings and tiers", "d13:announce-list" + L({S(A), L({S(B), S(C)})}) + "e", {{A}, {B, C}}},
      {"only an empty tier: announce", "d" + ann + "13:announce-list" + L({L({})}) + "e", {{C}}},
      {"empty tier skipped", "d13:announce-list" + L({L({}), L({S(A)})}) + "e", {{A}}},
      {"empty list: announce", "d" + ann + "13:announce-listlee", {{C}}},
      {"unsupported schemes skipped", "d13:announce-list" + L({L({S(U), S(A)}), L({S(H)})}) + "e", {{A}}},
      {"udp kept beside http", "d13:announce-list" + L({L({S(V), S(A)}), L({S(U)})}) + "e", {{A, V}}},
      {"udp announce alone", "d8:announce" + S(V) + "e", {{V}}},
      {"udp without a port skipped",
       "d13:announce-list" + L({L({S("udp://v.example/announce"), S(A)})}) + "e",
       {{A}}},
      {"only unsupported: announce", "d" + ann + "13:announce-list" + L({L({S(U)})}) + "e", {{C}}},
      {"only unsupported, unsupported announce: none",
       "d8:announce" + S(U) + "13:announce-list" + L({L({S(U)})}) + "e",
       {}},
      {"announce alone", "d" + ann + "e", {{C}}},
      {"repeated URLs kept once", "d13:announce-list" + L({L({S(A), S(A)}), L({S(A), S(B)})}) + "e", {{A}, {B}}},
      {"non-strings skipped", "d13:announce-list" + L({L({S(A), "i5e", L({S(B)})})}) + "e", {{A}}},
      {"header injection refused", "d13:announce-list" + L({L({S("http://x/a\r\nHost: evil"), S(B)})}) + "e", {{B}}},
      {"no tracker at all", "d4:infod4:name1:xee", {}},
      {"announce not a string", "d8:announcei5ee", {}},
  };
  for (const STierCase& c : cases) {
    auto doc = CBEncode::Parse(c.metainfo);
    EXPECT_EQ(Sorted(BuildTrackerTiers(doc.get())), c.tiers) << c.what;
  }
}

TEST(BuildTrackerTiers, OrderWithinATierFollowsTheSeed) {
  const std::string meta =
      "d13:announce-list" + L({L({S(A), S(B), S(C), S("http://d.example/a"), S("http://e.example/a")})}) + "e";
  auto doc = CBEncode::Parse(meta);
  // Held constant, so the tick is what varies the seed between rounds.
  ZVSetRandSource([] { return 7; });
  std::set<std::vector<std::string>> orders;
  for (uint32_t t = 0; t < 30; ++t) {
    // Captures t by value: one fixed tick per round, so both calls below see the same seed.
    ZVSetTickSource([t] { return 1000 + t; });
    const STrackerTiers first = BuildTrackerTiers(doc.get());
    EXPECT_EQ(BuildTrackerTiers(doc.get()), first);  // same seed, same order
    orders.insert(first.at(0));
  }
  // Undone before the test ends, as a replaced source would carry over into later tests.
  ZVResetTickSource();
  ZVSetRandSource({});
  EXPECT_GT(orders.size(), 5u);  // 120 orders possible; the shuffle really shuffles
}

TEST(BuildTrackerTiers, LogsKeptAndSkippedURLsWithoutTheirPasskeys) {
  CLogStore store;
  SetCurrentLogger(&store);
  const std::string secret = "http://p.example/announce.php?passkey=0123456789abcdef";
  auto doc = CBEncode::Parse("d13:announce-list" + L({L({S(secret)}), L({S(U)})}) + "e");
  const STrackerTiers tiers = BuildTrackerTiers(doc.get());
  // Detached before the ASSERTs, which return early on failure and would leave the logger pointing
  // at a destroyed store.
  SetCurrentLogger(nullptr);
  ASSERT_EQ(tiers.size(), 1u);
  EXPECT_EQ(tiers[0][0], secret);  // the full text stays in memory
  const std::vector<std::string> lines = store.TakeAll(0);
  // Fatal, because the checks below index both lines: the kept URL is logged first, then the
  // skipped one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("New Tier 1 Tracker: \"http://p.example/announce.php?passkey=***\"."), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Skipping tracker \"wss://u.example:1337/announce\": unsupported scheme."),
            std::string::npos)
      << lines[1];
}

}  // namespace
