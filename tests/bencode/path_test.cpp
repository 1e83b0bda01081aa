// Paths, lookups and the typed getters and setters.
#include <gtest/gtest.h>

#include <cstring>

#include "bencode/bencode.h"
#include "bencode/tree_dump.h"

using zvtest::Dump;

namespace {

std::unique_ptr<CBEncode> P(std::string_view doc) { return CBEncode::Parse(doc); }

struct SLookupCase {
  const char* doc;
  const char* path;
  bool expand;
  const char* found;  // Dump of the first result, or nullptr for none
};

const SLookupCase kLookups[] = {
    {"d4:infod4:name3:abcee", "info/name", true, "S'abc'"},
    {"d4:infod4:name3:abcee", "info/name", false, "E'name'{S'abc'}"},
    {"d4:infod4:name3:abcee", "info.name", true, "S'abc'"},
    {"d4:infod4:name3:abcee", "\\info|name*", true, "S'abc'"},
    {"d4:infod4:name3:abcee", "::info::name::", false, "E'name'{S'abc'}"},
    // The search stops at named levels: "name" is not a member of the root.
    {"d4:infod4:name3:abcee", "name", true, nullptr},
    {"d4:infod4:name3:abcee", "info/nothing", true, nullptr},
    {"d4:infod4:name3:abcee", "info/name/deeper", true, nullptr},
    // A key with a separator in it cannot be addressed.
    {"d3:a.bi1ee", "a.b", true, nullptr},
    {"d1:ad1:bi1eee", "a.b", true, "I'1'"},
    // Plain containers pass the search through: dictionaries inside lists.
    {"d5:filesld6:lengthi1eed6:lengthi2eeee", "files/length", true, "I'1'"},
    // A one-element list of a dictionary collapses into a keyed node named
    // "List": a path through it stops there, while the element itself (the
    // keyed node) is what expanding "files" yields.
    {"d5:filesld6:lengthi3eeee", "files/length", true, nullptr},
    {"d5:filesld6:lengthi3eeee", "files", true, "KD'List'{E'length'{I'3'}}"},
    // List elements are matched by their text.
    {"d1:pli17ei42eee", "p/42", false, "I'42'"},
    // Only separators: the first child.
    {"d1:ai1e1:bi2ee", "//", false, "E'a'{I'1'}"},
    // Expanding a member whose value failed to parse lands on the Error node.
    {"d1:xXe", "x", true, "X'Unknown prefix 'X'.'"},
};

void PrintTo(const SLookupCase& c, std::ostream* os) { *os << c.doc << " @ " << c.path; }

class LookupTest : public ::testing::TestWithParam<SLookupCase> {};

TEST_P(LookupTest, FirstResult) {
  const SLookupCase& c = GetParam();
  auto root = P(c.doc);
  const CBEncode* n = CBEncode::Lookup(root.get(), c.path, c.expand);
  CBEncode::ConstNodeList all;
  CBEncode::LookupAll(root.get(), c.path, all, c.expand);
  if (!c.found) {
    EXPECT_EQ(n, nullptr);
    EXPECT_TRUE(all.empty());
    return;
  }
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Dump(*n), c.found);
  // Lookup is the first of LookupAll, found by a different route.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), n);
}

INSTANTIATE_TEST_SUITE_P(Bencode, LookupTest, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BencodePaths, EmptyPathIsStartAndSeparatorsAloneAreAllChildren) {
  auto root = P("d1:ai1e1:bi2e1:ci3ee");
  EXPECT_EQ(CBEncode::Lookup(root.get(), "", false), root.get());
  CBEncode::ConstNodeList all;
  EXPECT_EQ(CBEncode::LookupAll(root.get(), "//", all, false), 3u);
  EXPECT_EQ(all[2], root->children()[2].get());
}

