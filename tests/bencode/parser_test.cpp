// The parser: tree shapes (contexts, collapse), offsets, the root scan, limits on
// hostile input, and the same results through every kind of stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "bencode/bencode.h"
#include "bencode/tree_dump.h"
#include "support/process.h"

using zvtest::Dump;

namespace {

// A stream without an in-memory view that hands out at most `step` bytes per
// read, so that the parser's buffer refills land on every byte boundary.
class CTrickleStream final : public IByteStream {
 public:
  CTrickleStream(std::string bytes, size_t step) : m_bytes(std::move(bytes)), m_step(step) {}
  size_t Read(void* buf, size_t n) override {
    size_t k = std::min({n, m_step, m_bytes.size() - std::min(m_pos, m_bytes.size())});
    std::memcpy(buf, m_bytes.data() + m_pos, k);
    m_pos += k;
    return k;
  }
  uint64_t Tell() const override { return m_pos; }
  bool Seek(uint64_t pos) override {
    if (pos > m_bytes.size()) return false;
    m_pos = pos;
    return true;
  }
  bool Write(const void*, size_t) override { return false; }

 private:
  std::string m_bytes;
  size_t m_step;
  size_t m_pos = 0;
};

struct SShapeCase {
  const char* what;
  std::string input;
  std::string tree;
  uint64_t position;  // where the stream is left: the first byte of the accepted data
};

const std::string kBig(2000000, 'z');

const SShapeCase kShapes[] = {
    {"metainfo-like document", "d8:announce3:abc4:infod6:lengthi5eee",
     "R{E'announce'{S'abc'} KD'info'{E'length'{I'5'}}}", 0},
    {"junk in front of the document", "XYZXYZXYZXd1:ai1ee", "R{E'a'{I'1'}}", 10},
    {"a key at offset 0 starts a dictionary body", "4:spam3:egg", "R{E'spam'{S'egg'}}", 0},
    {"a root list with one string", "l5:helloe", "R{S'hello'}", 0},
    {"a list of two becomes a keyed list", "d1:ali1ei2eee", "R{KL'a'{I'1' I'2'}}", 0},
    {"a one-element list holding a list", "d1:alli1ei2eeee", "R{E'a'{KL'List'{I'1' I'2'}}}", 0},
    {"a list holding one dictionary", "d1:ald1:bi1eeee", "R{E'a'{KD'List'{E'b'{I'1'}}}}", 0},
    {"an entry holding a one-entry dictionary", "d1:ad1:bi1eee", "R{KD'a'{E'b'{I'1'}}}", 0},
    {"a list of one scalar", "d1:ali7eee", "R{KL'a'{I'7'}}", 0},
    {"an unknown prefix stays inside its entry", "d1:xXe", "R{E'x'{X'Unknown prefix 'X'.'}}", 0},
    {"the error does not stop the dictionary", "d1:xX1:bi2ee", "R{E'x'{X'Unknown prefix 'X'.'} E'b'{I'2'}}", 0},
    {"integer text is kept as written", "d1:ii-0042e1:ji1x2ee", "R{E'i'{I'-0042'} E'j'{I'1x2'}}", 0},
    {"empty input is an empty root", "", "R{}", 0},
    {"an 'e' is an empty root", "e", "R{}", 0},
    {"a scalar where an entry belongs ends the dictionary", "d1:ai1ei2e1:bi3ee", "R{E'a'{I'1'} I'2'}", 0},
    {"a truncated document keeps what it read", "d8:announce3:abc4:infod6:lengthi5",
     "R{E'announce'{S'abc'} KD'info'{E'length'{I'5'}}}", 0},
    {"a string cut short is stored empty", "d1:a10:abc", "R{E'a'{S''}}", 0},
    {"a key without a value", "d1:ae", "R{E'a'}", 0},
    {"a key without a value, then another member", "d1:ae1:bi1e", "R{E'a'}", 0},
    {"a length that overflows any integer is skipped", "d1:a99999999999999999999:xyz", "R{E'a'{S''}}", 0},
    {"a length with trailing junk before ':'", "d1:a3x:abc1:bi1ee", "R{E'a'{S'abc'} E'b'{I'1'}}", 0},
    {"a string above the cap is skipped, parsing goes on", "d1:a2000000:" + kBig + "1:bi1ee",
     "R{E'a'{S''} E'b'{I'1'}}", 0},
    {"zero bytes inside strings", std::string("d1:k3:\0a\0e", 10), "R{E'k'{S'\\x00a\\x00'}}", 0},
    // At offset 0 the 'X' fails; later offsets run in the Error context, where a
    // leading digit reads a string and fails, until the 'e' of "egg" succeeds.
    {"later offsets do not take a leading key", "X4:spam3:egg", "R{}", 9},
    {"junk alone: the end of the input succeeds", "XYZ", "R{}", 3},
};

void PrintTo(const SShapeCase& c, std::ostream* os) { *os << c.what; }

class ShapeTest : public ::testing::TestWithParam<SShapeCase> {};

TEST_P(ShapeTest, ParsesToTheExpectedTree) {
  const SShapeCase& c = GetParam();
  CByteViewStream view(c.input.data(), c.input.size());
  auto root = CBEncode::Parse(view);
  EXPECT_EQ(Dump(*root), c.tree);
  EXPECT_EQ(view.Tell(), c.position);
  EXPECT_EQ(root->level(), 0);
}

TEST_P(ShapeTest, AStreamWithoutAViewGivesTheSameTree) {
  const SShapeCase& c = GetParam();
  for (size_t step : {size_t{1}, size_t{3}, size_t{70000}}) {
    CTrickleStream s(c.input, step);
    auto root = CBEncode::Parse(s);
    EXPECT_EQ(Dump(*root), c.tree) << "step " << step;
    EXPECT_EQ(s.Tell(), c.position) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Bencode, ShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The info value's extent is what the info hash covers: it must be exactly the
// bytes of its encoding, absolute in the stream, junk prefix included.
TEST(BencodeOffsets, EntryExtentIsTheValueEncodingWithOrWithoutJunk) {
  const std::string info = "d6:lengthi5e4:name1:xe";
  for (const std::string& junk : {std::string(), std::string("XYZXYZXYZX"), std::string(511, '#')}) {
    const std::string doc = junk + "d8:announce3:abc4:info" + info + "5:otheri1ee";
    auto root = CBEncode::Parse(doc);
    ASSERT_EQ(root->kind(), EBKind::Root) << junk.size();
    const CBEncode* node = CBEncode::Lookup(root.get(), "info", false);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind(), EBKind::KeyedDictionary);
    ASSERT_GE(node->start(), 0);
    ASSERT_LE(node->end(), static_cast<int64_t>(doc.size()));
    EXPECT_EQ(doc.substr(node->start(), node->end() - node->start()), info);
    const CBEncode* ann = CBEncode::Lookup(root.get(), "announce", false);
    EXPECT_EQ(doc.substr(ann->start(), ann->end() - ann->start()), "3:abc");
    EXPECT_EQ(root->start(), static_cast<int64_t>(junk.size()));
    EXPECT_EQ(root->end(), static_cast<int64_t>(doc.size()));
  }
}

TEST(BencodeOffsets, NestedContainersCoverPrefixToClosingE) {
  const std::string doc = "d1:ald1:xi1ee3:fooe1:bi2ee";
  auto root = CBEncode::Parse(doc);
  const CBEncode* a = CBEncode::Lookup(root.get(), "a", false);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->kind(), EBKind::KeyedList);
  EXPECT_EQ(doc.substr(a->start(), a->end() - a->start()), "ld1:xi1ee3:fooe");
  // The dictionary element stays a plain Dictionary and records its own extent.
  const CBEncode* d = a->children()[0].get();
  ASSERT_EQ(d->kind(), EBKind::Dictionary);
  EXPECT_EQ(doc.substr(d->start(), d->end() - d->start()), "d1:xi1ee");
}

TEST(BencodeLimits, TooMuchNestingRefusesTheWholeDocument) {
  struct {
    std::string doc;
    bool refused;
  } cases[] = {
      // Inside an entry, where other errors stay contained.
      {"d1:a" + std::string(100, 'l') + std::string(100, 'e') + "1:bi1ee", true},
      {std::string(66, 'l') + std::string(66, 'e'), true},
      {std::string(1 << 20, 'l'), true},
      {std::string(1 << 20, 'd'), true},
      // 64 levels are fine: the root list 0, nested lists 1..63, the integer 64.
      {std::string(64, 'l') + "i1e" + std::string(64, 'e'), false},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto root = CBEncode::Parse(c.doc);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (c.refused) {
      EXPECT_EQ(root->kind(), EBKind::Error) << c.doc.size();
      EXPECT_EQ(root->text(), "Nesting too deep.");
      EXPECT_TRUE(root->children().empty());
    } else {
      EXPECT_EQ(root->kind(), EBKind::Root) << root->text();
    }
    // Generous: the bound is about work, the figure lives in the benchmark.
    EXPECT_LT(ms, 5000);
  }
  // Parsed on its own, an inner node keeps the error where it stopped.
  std::string deep(100, 'l');
  CByteViewStream s(deep.data(), deep.size());
  CBEncode inner(s, EBKind::String, 1);
  const CBEncode* n = &inner;
  while (!n->children().empty()) n = n->children().back().get();
  EXPECT_EQ(n->text(), "Nesting too deep.");
  EXPECT_EQ(n->level(), SBEncodeLimits::kMaxNesting + 1);
}

TEST(BencodeLimits, TheRootScanGivesUpOnHostileInputWithinItsBudget) {
  // Each of the first 20 offsets starts a list that reads a 1 MB string and fails
  // at the 'X' after it. The string's first byte is an 'e', so an unbounded scan
  // would end up accepting offset 28 (an empty document) after 20+ full parses;
  // the bounded scan stops long before.
  const std::string doc = std::string(20, 'l') + "1000000:e" + std::string(999999, 'q') + "X";
  auto root = CBEncode::Parse(doc, SBEncodeLimits::LocalFile());
  EXPECT_EQ(root->kind(), EBKind::Error);
  EXPECT_EQ(root->text(), "Bad BEncode format.");
  // The same shape, small enough to stay within the budget, is searched to the end.
  const std::string small = std::string(20, 'l') + "1000:e" + std::string(999, 'q') + "X";
  CByteViewStream s(small.data(), small.size());
  auto found = CBEncode::Parse(s, SBEncodeLimits::LocalFile());
  EXPECT_EQ(found->kind(), EBKind::Root);
  EXPECT_EQ(s.Tell(), 25u);
}

TEST(BencodeLimits, TheStringCapIsAParseParameter) {
  std::string doc = "d1:a2000000:" + kBig + "e";
  auto net = CBEncode::Parse(doc, SBEncodeLimits::Network());
  auto local = CBEncode::Parse(doc, SBEncodeLimits::LocalFile());
  std::string a;
  ASSERT_TRUE(CBEncode::GetString("a", net.get(), a));
  EXPECT_TRUE(a.empty());
  ASSERT_TRUE(CBEncode::GetString("a", local.get(), a));
  EXPECT_EQ(a, kBig);
}

TEST(BencodeLimits, AHugeDeclaredLengthInASmallInputAllocatesNothingLarge) {
  // 60 MB declared, under the local cap, in a 20-byte input.
  auto root = CBEncode::Parse("d1:a60000000:abce", SBEncodeLimits::LocalFile());
  const CBEncode* v = CBEncode::Lookup(root.get(), "a", true);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length(), 0u);
  EXPECT_LT(v->text().capacity(), 1024u);
}

