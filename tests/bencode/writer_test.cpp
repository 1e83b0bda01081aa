// The writer: the encoding of built trees, round trips of configuration-shaped
// documents through the parser and getters, and failures that must be reported.
#include <gtest/gtest.h>

#include "bencode/bencode.h"
#include "bencode/tree_dump.h"
#include "support/process.h"

using zvtest::Dump;

namespace {

// Accepts the first `budget` bytes, then fails every write.
class CFailingStream final : public IByteStream {
 public:
  explicit CFailingStream(size_t budget) : m_budget(budget) {}
  size_t Read(void*, size_t) override { return 0; }
  uint64_t Tell() const override { return m_written; }
  bool Seek(uint64_t) override { return false; }
  bool Write(const void*, size_t n) override {
    // A write that would cross the budget is refused whole and leaves m_written as it was. With a
    // budget of 5 and 3 bytes written, 3 more bytes fail and Tell() still returns 3.
    if (m_written + n > m_budget) return false;
    m_written += n;
    return true;
  }

 private:
  size_t m_budget;
  size_t m_written = 0;
};

TEST(BencodeWriter, BuiltTreesEncodeAsDocuments) {
  CBEncode root("Root", EBKind::Root);
  CBEncode::SetInt("a", &root, 7);
  EXPECT_EQ(root.Encode(), "d1:ai7ee");

  // The length is passed explicitly because the value starts with a zero byte, which would end a C
  // string at once.
  CBEncode::SetBytes("k", &root, "\0\1", 2);
  CBEncode* list = CBEncode::FindOrCreate(&root, "L", EBKind::KeyedList);
  list->Append(std::make_unique<CBEncode>(int64_t{-3}));
  list->Append(std::make_unique<CBEncode>("x", EBKind::String));
  CBEncode* dict = CBEncode::FindOrCreate(&root, "D", EBKind::KeyedDictionary);
  CBEncode::SetString("s", dict, "v");
  // The literal is split after \1 on purpose: joined, the following digit 1 would be read as part
  // of the octal escape \11. The size comes from sizeof less the terminator, since the zero byte
  // rules out strlen.
  static const char kWant[] =
      "d1:ai7e1:k2:\0\1"
      "1:Lli-3e1:xe1:Dd1:s1:vee";
  EXPECT_EQ(root.Encode(), std::string(kWant, sizeof kWant - 1));
}

TEST(BencodeWriter, MarkersAndErrorsWriteNothingOfTheirOwn) {
  auto root = CBEncode::Parse("d1:xX1:bi2ee");
  // The key "1:x" is still written although its Error value adds no bytes, so the next key follows
  // it directly.
  EXPECT_EQ(root->Encode(), "d1:x1:bi2ee");
}

// Configuration-shaped trees: a list of torrent dictionaries and a list of piece
// indexes, each with one and with several elements, because the collapse rule
// shapes one-element lists differently.
TEST(BencodeWriter, ConfigShapedTreesRoundTripThroughTheGetters) {
  for (int torrents : {1, 2}) {
    for (int pieces : {1, 3}) {
      CBEncode root("Root", EBKind::Root);
      CBEncode::SetInt("Port Range Min", &root, 12100);
      CBEncode* list = CBEncode::FindOrCreate(&root, "Torrents", EBKind::KeyedList);
      for (int t = 0; t < torrents; ++t) {
        CBEncode* d = list->Append(std::make_unique<CBEncode>("Structure", EBKind::Dictionary));
        CBEncode::SetString("Name", d, "t" + std::to_string(t));
        CBEncode::SetBytes("PeerID", d, "-ZVDemo-\0abcdefghijk", 20);
        CBEncode* p = CBEncode::FindOrCreate(d, "Pieces", EBKind::KeyedList);
        for (int i = 0; i < pieces; ++i) {
          // The index is stored as the node's text. FindOrCreate returns an existing element with
          // the same text, so the indexes must differ within a list; 10 * t + i gives 0, 1, 2 for
          // the first torrent and 10, 11, 12 for the second, which also shows up any mix-up
          // between them.
          CBEncode::FindOrCreate(p, std::to_string(10 * t + i), EBKind::Integer);
        }
      }
      const std::string bytes = root.Encode();
      auto back = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());
      ASSERT_EQ(back->kind(), EBKind::Root) << bytes;

      int64_t port = 0;
      EXPECT_TRUE(CBEncode::GetInt("Port Range Min", back.get(), port, 1, 65535, 1));
      EXPECT_EQ(port, 12100);
      CBEncode::ConstNodeList dicts;
      // With one torrent the parsed list has collapsed and the result is a keyed dictionary; with
      // two it is the list's plain dictionaries. The getters below take either as their start
      // node.
      ASSERT_EQ(CBEncode::LookupAll(back.get(), "Torrents", dicts, true), static_cast<size_t>(torrents == 1 ? 1 : 2))
          << Dump(*back);
      for (int t = 0; t < torrents; ++t) {
        std::string name;
        EXPECT_TRUE(CBEncode::GetString("Name", dicts[t], name)) << Dump(*back);
        EXPECT_EQ(name, "t" + std::to_string(t));
        char id[20];
        size_t n = 0;
        EXPECT_TRUE(CBEncode::GetBytes("PeerID", dicts[t], id, 20, &n));
        EXPECT_EQ(std::string(id, n), std::string("-ZVDemo-\0abcdefghijk", 20));
        CBEncode::ConstNodeList idx;
        ASSERT_EQ(CBEncode::LookupAll(dicts[t], "Pieces", idx, true), static_cast<size_t>(pieces)) << Dump(*back);
        for (int i = 0; i < pieces; ++i) {
          uint32_t v = 0;
          // An empty name makes the getter read the start node itself, here the list element.
          EXPECT_TRUE(CBEncode::GetUInt32("", idx[i], v));
          EXPECT_EQ(v, static_cast<uint32_t>(10 * t + i));
        }
      }
    }
  }
}