TEST(BencodePaths, LookupAllConcatenatesInOrderAcrossMatches) {
  // Two file dictionaries: expanding "files" gives both, and the path elements of
  // every file come back in document order.
  auto root =
      P("d5:filesld4:pathl1:a1:bee"
        "d4:pathl1:ceeee");
  CBEncode::ConstNodeList files;
  ASSERT_EQ(CBEncode::LookupAll(root.get(), "files", files, true), 2u);
  CBEncode::ConstNodeList elems;
  ASSERT_EQ(CBEncode::LookupAll(root.get(), "files/path", elems, true), 3u);
  EXPECT_EQ(elems[0]->text(), "a");
  EXPECT_EQ(elems[1]->text(), "b");
  EXPECT_EQ(elems[2]->text(), "c");
  CBEncode::ConstNodeList entries;
  EXPECT_EQ(CBEncode::LookupAll(root.get(), "files", entries, false), 1u);
  EXPECT_EQ(entries[0]->kind(), EBKind::KeyedList);
}

struct SIntCase {
  const char* doc;
  const char* name;
  int64_t min, max, def;
  bool found;
  int64_t out;
};

const SIntCase kInts[] = {
    {"d8:intervali7200ee", "interval", 60, 3600, 1800, true, 3600},
    {"d8:interval3:abce", "interval", 60, 3600, 1800, true, 60},
    {"d1:xi1ee", "interval", 60, 3600, 1800, false, 1800},
    {"d8:intervali30ee", "interval", 60, 3600, 1800, true, 60},
    // Equal bounds clamp too: a damaged value cannot slip past a computed range.
    {"d4:porti70000ee", "port", 5, 5, 9, true, 5},
    {"d4:porti-3ee", "port", 0, 0, 9, true, 0},
    // Lenient conversion: whitespace, sign, trailing junk.
    {"d1:v6: -12abe", "v", 1, 0, 0, true, -12},
    {"d1:v2:+7e", "v", 1, 0, 0, true, 7},
    {"d1:vi0e", "v", 1, 0, 0, true, 0},
    // Saturation instead of overflow.
    {"d1:vi99999999999999999999ee", "v", 1, 0, 0, true, INT64_MAX},
    {"d1:vi-99999999999999999999ee", "v", 1, 0, 0, true, INT64_MIN},
    {"d1:vi-9223372036854775808ee", "v", 1, 0, 0, true, INT64_MIN},
    // A member whose value failed to parse counts as missing.
    {"d1:vX1:wi1ee", "v", 0, 100, 42, false, 42},
};

void PrintTo(const SIntCase& c, std::ostream* os) { *os << c.doc << " @ " << c.name; }

class GetIntTest : public ::testing::TestWithParam<SIntCase> {};

