// The file list checks: where files land in the byte range, and which names and
// lists are refused before anything touches the disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/file_layout.h"

namespace {

// Builds a multi-file spec whose piece_count agrees with its lengths, so BuildLayout has no reason
// to refuse it over the count and each test varies only what it is about. piece_length is a
// divisor here and must be positive.
SStorageSpec Multi(std::string name, std::vector<SFileSpec> files, int64_t piece_length = 64) {
  SStorageSpec spec;
  spec.name = std::move(name);
  spec.multi_file = true;
  spec.files = std::move(files);
  spec.piece_length = piece_length;
  int64_t total = 0;
  // Negative lengths count as zero, so a bad list still gets a plausible count: lengths 5 and -3
  // total 5, which is one piece.
  for (const auto& f : spec.files) total += f.length > 0 ? f.length : 0;
  // Rounds up so that a partly filled last piece counts: 150 bytes give (150 + 63) / 64 = 3. An
  // empty list gives 63 / 64 = 0.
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
  // Same start as the empty file before it, because zero bytes do not advance the offset.
  EXPECT_EQ(layout.files[2].start, 100);
  // 64-byte pieces: [0,100) is pieces 0-1, [100,150) pieces 1-2.
  EXPECT_EQ(layout.files[0].first_piece, 0u);
  EXPECT_EQ(layout.files[0].last_piece, 1u);
  // Piece 1 holds bytes 64 to 127, so it is shared: the first file ends in it at byte 99 and this
  // one begins in it at byte 100.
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
  // The empty file starts at byte 128, and 128 / 64 = 2 would be one past the last piece.
  // first_piece has to stay a valid index even when the span is zero.
  EXPECT_LT(layout.files[1].first_piece, layout.piece_count);
}

TEST(FileLayout, SingleFileTakesTheTorrentName) {
  // multi_file is left unset and the only file has no path elements, so its name can come only
  // from the spec.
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

// The explicit length keeps all three bytes; building from the bare literal would stop at the NUL
// and give just "a".
std::string WithNul() { return std::string("a\0b", 3); }

TEST(FileLayout, MakesHostileNamesSafe) {
  const struct {
    const char* what;
    SStorageSpec spec;
    std::string name;
    // Expected relative paths, in the order of the input files. A renamed file keeps its position,
    // and where a file and a folder want the same name the file gets the suffix, whichever is
    // listed first.
    std::vector<std::string> paths;
  } cases[] = {
      {"parent element", Multi("t", {{{"..", "x"}, 1}}), "t", {"x"}},
      {"parent as the file name", Multi("t", {{{"a", ".."}, 1}}), "t", {"a"}},
      {"dot element", Multi("t", {{{".", "x"}, 1}}), "t", {"x"}},
      {"absolute element", Multi("t", {{{"/etc", "passwd"}, 1}}), "t", {"etc/passwd"}},
      {"slash inside", Multi("t", {{{"a/../..", "x"}, 1}}), "t", {"a_.._../x"}},
      {"backslash inside", Multi("t", {{{"a\\b"}, 1}}), "t", {"a_b"}},
      {"NUL inside", Multi("t", {{{WithNul()}, 1}}), "t", {"a_b"}},
      {"newline inside", Multi("t", {{{"a\nb"}, 1}}), "t", {"a_b"}},
      {"escape inside", Multi("t", {{{"a\x1b[2Jb"}, 1}}), "t", {"a_[2Jb"}},
      {"DEL inside", Multi("t", {{{"a\x7f"}, 1}}), "t", {"a_"}},
      {"overlong element", Multi("t", {{{std::string(256, 'a')}, 1}}), "t", {std::string(255, 'a')}},
      {"overlong keeps its extension",
       Multi("t", {{{std::string(300, 'a') + ".flac"}, 1}}),
       "t",
       {std::string(250, 'a') + ".flac"}},
      {"empty element", Multi("t", {{{"a", ""}, 1}}), "t", {"a"}},
      {"no elements", Multi("t", {{{}, 1}}), "t", {"file_1"}},
      {"only dropped elements", Multi("t", {{{"a"}, 1}, {{"..", "."}, 1}}), "t", {"a", "file_2"}},
      {"torrent name ..", Multi("..", {{{"x"}, 1}}), "torrent", {"x"}},
      {"torrent name absolute", Multi("/home/u", {{{"x"}, 1}}), "home_u", {"x"}},
      {"torrent name with NUL", Multi(WithNul(), {{{"x"}, 1}}), "a_b", {"x"}},
      {"torrent name empty", Multi("", {{{"x"}, 1}}), "torrent", {"x"}},
      {"duplicate path", Multi("t", {{{"d", "x"}, 1}, {{"d", "x"}, 2}}), "t", {"d/x", "d/x.1"}},
      {"duplicate of a renamed one", Multi("t", {{{"x"}, 1}, {{"x"}, 1}, {{"x.1"}, 1}}), "t", {"x", "x.1", "x.1.1"}},
      {"file is also a folder", Multi("t", {{{"a"}, 1}, {{"a", "b"}, 2}}), "t", {"a.1", "a/b"}},
      {"folder is also a file", Multi("t", {{{"a", "b"}, 1}, {{"a"}, 2}}), "t", {"a/b", "a.1"}},
  };
  for (const auto& c : cases) {
    SLayout layout;
    std::string error;
    ASSERT_TRUE(BuildLayout(c.spec, &layout, &error)) << c.what << ": " << error;
    EXPECT_EQ(layout.name, c.name) << c.what;
    // Stops the test on a mismatch, since the loop below indexes layout.files by the expected
    // count.
    ASSERT_EQ(layout.files.size(), c.paths.size()) << c.what;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(layout.files[i].RelativePath(), c.paths[i]) << c.what;
      // The joined path cannot show whether a slash separates two elements or sits inside one, so
      // each element is checked by itself.
      for (const auto& e : layout.files[i].folders) EXPECT_TRUE(IsSafePathElement(e)) << c.what;
      EXPECT_TRUE(IsSafePathElement(layout.files[i].name)) << c.what;
    }
  }
  // 130 two-byte characters ('é'): a cut at 255 bytes would split the 128th.
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "\xc3\xa9";
  // 254 bytes are 127 whole characters; the cut backs up one byte instead of leaving half of the
  // next.
  EXPECT_EQ(SafePathElement(accented), accented.substr(0, 254));
  // Bytes that are not text are cut where they fall, and a cut never leaves a
  // name that would climb.
  const struct {
    // These bytes are UTF-8 continuation bytes with no lead byte. Backing up to the start of a
    // character would run through all of them and leave "", "." or "..", so the expected results
    // keep the full 255 bytes.
    std::string raw, stored;
  } cuts[] = {
      {std::string(300, '\x80'), std::string(255, '\x80')},
      {"." + std::string(299, '\x80'), "." + std::string(254, '\x80')},
      {".." + std::string(298, '\xa9'), ".." + std::string(253, '\xa9')},
  };
  for (const auto& c : cuts) {
    const std::string stored = SafePathElement(c.raw);
    // The raw bytes are not valid text, so a failure message shows an escaped prefix.
    EXPECT_EQ(stored, c.stored) << PrintableName(c.raw.substr(0, 8));
    EXPECT_TRUE(IsSafePathElement(stored));
  }
}

TEST(FileLayout, RefusesListsWithNoSafeLayout) {
  const struct {
    const char* what;
    SStorageSpec spec;
    // Ties each refusal to its own cause; a bare false would also pass if the list were refused
    // for another reason. In the last case neither file exceeds kMaxTotalSize alone, but the sum
    // does by one byte.
    const char* message_part;
  } cases[] = {
      {"no files", Multi("t", {}), "Multiple-files structure with no files!"},
      {"negative length", Multi("t", {{{"a"}, 5}, {{"b"}, -3}}), "Invalid length -3"},
      {"too large", Multi("t", {{{"a"}, kMaxTotalSize}, {{"b"}, 1}}), "too large"},
  };
  for (const auto& c : cases) {
    SLayout layout;
    std::string error;
    EXPECT_FALSE(BuildLayout(c.spec, &layout, &error)) << c.what;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.what << ": " << error;
  }
}

TEST(FileLayout, RefusesAPieceCountThatDoesNotMatchTheSize) {
  SStorageSpec spec = Multi("t", {{{"a"}, 100}});
  // Overwrites the matching count that Multi worked out.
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
  } cases[] = {{"a", true},  {"...", true}, {"a b", true},  {"ü", true},   {".hidden", true}, {"", false},
               {".", false}, {"..", false}, {"a/b", false}, {"\\", false}, {"\t", false},     {"\x7f", false}};
  // Only the exact names "." and ".." are refused for their dots, so "..." and ".hidden" pass, as
  // do spaces and non-ASCII letters.
  for (const auto& c : cases) EXPECT_EQ(IsSafePathElement(c.text), c.safe) << c.text;
  // The newline and the quote each become \x and two uppercase hex digits. The final c is the
  // input's own letter, not part of the escape.
  EXPECT_EQ(PrintableName("a\nb\"c"), "a\\x0Ab\\x22c");
}

}  // namespace