TEST(BencodeWriter, AFailedWriteIsReportedWhereverItHappens) {
  CBEncode root("Root", EBKind::Root);
  CBEncode::SetString("name", &root, "value");
  CBEncode::SetInt("n", &root, 12345);
  const std::string full = root.Encode();
  // Every budget short of the full encoding is tried, so the failure falls on each byte in turn,
  // the closing 'e' included. The exact size must then succeed.
  for (size_t budget = 0; budget < full.size(); ++budget) {
    CFailingStream s(budget);
    EXPECT_FALSE(root.Write(s)) << budget;
  }
  CFailingStream ok(full.size());
  EXPECT_TRUE(root.Write(ok));
}

TEST(BencodeWriter, AFullDiskIsReportedByTheFileStream) {
  CFileStream f;
  // On Linux this device opens normally but fails writes with ENOSPC.
  ASSERT_TRUE(f.Open("/dev/full", CFileStream::EMode::Write));
  CBEncode root("Root", EBKind::Root);
  CBEncode::SetString("k", &root, "v");
  // Buffered: the write itself may succeed, the flush and close must not.
  bool wrote = root.Write(f);
  bool flushed = f.Flush();
  EXPECT_FALSE(wrote && flushed);
  // Close must report the failure even though Flush has already run.
  EXPECT_FALSE(f.Close());
  EXPECT_NE(f.error(), 0);
}

TEST(BencodeStreams, FileStreamWritesReadsAndSeeks) {
  zvtest::TempDir dir;
  const std::string path = dir / "f.bin";
  CFileStream f;
  ASSERT_TRUE(f.Open(path, CFileStream::EMode::ReadWrite));
  std::string big(200000, 'a');
  ASSERT_TRUE(f.Write(big.data(), big.size()));
  ASSERT_TRUE(f.Seek(10));
  ASSERT_TRUE(f.Write("XYZ", 3));
  EXPECT_EQ(f.Tell(), 13u);
  char b[5];
  ASSERT_TRUE(f.Seek(8));
  ASSERT_EQ(f.Read(b, 5), 5u);  // reads see the pending write
  EXPECT_EQ(std::string(b, 5), "aaXYZ");
  // Only two bytes remain from here, so the five-byte request comes back short.
  ASSERT_TRUE(f.Seek(big.size() - 2));
  EXPECT_EQ(f.Read(b, 5), 2u);
  EXPECT_TRUE(f.Sync());
  EXPECT_TRUE(f.Close());
  std::string back = zvtest::ReadFile(path);
  // An unchanged size shows that the three bytes written at offset 10 replaced old ones, neither
  // truncating the file nor being appended.
  ASSERT_EQ(back.size(), big.size());
  EXPECT_EQ(back.substr(8, 5), "aaXYZ");

  CFileStream missing;
  EXPECT_FALSE(missing.Open(dir / "nope", CFileStream::EMode::Read));
  EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