TEST_P(GetIntTest, ReadsClampsAndDefaults) {
  const SIntCase& c = GetParam();
  auto root = P(c.doc);
  int64_t out = -777;
  EXPECT_EQ(CBEncode::GetInt(c.name, root.get(), out, c.min, c.max, c.def), c.found);
  EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Bencode, GetIntTest, ::testing::ValuesIn(kInts),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BencodeGetters, UnclampedFormAndThe32BitForm) {
  auto root = P("d4:porti70000e4:listli5ei-1ei99999999999ee1:xXe");
  int64_t v;
  EXPECT_TRUE(CBEncode::GetIntUnclamped("port", root.get(), v, 0));
  EXPECT_EQ(v, 70000);
  EXPECT_FALSE(CBEncode::GetIntUnclamped("none", root.get(), v, 11));
  EXPECT_EQ(v, 11);

  CBEncode::ConstNodeList items;
  ASSERT_EQ(CBEncode::LookupAll(root.get(), "list", items, true), 3u);
  uint32_t u = 0;
  EXPECT_TRUE(CBEncode::GetUInt32("", items[0], u));
  EXPECT_EQ(u, 5u);
  EXPECT_TRUE(CBEncode::GetUInt32("", items[1], u));
  EXPECT_EQ(u, 0u);  // clamped at 0
  EXPECT_TRUE(CBEncode::GetUInt32("", items[2], u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_FALSE(CBEncode::GetUInt32("x", root.get(), u));
  EXPECT_EQ(u, 4294967295u);
}

TEST(BencodeGetters, Bool) {
  struct {
    const char* doc;
    bool found, out;
  } cases[] = {
      {"d1:b4:TRUEe", true, true}, {"d1:b5:Falsee", true, false}, {"d1:b2:noe", true, true},
      {"d1:a1:xe", false, true},   {"d1:b0:e", true, true},       {"d1:bXe", false, true},
  };
  for (const auto& c : cases) {
    auto root = P(c.doc);
    bool out = !c.out;
    EXPECT_EQ(CBEncode::GetBool("b", root.get(), out), c.found) << c.doc;
    EXPECT_EQ(out, c.out) << c.doc;
  }
}

TEST(BencodeGetters, StringStopsAtZeroAndErrorIsMissing) {
  auto root = P(std::string_view("d1:s5:ab\0cd4:nameXe", 19));
  std::string s = "unchanged";
  EXPECT_TRUE(CBEncode::GetString("s", root.get(), s));
  EXPECT_EQ(s, "ab");
  // "name" holds an Error node: the getter must not hand out its message.
  s = "unchanged";
  EXPECT_FALSE(CBEncode::GetString("name", root.get(), s));
  EXPECT_EQ(s, "unchanged");
}

TEST(BencodeGetters, BytesAndBuffer) {
  static const char kDoc[] =
      "d3:key4:ab\0c3:bit3:\x01\x02\x03"
      "5:emptyi0ee";
  auto root = P(std::string_view(kDoc, sizeof kDoc - 1));
  char area[6];
  std::memset(area, '#', sizeof area);
  size_t copied = 99;
  EXPECT_TRUE(CBEncode::GetBytes("key", root.get(), area, sizeof area, &copied));
  EXPECT_EQ(copied, 4u);
  EXPECT_EQ(std::string(area, 6), std::string("ab\0c##", 6));
  EXPECT_TRUE(CBEncode::GetBytes("key", root.get(), area, 2, &copied));
  EXPECT_EQ(copied, 2u);
  EXPECT_FALSE(CBEncode::GetBytes("none", root.get(), area, 6, &copied));
  EXPECT_EQ(copied, 0u);

  std::vector<uint8_t> buf = {9, 9};
  EXPECT_TRUE(CBEncode::GetBuffer("bit", root.get(), buf));
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(CBEncode::GetBuffer("none", root.get(), buf));
  EXPECT_EQ(buf.size(), 3u);
}

TEST(BencodeSetters, FindOrCreateAddsAListElementOnce) {
  CBEncode root("Root", EBKind::Root);
  CBEncode* list = CBEncode::FindOrCreate(&root, "Pieces", EBKind::KeyedList);
  CBEncode* first = CBEncode::FindOrCreate(list, "17", EBKind::Integer);
  EXPECT_EQ(CBEncode::FindOrCreate(list, "17", EBKind::Integer), first);
  CBEncode::FindOrCreate(list, "4", EBKind::Integer);
  EXPECT_EQ(Dump(root), "R{KL'Pieces'{I'17' I'4'}}");
  EXPECT_EQ(CBEncode::FindOrCreate(&root, "Pieces", EBKind::KeyedList), list);
}

TEST(BencodeSetters, ASetterReplacesTheValue) {
  CBEncode root("Root", EBKind::Root);
  CBEncode::SetString("Path", &root, "/old");
  CBEncode* e = CBEncode::SetString("Path", &root, "/new");
  ASSERT_EQ(e->children().size(), 1u);
  EXPECT_EQ(Dump(root), "R{E'Path'{S'/new'}}");
  CBEncode::SetInt("N", &root, -5);
  CBEncode::SetBool("B", &root, false);
  CBEncode::SetBytes("K", &root, "a\0b", 3);
  EXPECT_EQ(Dump(root), "R{E'Path'{S'/new'} E'N'{I'-5'} E'B'{S'false'} E'K'{S'a\\x00b'}}");
  // An empty name addresses nothing; it must not wipe the start node.
  EXPECT_EQ(CBEncode::SetInt("", &root, 1), nullptr);
  EXPECT_EQ(root.children().size(), 4u);
}

TEST(BencodeSetters, ASetterOnAKeyedNodeMakesItAPlainEntry) {
  auto root = P("d1:ali1ei2eee");
  CBEncode::SetInt("a", root.get(), 3);
  EXPECT_EQ(root->Encode(), "d1:ai3ee");
}

}  // namespace