TEST(BencodeStreams, AFileStreamParsesLikeMemoryAndIsLeftAtTheDocument) {
  zvtest::TempDir dir;
  const std::string doc = "JUNKd8:announce3:abc4:infod6:lengthi5eee";
  ASSERT_TRUE(zvtest::WriteFile(dir / "t.torrent", doc));
  CFileStream f;
  ASSERT_TRUE(f.Open(dir / "t.torrent", CFileStream::EMode::Read));
  auto root = CBEncode::Parse(f);
  EXPECT_EQ(Dump(*root), "R{E'announce'{S'abc'} KD'info'{E'length'{I'5'}}}");
  EXPECT_EQ(f.Tell(), 4u);
  char first;
  ASSERT_EQ(f.Read(&first, 1), 1u);
  EXPECT_EQ(first, 'd');
  const CBEncode* info = CBEncode::Lookup(root.get(), "info", false);
  EXPECT_EQ(doc.substr(info->start(), info->end() - info->start()), "d6:lengthi5ee");
}

TEST(BencodeStreams, ParsingStartsAtTheStreamPosition) {
  CMemoryStream s(std::string_view("i1ed1:ai1ee"));
  ASSERT_TRUE(s.Seek(3));
  auto root = CBEncode::Parse(s);
  EXPECT_EQ(Dump(*root), "R{E'a'{I'1'}}");
  EXPECT_EQ(s.Tell(), 3u);
  EXPECT_EQ(root->start(), 3);
}

