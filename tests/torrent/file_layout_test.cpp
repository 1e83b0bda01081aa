// The file list checks: where files land in the byte range, and which names and
// lists are refused before anything touches the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/file_layout.h"

namespace {

SStorageSpec Multi(std::string name, std::vector<SFileSpec> files, int64_t piece_length = 64) {
  SStorageSpec spec;
  spec.name = std::move(name);
  spec.multi_file = true;
  spec.files = std::move(files);
  spec.piece_length = piece_length;
  int64_t total = 0;
  for (const auto& f : spec.files) total += f.length > 0 ? f.length : 0;
  spec.piece_count = static_cast<uint32_t>((total + piece_length - 1) / piece_length);
  return spec;
}

TEST(FileLayout, PlacesFilesOfHundredZeroAndFiftyBytes) {
  SLayout layout;
  std::string error;
  ASSERT_TRUE(BuildLayout(Multi("t", {{{"a"}, 100}, {{"z"}, 0}, {{"b"}, 50}}), &layout, &error)) << error;
  ASSERT_EQ(layout.files.size(), 3u);  // the empty file is kept, not replaced
  EXPECT_EQ(layout.total_size, 150);
  EXPECT_EQ(layout.files[0].start, 0);
  EXPECT_EQ(layout.files[1].start, 100);
  EXPECT_EQ(layout.files[1].piece_span, 0u);  // covers no piece
  EXPECT_EQ(layout.files[2].start, 100);
  // 64-byte pieces: [0,100) is pieces 0-1, [100,150) pieces 1-2.
  EXPECT_EQ(layout.files[0].first_piece, 0u);
  EXPECT_EQ(layout.files[0].last_piece, 1u);
  EXPECT_EQ(layout.files[2].first_piece, 1u);
  EXPECT_EQ(layout.files[2].last_piece, 2u);
  EXPECT_EQ(layout.piece_count, 3u);
}

TEST(FileLayout, TrailingEmptyFileOnAPieceBoundaryCoversNoPiece) {
  SLayout layout;
  std::string error;
  ASSERT_TRUE(BuildLayout(Multi("t", {{{"a"}, 128}, {{"z"}, 0}}), &layout, &error)) << error;
  EXPECT_EQ(layout.piece_count, 2u);
  EXPECT_EQ(layout.files[1].piece_span, 0u);
  EXPECT_LT(layout.files[1].first_piece, layout.piece_count);
}

TEST(FileLayout, SingleFileTakesTheTorrentName) {
  SStorageSpec spec;
  spec.name = "movie.mkv";
  spec.files = {{{}, 1000}};
  spec.piece_length = 256;
  spec.piece_count = 4;
  SLayout layout;
  std::string error;
  ASSERT_TRUE(BuildLayout(spec, &layout, &error)) << error;
  ASSERT_EQ(layout.files.size(), 1u);
  EXPECT_EQ(layout.files[0].name, "movie.mkv");
  EXPECT_TRUE(layout.files[0].folders.empty());
}

struct SHostileCase {
  const char* what;
  SStorageSpec spec;
  const char* message_part;  // the refusal names this
};

std::string WithNul() { return std::string("a\0b", 3); }

TEST(FileLayout, RefusesHostileNamesAndLists) {
  const SHostileCase cases[] = {
      {"parent element", Multi("t", {{{"..", "x"}, 1}}), "Unsafe file path element"},
      {"parent as the file name", Multi("t", {{{"a", ".."}, 1}}), "Unsafe file path element"},
      {"dot element", Multi("t", {{{".", "x"}, 1}}), "Unsafe file path element"},
      {"absolute element", Multi("t", {{{"/etc", "passwd"}, 1}}), "Unsafe file path element"},
      {"slash inside", Multi("t", {{{"a/../..", "x"}, 1}}), "Unsafe file path element"},
      {"backslash inside", Multi("t", {{{"a\\b"}, 1}}), "Unsafe file path element"},
      {"NUL inside", Multi("t", {{{WithNul()}, 1}}), "Unsafe file path element"},
      {"newline inside", Multi("t", {{{"a\nb"}, 1}}), "Unsafe file path element"},
      {"escape inside", Multi("t", {{{"a\x1b[2Jb"}, 1}}), "Unsafe file path element"},
      {"DEL inside", Multi("t", {{{"a\x7f"}, 1}}), "Unsafe file path element"},
      {"overlong element", Multi("t", {{{std::string(256, 'a')}, 1}}), "Unsafe file path element"},
      {"empty element", Multi("t", {{{"a", ""}, 1}}), "Empty file path element"},
      {"no elements", Multi("t", {{{}, 1}}), "Nameless file"},
      {"no files", Multi("t", {}), "Multiple-files structure with no files!"},
      {"torrent name ..", Multi("..", {{{"x"}, 1}}), "Unsafe torrent name"},
      {"torrent name absolute", Multi("/home/u", {{{"x"}, 1}}), "Unsafe torrent name"},
      {"torrent name with NUL", Multi(WithNul(), {{{"x"}, 1}}), "Unsafe torrent name"},
      {"torrent name empty", Multi("", {{{"x"}, 1}}), "No default name"},
      {"duplicate path", Multi("t", {{{"d", "x"}, 1}, {{"d", "x"}, 2}}), "Duplicate file path d/x"},
      {"file is also a folder", Multi("t", {{{"a"}, 1}, {{"a", "b"}, 2}}), "is also a folder"},
      {"folder is also a file", Multi("t", {{{"a", "b"}, 1}, {{"a"}, 2}}), "is also a folder"},
      {"negative length", Multi("t", {{{"a"}, 5}, {{"b"}, -3}}), "Invalid length -3"},
      {"too large", Multi("t", {{{"a"}, kMaxTotalSize}, {{"b"}, 1}}), "too large"},
  };
  for (const auto& c : cases) {
    SLayout layout;
    std::string error;
    EXPECT_FALSE(BuildLayout(c.spec, &layout, &error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
    // The refusal is printable: no raw control byte reaches a log line.
    for (unsigned char ch : error) EXPECT_GE(ch, 0x20) << c.what;
  }
}

TEST(FileLayout, RefusesAPieceCountThatDoesNotMatchTheSize) {
  SStorageSpec spec = Multi("t", {{{"a"}, 100}});
  spec.piece_count = 1;  // 100 bytes in 64-byte pieces need 2
  SLayout layout;
  std::string error;
  EXPECT_FALSE(BuildLayout(spec, &layout, &error));
  EXPECT_NE(error.find("has 1 pieces"), std::string::npos) << error;
}

TEST(FileLayout, SafeElementRule) {
  const struct {
    const char* text;
    bool safe;
  } cases[] = {{"a", true},    {"...", true},  {"a b", true},   {"ü", true},  {".hidden", true},
               {"", false},    {".", false},   {"..", false},   {"a/b", false}, {"\\", false},
               {"\t", false},  {"\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSafePathElement(c.text), c.safe) << c.text;
  EXPECT_EQ(PrintableName("a\nb\"c"), "a\\x0Ab\\x22c");
}

}  // namespace