TEST(BencodeStreams, AnInnerNodeLeavesTheStreamAfterItself) {
  CByteViewStream s("li1ei2ee5:after", 15);
  CBEncode list(s, EBKind::String, 1);
  EXPECT_EQ(Dump(list), "L'List'{I'1' I'2'}");
  EXPECT_EQ(s.Tell(), 8u);
  EXPECT_EQ(list.level(), 1);
  EXPECT_EQ(list.children()[0]->level(), 2);
}

}  // namespace

namespace {

TEST(BencodeLimits, MoreValuesThanTheLimitRefuseTheDocument) {
  std::string doc = "d1:al";
  for (int i = 0; i < 100; ++i) doc += "i1e";
  doc += "ee";
  SBEncodeLimits small;
  small.max_nodes = 50;
  SBEncodeParseInfo info;
  auto refused = CBEncode::Parse(doc, small, &info);
  EXPECT_EQ(refused->kind(), EBKind::Error);
  EXPECT_EQ(refused->text(), "Too many values.");
  EXPECT_TRUE(refused->children().empty());
  auto fine = CBEncode::Parse(doc, SBEncodeLimits::Network(), &info);
  ASSERT_EQ(fine->kind(), EBKind::Root);
  EXPECT_EQ(info.errors, 0u);
  EXPECT_GE(info.nodes, 102u);
  CBEncode::Parse("d1:xXe", SBEncodeLimits::Network(), &info);
  EXPECT_EQ(info.errors, 1u);
}

// Parsed nodes come from one block of memory per document; whatever is done with
// them afterwards (moved into another tree, mixed with hand-made nodes, freed
// in any order) must stay sound. ASan checks the frees.
TEST(BencodeMemory, ParsedNodesOutliveTheirDocumentAndMixWithBuiltOnes) {
  std::unique_ptr<CBEncode> kept;
  {
    auto root = CBEncode::Parse("d1:ad1:bi1e1:cl1:x1:yeee1:zi9ee");
    CBEncode* a = CBEncode::Lookup(root.get(), "a", false);
    ASSERT_NE(a, nullptr);
    CBEncode::SetString("new", a, "built by hand");  // a heap node inside a parsed tree
    kept = std::move(root->children()[0]);           // a parsed subtree leaves its document
    root->children().erase(root->children().begin());
    root->Append(std::make_unique<CBEncode>(int64_t{5}));
  }  // the document is gone; its arena must live on for `kept`
  EXPECT_EQ(Dump(*kept), "KD'a'{E'b'{I'1'} KL'c'{S'x' S'y'} E'new'{S'built by hand'}}");
  CBEncode built("Root", EBKind::Root);
  built.Append(std::move(kept));
  EXPECT_EQ(built.Encode(), "d1:ad1:bi1e1:cl1:x1:ye3:new13:built by handee");
}

}  // namespace
