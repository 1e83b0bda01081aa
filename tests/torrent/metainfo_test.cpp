// Opening a torrent: the failure messages for bad metainfo (hand-made fixtures),
// the info hash and piece table of good metainfo, identity, resume data and the
// opening steps around the core, storage, tracker and verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cryptopp/sha.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/log.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "support/process.h"
#include "torrent/file_ctrl.h"
#include "torrent/file_layout.h"
#include "torrent/identity.h"
#include "torrent/metainfo.h"
#include "torrent/torrent.h"

namespace {

// ---- Small bencode builders for metainfo made in the tests ----------------------
std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
// Keys are encoded here, but values must already be bencoded, so builders nest: D({{"length",
// I(5)}}) gives d6:lengthi5ee. Pairs are written in the order given, without sorting, so the
// caller decides the key order.
std::string D(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out = "d";
  for (const auto& [k, v] : kv) out += S(k) + v;
  return out + "e";
}
// Items are joined as they are, so each must already be bencoded.
std::string L(std::initializer_list<std::string> items) {
  std::string out = "l";
  for (const auto& v : items) out += v;
  return out + "e";
}
// Makes n fake 20-byte hashes from a fixed pattern, where byte i is (i * 7 + 3) mod 256.
// Neighbouring entries differ, so reading the wrong slot of a short table is noticed; the pattern
// repeats every 256 bytes.
std::string Pieces(size_t n) {
  std::string p;
  for (size_t i = 0; i < n * 20; ++i) p += static_cast<char>(i * 7 + 3);
  return p;
}
std::string Sha1Hex(std::string_view bytes) {
  uint8_t d[20];
  CryptoPP::SHA1().CalculateDigest(d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return HexString(d);
}
// The span only points into s, so the string must outlive its use. A temporary passed straight
// into a parse call lives until that full expression ends.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Already bencoded, so it goes into D as a value without another S.
const std::string kAnnounce = S("http://127.0.0.1:6969/announce");

// Captures every logged line with its full category word.
class CCaptureLog final : public CLoggable {
 public:
  // Installs itself as the current logger for its lifetime. The destructor sets no logger at all
  // instead of restoring an earlier one, so when two captures overlap the newer gets the lines,
  // and after it ends the older gets none.
  CCaptureLog() { SetCurrentLogger(this); }
  ~CCaptureLog() override { SetCurrentLogger(nullptr); }
  // Formatting happens before the lock is taken, so only the append is serialised. The category is
  // kept as its plain word, to compare with the numbers in the tables.
  std::string VLog(SLogCategory category, const char* fmt, va_list args) override {
    std::string text = FormatLogMessage(fmt, args);
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back({category.word, text});
    return text;
  }
  // Returns a copy made under the lock, so a test can walk the lines while other threads still
  // log.
  std::vector<SMetaFailure::SLine> lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  bool Contains(std::string_view part) {
    for (const auto& l : lines()) {
      if (l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<SMetaFailure::SLine> m_lines;
};

// Replaces only the first %s and leaves text without one unchanged. The path is inserted as plain
// text, so a percent sign in it has no effect.
std::string Fill(std::string text, const std::string& path) {
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// ---- Bad metainfo: every fixture with the lines it must log ---------------------
struct SBadCase {
  // Base name of the fixture, without folder or extension. It also becomes the test's name, so it
  // must be unique in the table and hold only letters, digits and underscores.
  const char* file;
  uint32_t category;
  const char* message;  // "%s" is the fixture's path
  uint32_t detail_category = 0;
  const char* detail = nullptr;  // a file-setup line logged before the message
};

// Shared by the cases where the file list itself is unusable; each of them also expects a detail
// line that names the exact cause.
constexpr const char kSetupFailed[] = "Torrent init failed - Virtual file setup failed for \"%s\".";

// The piece-count cases rest on one sum: 40000 bytes in 16384-byte pieces are two full pieces and
// 7232 bytes more, so 3 hashes are expected and both 2 and 4 are refused. Zero bytes expect 0
// hashes, so even a single one is too many.
const SBadCase kBad[] = {
    {"junk_prefix_600", 0x40, "Torrent init failed - Error parsing \"%s\"."},
    {"not_bencode", 0x40, "Torrent init failed - Error parsing \"%s\"."},
    {"deep_nesting_document", 0x40, "Torrent init failed - Error parsing \"%s\"."},
    {"deep_nesting_in_info", 0x40, "Torrent init failed - Error parsing \"%s\"."},
    {"error_in_info", 0x40, "Torrent init failed - Error parsing \"%s\"."},
    {"truncated_before_info", 0x40, "Torrent init failed - No info key found in \"%s\"."},
    {"no_info", 0x40, "Torrent init failed - No info key found in \"%s\"."},
    {"missing_announce", 0x40, "Torrent init failed - Missing keys in \"%s\"."},
    {"empty_announce", 0x40, "Torrent init failed - Missing keys in \"%s\"."},
    {"missing_piece_length", 0x40, "Torrent init failed - Missing keys in \"%s\"."},
    {"missing_pieces", 0x40, "Torrent init failed - Missing keys in \"%s\"."},
    {"huge_declared_name", 0x40, "Torrent init failed - Missing keys in \"%s\"."},
    {"piece_length_empty", 0xC0, "Torrent init failed - Empty piece length field in \"%s\"."},
    {"piece_length_zero", 0xC0, "Torrent init failed - NULL piece length in \"%s\"."},
    {"piece_length_abc", 0xC0, "Torrent init failed - NULL piece length in \"%s\"."},
    {"piece_length_junk", 0xC0, "Torrent init failed - Invalid piece length field in \"%s\"."},
    {"piece_length_small", 0xC0,
     "Torrent init failed - Piece length 1024 out of range (16384 to 67108864 bytes) in \"%s\"."},
    {"piece_length_negative", 0xC0,
     "Torrent init failed - Piece length -16384 out of range (16384 to 67108864 bytes) in "
     "\"%s\"."},
    {"piece_length_huge", 0xC0,
     "Torrent init failed - Piece length 4294967296 out of range (16384 to 67108864 bytes) in "
     "\"%s\"."},
    {"pieces_59_bytes", 0xC0, "Torrent init failed - Non-multiple of 20 (remainder=19) hash data size in \"%s\"."},
    {"pieces_empty", 0xC0, "Torrent init failed - No piece hash data in \"%s\"."},
    {"truncated_in_pieces", 0xC0, "Torrent init failed - No piece hash data in \"%s\"."},
    {"huge_declared_pieces", 0xC0, "Torrent init failed - No piece hash data in \"%s\"."},
    {"pieces_too_few", 0xC0,
     "Torrent init failed - 2 piece hashes for 40000 bytes in 16384-byte pieces (3 expected) in "
     "\"%s\"."},
    {"pieces_too_many", 0xC0,
     "Torrent init failed - 4 piece hashes for 40000 bytes in 16384-byte pieces (3 expected) in "
     "\"%s\"."},
    {"zero_total_size", 0xC0,
     "Torrent init failed - 1 piece hashes for 0 bytes in 16384-byte pieces (0 expected) in "
     "\"%s\"."},
    {"negative_length_single", 0xC0, "Torrent init failed - Invalid length field of file 1 in \"%s\"."},
    {"negative_length_multi", 0xC0, "Torrent init failed - Invalid length field of file 1 in \"%s\"."},
    {"length_not_digits", 0xC0, "Torrent init failed - Invalid length field of file 1 in \"%s\"."},
    {"length_missing", 0xC0, kSetupFailed, 0x200, "Size-less file \"a\""},
    {"single_length_missing", 0xC0, kSetupFailed, 0x200, "ERROR: Single-file torrent \"data.bin\" is length-less!"},
    {"path_not_string", 0xC0, "Torrent init failed - Invalid path element in file 1 in \"%s\"."},
    {"v2_only", 0x40, "Torrent init failed - BitTorrent v2-only torrents are not supported (\"%s\")."},
    {"files_empty", 0xC0, kSetupFailed, 0x200, "Multiple-files structure with no files!"},
};

// GoogleTest finds this overload by argument lookup and prints the fixture's name for a parameter,
// not the raw bytes of the struct.
void PrintTo(const SBadCase& c, std::ostream* os) { *os << c.file; }

class BadMetainfoTest : public ::testing::TestWithParam<SBadCase> {};

// Checks the same expected lines three ways: in the failure object, in the log, and in the last
// line logged when OpenTorrent is given the same path.
TEST_P(BadMetainfoTest, LogsItsMessageAndOpensNothing) {
  const SBadCase& c = GetParam();
  const std::string path = std::string(ZV_FIXTURE_DIR) + "/bad/" + c.file + ".torrent";
  CCaptureLog log;
  SMetaInfo info;
  SMetaFailure failure;
  ASSERT_FALSE(LoadMetaInfo(path, info, &failure));

  // The order matters: the detail line, where there is one, is reported before the general
  // message, and the comparison goes by index.
  std::vector<SMetaFailure::SLine> want;
  if (c.detail) want.push_back({c.detail_category, c.detail});
  want.push_back({c.category, Fill(c.message, path)});
  ASSERT_EQ(failure.lines.size(), want.size()) << failure.message();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(failure.lines[i].text, want[i].text);
    EXPECT_EQ(failure.lines[i].category, want[i].category) << want[i].text;
  }
  // The same lines went to the log, with their categories.
  auto logged = log.lines();
  ASSERT_EQ(logged.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(logged[i].text, want[i].text);
    EXPECT_EQ(logged[i].category, want[i].category);
  }

  // OpenTorrent refuses it the same way, and nothing reaches the core or storage.
  CCaptureLog log2;
  // The hook sets this flag when it is called, so the flag staying false proves that bad metainfo
  // is refused before any file setup starts.
  bool setup_called = false;
  STorrentEnv env;
  env.setup_files = [&](ZVTorrent&, const CBEncode*) { return setup_called = true; };
  EXPECT_FALSE(OpenTorrent(path, nullptr, env));
  EXPECT_FALSE(setup_called);
  EXPECT_EQ(log2.lines().back().text, want.back().text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadMetainfoTest, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.file); });

// ---- Odd metainfo: names made safe, attributes, every fixture with its layout --
struct SOddCase {
  // In the name, paths and logged lines of a case, # stands for the torrent's info hash, which the
  // test works out from the fixture and fills in. An empty path marks a pad file, whose name is
  // not checked.
  const char* file;
  const char* name;                  // the torrent's name as stored
  std::vector<std::string> paths;    // every file's stored path, in order ("" for a pad file)
  std::vector<std::string> logged;   // the name lines logged, in order
  const char* shown_name = nullptr;  // the metainfo's own name when it differs
};

// The fallback of a torrent with no usable name: its info hash.
std::string FixtureHash(const std::string& path) {
  // The result is an empty string when the fixture does not load; the test's own load then fails
  // and reports the reason.
  SMetaInfo m;
  return LoadMetaInfo(path, m) ? m.InfoHashHex() : std::string();
}

// The name is 304 bytes long and is stored as 255, made of 251 letters and the four bytes of .mkv:
// the cut is taken from the stem, so the extension survives. Both strings must be defined above
// the table, whose run-time initialisation reads them.
const std::string kLong = std::string(300, 'x') + ".mkv";
const std::string kLongStored = std::string(251, 'x') + ".mkv";

const SOddCase kOdd[] = {
    {"name_dotdot", "#", {"#"}, {"Torrent name \"..\" stored as \"#\"."}, ".."},
    {"name_empty", "#", {"#"}, {"Torrent name \"\" stored as \"#\"."}, ""},
    {"name_missing", "#", {"#"}, {"Torrent name \"\" stored as \"#\"."}, ""},
    {"name_slash",
     ".._.._etc_passwd",
     {".._.._etc_passwd"},
     {"Torrent name \"../../etc/passwd\" stored as \".._.._etc_passwd\"."},
     "../../etc/passwd"},
    {"path_dotdot",
     "folder",
     {".ssh/authorized_keys"},
     {"File path \"../../.ssh/authorized_keys\" of torrent folder stored as \".ssh/authorized_keys\"."}},
    {"path_dot", "folder", {"a"}, {"File path \"./a\" of torrent folder stored as \"a\"."}},
    {"path_absolute",
     "folder",
     {"etc/passwd"},
     {"File path \"/etc/passwd\" of torrent folder stored as \"etc/passwd\"."}},
    {"path_backslash", "folder", {".._x"}, {"File path \"..\\x5Cx\" of torrent folder stored as \".._x\"."}},
    {"path_nul", "folder", {"a_b"}, {"File path \"a\\x00b\" of torrent folder stored as \"a_b\"."}},
    {"path_control", "folder", {"a_b"}, {"File path \"a\\x0Ab\" of torrent folder stored as \"a_b\"."}},
    {"path_empty_element", "folder", {"a/b"}, {"File path \"a//b\" of torrent folder stored as \"a/b\"."}},
    {"path_empty_list", "folder", {"file_1"}, {"File path \"\" of torrent folder stored as \"file_1\"."}},
    {"duplicate_path", "folder", {"a/b", "a/b.1"}, {"File path \"a/b\" of torrent folder stored as \"a/b.1\"."}},
    // Whichever comes first, the file is renamed, never the folder.
    {"file_is_folder", "folder", {"a.1", "a/b"}, {"File path \"a\" of torrent folder stored as \"a.1\"."}},
    {"folder_is_file", "folder", {"a/b", "a.1"}, {"File path \"a\" of torrent folder stored as \"a.1\"."}},
    {"rename_keeps_extension",
     "folder",
     {"a.tar.gz", "a.tar.1.gz", "a.tar.2.gz"},
     {"File path \"a.tar.gz\" of torrent folder stored as \"a.tar.1.gz\".",
      "File path \"a.tar.gz\" of torrent folder stored as \"a.tar.2.gz\"."}},
    {"long_element",
     "folder",
     {kLongStored},
     {"File path \"" + kLong + "\" of torrent folder stored as \"" + kLongStored + "\"."}},
    {"pad_file", "folder", {"a", "", "b"}, {}},
    {"symlink_inside", "folder", {"d/a", "e/link"}, {}},
    {"symlink_outside", "folder", {"a", "link"}, {}},
    {"attr_executable_hidden", "folder", {"run.sh", ".hidden"}, {}},
    {"hybrid", "hybrid", {"a"}, {}},
};

void PrintTo(const SOddCase& c, std::ostream* os) { *os << c.file; }

class OddMetainfoTest : public ::testing::TestWithParam<SOddCase> {};

// Follows one set of names through three stages, the metainfo, the storage layout and the opened
// torrent, and requires that only the first stage changes or logs anything.
TEST_P(OddMetainfoTest, OpensWithSafeNamesLoggedOnce) {
  const SOddCase& c = GetParam();
  const std::string path = std::string(ZV_FIXTURE_DIR) + "/odd/" + c.file + ".torrent";
  // This load must come before the capture below is installed. It logs the same rename lines,
  // which would otherwise be counted twice.
  const std::string hash = FixtureHash(path);
  // Replaces each # in the text, unlike Fill, which stops after one. The loop ends because a hex
  // hash contains no # itself.
  auto fill = [&](std::string text) {
    for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, hash);
    return text;
  };
  CCaptureLog log;
  SMetaInfo m;
  SMetaFailure failure;
  ASSERT_TRUE(LoadMetaInfo(path, m, &failure)) << failure.message();
  EXPECT_EQ(m.name, fill(c.name));
  // With no shown_name in the table, the metainfo's own name must equal the stored one, so an
  // unexpected rename of the torrent fails here.
  EXPECT_EQ(m.metainfo_name, c.shown_name ? std::string(c.shown_name) : m.name);
  ASSERT_EQ(m.files.size(), c.paths.size());
  for (size_t i = 0; i < c.paths.size(); ++i) {
    const SMetaFile& f = m.files[i];
    if (c.paths[i].empty()) {
      EXPECT_TRUE(f.pad) << i;
      continue;
    }
    EXPECT_EQ(f.JoinedPath(), fill(c.paths[i])) << i;
    // What the storage may rely on: every element is one safe name.
    for (const std::string& e : f.path) EXPECT_TRUE(IsSafePathElement(e)) << PrintableName(e);
  }
  std::vector<std::string> logged;
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.category, 0x200u) << l.text;
    logged.push_back(l.text);
  }
  std::vector<std::string> want;
  for (const std::string& w : c.logged) want.push_back(fill(w));
  // Comparing whole lists checks the order and the number of lines together, so a rename logged
  // twice or one that is missing fails.
  EXPECT_EQ(logged, want);

  // The storage's own pass over the same names changes nothing and logs nothing.
  CCaptureLog again;
  // The names were already cleaned and made unique, so a second pass has to be a no-op. If
  // BuildLayout renamed again, the files on disk would differ from the paths the metainfo reports.
  SLayout layout;
  std::string error;
  ASSERT_TRUE(BuildLayout(StorageSpecFromMeta(m, ""), &layout, &error)) << error;
  EXPECT_TRUE(again.lines().empty()) << again.lines()[0].text;
  ASSERT_EQ(layout.files.size(), m.files.size());
  for (size_t i = 0; i < m.files.size(); ++i) {
    if (m.multi_file) {
      EXPECT_EQ(layout.files[i].RelativePath(), m.files[i].JoinedPath());
    }
  }

  // OpenTorrent opens it under the stored name and hands storage the same names.
  STorrentEnv env;
  std::string setup_name;
  // The name is read inside the hook, which shows that the torrent already carries its stored name
  // when storage is set up.
  env.setup_files = [&](ZVTorrent& t, const CBEncode*) {
    setup_name = t.name();
    return true;
  };
  auto t = OpenTorrent(path, nullptr, env);
  ASSERT_TRUE(t);
  EXPECT_EQ(setup_name, m.name);
  EXPECT_EQ(t->name(), m.name);
  t->Close();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OddMetainfoTest, ::testing::ValuesIn(kOdd),
                         [](const auto& info) { return std::string(info.param.file); });

TEST(OddMetainfo, AttributesReachTheLayout) {
  const std::string dir = std::string(ZV_FIXTURE_DIR) + "/odd/";
  // The checks in here are EXPECT because an ASSERT returns without a value, which a lambda that
  // returns a layout can't do.
  auto layout_of = [&](const char* file) {
    SMetaInfo m;
    SLayout layout;
    std::string error;
    EXPECT_TRUE(LoadMetaInfo(dir + file + ".torrent", m));
    EXPECT_TRUE(BuildLayout(StorageSpecFromMeta(m, ""), &layout, &error)) << error;
    return layout;
  };
  const SLayout pad = layout_of("pad_file");
  ASSERT_EQ(pad.files.size(), 3u);
  EXPECT_TRUE(pad.files[1].pad);
  EXPECT_EQ(pad.files[2].start, 16384);  // the pad aligns b to piece 1
  // The pair is a begin and an end offset within the piece. File a fills bytes 0 to 99 and the pad
  // covers 100 up to 16384, where b starts, so the pad is 16284 bytes long. Piece 1 holds no
  // padding.
  EXPECT_EQ(KnownZeroRanges(pad, 0), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 16384}}));
  EXPECT_TRUE(KnownZeroRanges(pad, 1).empty());

  const SLayout inside = layout_of("symlink_inside");
  EXPECT_TRUE(inside.files[1].symlink);
  EXPECT_EQ(inside.files[1].link, "../d/a");  // relative to its own folder e/
  EXPECT_EQ(inside.files[1].size, 0);         // no "length": a link holds no data
  const SLayout outside = layout_of("symlink_outside");
  EXPECT_TRUE(outside.files[1].symlink);
  EXPECT_EQ(outside.files[1].link, "");  // never made

  const SLayout attrs = layout_of("attr_executable_hidden");
  EXPECT_TRUE(attrs.files[0].executable);
  EXPECT_FALSE(attrs.files[1].executable);
}

TEST(MetainfoOpen, AFileThatCannotBeReadGivesTheSystemMessage) {
  zvtest::TempDir dir;
  // Neither of the last two paths may be read like a normal file: opening a pipe for reading can
  // block until a writer appears, and /dev/zero never ends.
  struct {
    std::string path;
    const char* reason;
  } cases[] = {{dir / "missing.torrent", "No such file or directory"},
               {dir.path(), "Is a directory"},
               {dir / "fifo.torrent", "Not a regular file"},
               {"/dev/zero", "Not a regular file"}};
  ASSERT_EQ(mkfifo((dir / "fifo.torrent").c_str(), 0600), 0);
  for (const auto& c : cases) {
    CCaptureLog log;
    SMetaInfo info;
    SMetaFailure failure;
    EXPECT_FALSE(LoadMetaInfo(c.path, info, &failure));
    ASSERT_EQ(failure.lines.size(), 1u);
    EXPECT_EQ(failure.message(), std::string("Torrent init failed, error: ") + c.reason);
    EXPECT_EQ(failure.lines[0].category, 0x40u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// ---- Good metainfo --------------------------------------------------------------

TEST(Metainfo, SingleFileHashCoversTheStoredInfoBytesEvenBehindJunk) {
  // The info dictionary is built separately so that its exact bytes can be hashed here and
  // compared with the parser's result.
  const std::string info =
      D({{"length", I(40000)}, {"name", S("data.bin")}, {"piece length", I(16384)}, {"pieces", S(Pieces(3))}});
  // Junk in front moves every offset in the document. The hash must not change, which shows that
  // the info bytes are located from where the dictionary really starts.
  for (std::string junk : {std::string(), std::string("XXXXXXXXXXXX")}) {
    // The key z after info makes sure that the hashed range stops at the end of the info
    // dictionary and doesn't run to the end of the document.
    const std::string doc = junk + D({{"announce", kAnnounce}, {"comment", S("c")}, {"info", info}, {"z", I(1)}});
    SMetaInfo m;
    SMetaFailure f;
    ASSERT_TRUE(ParseMetaInfo(Bytes(doc), "t.torrent", m, &f)) << f.message();
    EXPECT_EQ(m.InfoHashHex(), Sha1Hex(info));
    EXPECT_EQ(m.name, "data.bin");
    EXPECT_FALSE(m.multi_file);
    EXPECT_EQ(m.piece_length, 16384u);
    EXPECT_EQ(m.piece_count, 3u);
    EXPECT_EQ(m.total_size, 40000);
    EXPECT_EQ(m.PieceSize(0), 16384u);
    // The last piece is what two full pieces leave over: 40000 - 32768 = 7232 bytes.
    EXPECT_EQ(m.PieceSize(2), 40000u - 2 * 16384u);
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].path, std::vector<std::string>{"data.bin"});
    // Entry 2 of the table is bytes 40 to 59, since each hash takes 20 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.PieceHash(2).data()), 20), Pieces(3).substr(40, 20));
  }
}

TEST(Metainfo, HashIsOverTheBytesAsStoredNotAReEncoding) {
  // Keys out of order and an integer written "i01e": a re-encoding of the tree
  // would differ from the stored bytes.
  const std::string info = "d4:name1:x6:lengthi01e12:piece lengthi16384e6:pieces20:" + Pieces(1) + "e";
  const std::string doc = D({{"announce", kAnnounce}, {"info", info}});
  SMetaInfo m;
  ASSERT_TRUE(ParseMetaInfo(Bytes(doc), "t", m));
  EXPECT_EQ(m.InfoHashHex(), Sha1Hex(info));
  // The padded integer i01e still reads as 1, so one piece hash is the right number.
  EXPECT_EQ(m.total_size, 1);
}

TEST(Metainfo, MultiFileLayoutWithOffsetsAndEmptyFiles) {
  const std::string info = D({
      {"files", L({D({{"length", I(10000)}, {"path", L({S("a"), S("x.bin")})}}),
                   D({{"length", I(0)}, {"path", L({S("empty")})}}),
                   D({{"length", I(30000)}, {"path", L({S("b"), S("c"), S("y.bin")})}}),
                   D({{"length", I(5)}, {"path", L({S("\xc3\xa9t\xc3\xa9 .txt")})}})})},
      {"name", S("folder")},
      {"piece length", I(16384)},
      {"pieces", S(Pieces(3))},
  });
  const std::string doc = D({{"announce", kAnnounce}, {"info", info}});
  SMetaInfo m;
  SMetaFailure f;
  ASSERT_TRUE(ParseMetaInfo(Bytes(doc), "t", m, &f)) << f.message();
  EXPECT_TRUE(m.multi_file);
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_EQ(m.files[0].JoinedPath(), "a/x.bin");
  EXPECT_EQ(m.files[1].JoinedPath(), "empty");
  EXPECT_EQ(m.files[2].JoinedPath(), "b/c/y.bin");
  EXPECT_EQ(m.files[2].name(), "y.bin");
  EXPECT_EQ(m.files[3].name(), "\xc3\xa9t\xc3\xa9 .txt");
  // An empty file takes no room, so it has the same offset as the file after it. The running sum
  // is 0, 10000, 10000, 40000 and ends at 40005, which needs three 16384-byte pieces.
  EXPECT_EQ(m.files[1].offset, 10000);
  EXPECT_EQ(m.files[2].offset, 10000);
  EXPECT_EQ(m.files[3].offset, 40000);
  EXPECT_EQ(m.total_size, 40005);
  EXPECT_EQ(m.InfoHashHex(), Sha1Hex(info));
}

TEST(Metainfo, OneFileInAFilesListReadsLikeMany) {
  // A one-element list collapses into a keyed node; the layout must not change.
  const std::string info = D({{"files", L({D({{"length", I(100)}, {"path", L({S("only")})}})})},
                              {"name", S("f")},
                              {"piece length", I(16384)},
                              {"pieces", S(Pieces(1))}});
  SMetaInfo m;
  SMetaFailure f;
  ASSERT_TRUE(ParseMetaInfo(Bytes(D({{"announce", kAnnounce}, {"info", info}})), "t", m, &f)) << f.message();
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].JoinedPath(), "only");
  EXPECT_EQ(m.files[0].length, 100);
}

TEST(Metainfo, PiecesLongerThanTheNetworkCapAndPieceLengthBounds) {
  // The first case has a hash table of 60000 * 20 = 1200000 bytes, far beyond a small string. The
  // second uses 64 MiB, which is 67108864 and the upper bound named in the out-of-range messages
  // above.
  struct {
    int64_t piece_length;
    size_t pieces;
  } cases[] = {{16384, 60000}, {64 * 1024 * 1024, 2}};
  for (const auto& c : cases) {
    // One byte less than full pieces keeps the piece count and makes the last piece exactly one
    // byte short.
    const int64_t total = c.piece_length * static_cast<int64_t>(c.pieces) - 1;
    const std::string doc = D({{"announce", kAnnounce},
                               {"info", D({{"length", I(total)},
                                           {"name", S("big")},
                                           {"piece length", I(c.piece_length)},
                                           {"pieces", S(Pieces(c.pieces))}})}});
    SMetaInfo m;
    SMetaFailure f;
    ASSERT_TRUE(ParseMetaInfo(Bytes(doc), "t", m, &f)) << f.message();
    EXPECT_EQ(m.piece_count, c.pieces);
    EXPECT_EQ(m.piece_hashes.size(), c.pieces * 20);
    EXPECT_EQ(m.PieceSize(m.piece_count - 1), c.piece_length - 1);
  }
}

// ---- Identity -----------------------------------------------------------------

TEST(Identity, DigestTextEncoding) {
  std::array<uint8_t, 20> d;
  for (int i = 0; i < 20; ++i) d[i] = static_cast<uint8_t>(i);
  // Bits are taken six at a time from the low end of each byte. Bytes 0, 1 and 2 give the values
  // 0, 4, 32 and 0, written A, E, g and A. The 160 bits make 26 full values and one of four bits,
  // so 27 characters at most.
  EXPECT_EQ(EncodeDigestText(d), "AEgADQQBGcACJowCM0gDPARESMB");
  d.fill(0);
  EXPECT_EQ(EncodeDigestText(d), std::string(27, 'A'));
  // Every value is 63 except the last, four one-bits padded with zeros.
  d.fill(0xFF);
  // A value of 63 writes no character, so the 26 full values vanish. The four bits left over are
  // 15, which is P.
  EXPECT_EQ(EncodeDigestText(d), "P");
}

TEST(Identity, ShortDigestTextIsExtendedWithLettersAndDigits) {
  std::array<uint8_t, 20> d;
  // This digest encodes to the single letter P, while an identity needs 6 + 12 characters. The
  // first key character must still be that P; the remaining ones are only checked for their form.
  d.fill(0xFF);
  SIdentity id = IdentityFromDigest(d);
  EXPECT_TRUE(IsValidTrackerKey(id.key));
  EXPECT_TRUE(IsValidPeerId(id.peer_id));
  EXPECT_EQ(id.key[0], 'P');
}

TEST(Identity, KeyAndPeerIdComeFromTheDigestText) {
  SIdentitySeed seed;
  seed.x = 12345;
  seed.torrent_path = "/tmp/x.torrent";
  SIdentity a = MakeIdentity(seed);
  EXPECT_TRUE(IsValidTrackerKey(a.key));
  EXPECT_TRUE(IsValidPeerId(a.peer_id));
  // A peer id is 20 bytes long: this fixed prefix of eight, then twelve characters from the digest
  // text.
  EXPECT_EQ(std::string(a.peer_id.begin(), a.peer_id.begin() + 8), "-ZVDemo-");
  // The same seed, the same identity; another seed, another one.
  SIdentity b = MakeIdentity(seed);
  EXPECT_EQ(a.peer_id, b.peer_id);
  seed.x = 12346;
  EXPECT_NE(MakeIdentity(seed).peer_id, a.peer_id);

  // Hand-computed: the digest of the seed's bytes, encoded, split 6 + 12.
  seed.x = 1;
  // Rebuilds the hashed input byte for byte: x as eight bytes with the low one first, eight zero
  // bytes, the path without a terminator, twenty zero bytes, the prefix and one zero byte. A
  // change to the order or width of any part in MakeIdentity breaks this test.
  std::string buf(8, '\0');
  buf[0] = 1;
  buf += std::string(8, '\0') + seed.torrent_path + std::string(20, '\0') + "-ZVDemo-" + std::string(1, '\0');
  std::array<uint8_t, 20> digest;
  CryptoPP::SHA1().CalculateDigest(digest.data(), reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  std::string text = EncodeDigestText(digest);
  // Values of 63 are dropped, so a digest text can come out short. At least 18 characters are
  // needed here, or filler would be part of the identity and the comparison below would not hold.
  ASSERT_GE(text.size(), 18u);
  SIdentity c = MakeIdentity(seed);
  EXPECT_EQ(std::string(c.key.begin(), c.key.end()), text.substr(0, 6));
  EXPECT_EQ(std::string(c.peer_id.begin() + 8, c.peer_id.end()), text.substr(6, 12));
}

TEST(Identity, StoredFormsAreCheckedExactly) {
  // Each refused sample differs from a valid one in a single respect: one character too few or too
  // many, a character that is neither letter nor digit, or another prefix. The final sample has
  // the right length and prefix but zero bytes after it.
  auto b = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(IsValidTrackerKey(b("aZ09xY")));
  EXPECT_FALSE(IsValidTrackerKey(b("aZ09x")));
  EXPECT_FALSE(IsValidTrackerKey(b("aZ09xYz")));
  EXPECT_FALSE(IsValidTrackerKey(b("aZ0-xY")));
  EXPECT_TRUE(IsValidPeerId(b("-ZVDemo-abcdefABCD12")));
  EXPECT_FALSE(IsValidPeerId(b("-ZVDemo-abcdefABCD1")));
  EXPECT_FALSE(IsValidPeerId(b("-XXDemo-abcdefABCD12")));
  EXPECT_FALSE(IsValidPeerId(
      std::vector<uint8_t>{'-', 'Z', 'V', 'D', 'e', 'm', 'o', '-', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- Opening ------------------------------------------------------------------

class CFakeRegistry final : public ITorrentRegistry {
 public:
  CRefCountPtrT<ZVTorrent> FindTorrent(const SInfoHash& h) override {
    auto it = m_torrents.find(h);
    return it == m_torrents.end() ? nullptr : it->second;
  }
  bool AddTorrent(const CRefCountPtrT<ZVTorrent>& t) override {
    ++adds;
    // Refuses once and then resets itself. This plays the case where a lookup finds nothing but
    // the torrent is already there when it is added.
    if (refuse_next_add) {
      refuse_next_add = false;
      return false;
    }
    // emplace leaves an existing entry alone and reports false, so a duplicate never replaces the
    // torrent that is running.
    return m_torrents.emplace(t->info_hash(), t).second;
  }
  void RemoveTorrent(ZVTorrent* t) override {
    ++removes;
    auto it = m_torrents.find(t->info_hash());
    // The entry is erased only if it is this very object. Without the pointer check, closing a
    // refused duplicate would remove the running torrent that has the same hash.
    if (it != m_torrents.end() && it->second.get() == t) m_torrents.erase(it);
  }
  size_t size() const { return m_torrents.size(); }
  int adds = 0, removes = 0;
  bool refuse_next_add = false;

 private:
  // Each entry holds a counted reference, so a registered torrent stays alive until RemoveTorrent
  // erases it, even when the test has dropped its own pointer.
  std::map<SInfoHash, CRefCountPtrT<ZVTorrent>> m_torrents;
};

class CFakeTracker final : public ITorrentTracker {
 public:
  // The live count rises here and falls in the destructor, so zero means that nobody holds a
  // tracker any more. It is static, so a tracker leaked by one test would also show in a later one
  // in the same process.
  explicit CFakeTracker(std::string announce) : announce(std::move(announce)) { ++live; }
  ~CFakeTracker() override { --live; }
  std::string announce;
  static inline int live = 0;
};

class OpenTorrentTest : public ::testing::Test {
 protected:
  // Writes a good torrent and connects each hook to a member of the fixture. The hooks capture
  // this and read setup_ok_ and verify_ok_ when called, so a test can change the flags after
  // setup.
  void SetUp() override {
    // 20 pieces of 16 KiB: a 3-byte bit field whose last byte has 4 spare bits.
    info_ = D({{"length", I(20 * 16384 - 100)},
               {"name", S("data.bin")},
               {"piece length", I(16384)},
               {"pieces", S(Pieces(20))}});
    path_ = dir_ / "t.torrent";
    ASSERT_TRUE(zvtest::WriteFile(path_, D({{"announce", kAnnounce}, {"info", info_}})));
    env_.registry = &registry_;
    env_.setup_files = [this](ZVTorrent& t, const CBEncode*) {
      ++setups_;
      // The stored name is data.bin. Renaming it here shows that later log lines and name() use
      // what the setup step chose.
      t.SetName("chosen.bin");
      return setup_ok_;
    };
    env_.make_network = [](ZVTorrent&, const CBEncode& doc) {
      std::string url;
      (void)CBEncode::GetString("announce", &doc, url);
      STorrentNetwork network;
      network.tracker = CRefCountPtrT<ITorrentTracker>(MakeRef<CFakeTracker>(url));
      return network;
    };
    env_.start_verification = [this](CRefCountPtrT<ZVTorrent> t) {
      // The reference is kept even when false is returned, so a test can look at the torrent after
      // its opening has failed.
      verifying_.push_back(std::move(t));
      return verify_ok_;
    };
  }
  void TearDown() override { verifying_.clear(); }

  // A resume dictionary as the configuration holds it.
  std::unique_ptr<CBEncode> Resume(std::initializer_list<std::pair<std::string, std::string>> kv) {
    // Starts from a complete dictionary, removes its closing e, adds the extra pairs and closes it
    // again. Values must already be bencoded. It reads path_, so it works only once SetUp has run.
    std::string doc = D({{"Torrent File", S(path_)}});
    doc.pop_back();
    for (const auto& [k, v] : kv) doc += S(k) + v;
    doc += "e";
    return CBEncode::Parse(doc, SBEncodeLimits::LocalFile());
  }

  zvtest::TempDir dir_;
  std::string info_;
  std::string path_;
  CFakeRegistry registry_;
  STorrentEnv env_;
  int setups_ = 0;
  bool setup_ok_ = true;
  bool verify_ok_ = true;
  std::vector<CRefCountPtrT<ZVTorrent>> verifying_;
};

TEST_F(OpenTorrentTest, ANewTorrentRunsRegisteredAndVerifying) {
  CCaptureLog log;
  auto t = OpenTorrent(path_, nullptr, env_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state(), 0x11u);
  EXPECT_FALSE(t->IsClosed());
  EXPECT_EQ(registry_.size(), 1u);
  ASSERT_EQ(verifying_.size(), 1u);
  EXPECT_EQ(verifying_[0].get(), t.get());
  EXPECT_EQ(HexString(t->info_hash()), Sha1Hex(info_));
  EXPECT_EQ(t->name(), "chosen.bin");
  EXPECT_EQ(t->piece_count(), 20u);
  EXPECT_TRUE(IsValidPeerId(t->peer_id()));
  EXPECT_TRUE(IsValidTrackerKey(t->tracker_key()));
  ASSERT_TRUE(t->tracker());
  // The cast is valid because the make_network hook creates no other tracker type.
  EXPECT_EQ(static_cast<CFakeTracker*>(t->tracker().get())->announce, "http://127.0.0.1:6969/announce");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The size is 20 * 16384 - 100 = 327580.
  EXPECT_EQ(lines[0].text, "Torrent chosen.bin, 327580 bytes in 1 files, 16384 bytes pieces, 20 pieces, ok.");
  EXPECT_EQ(lines[0].category, 0u);
  EXPECT_EQ(lines[1].text, "Started torrent chosen.bin.");
  EXPECT_EQ(lines[1].category, 0x20u);

  t->Close();
  EXPECT_TRUE(t->IsClosed());
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_FALSE(t->tracker());
  // The torrent object still exists here, held by t and verifying_, so a count of zero shows that
  // Close itself lets the tracker go.
  EXPECT_EQ(CFakeTracker::live, 0);
}

TEST_F(OpenTorrentTest, TheSameTorrentTwiceGivesNullSilentlyAndTheFirstKeepsRunning) {
  auto first = OpenTorrent(path_, nullptr, env_);
  ASSERT_TRUE(first);
  CCaptureLog log;
  auto second = OpenTorrent(path_, nullptr, env_);
  EXPECT_FALSE(second);
  EXPECT_TRUE(log.lines().empty());
  // Still one setup call: the duplicate is recognised by its hash before any file work, so it
  // can't disturb the files of the running torrent.
  EXPECT_EQ(setups_, 1);
  EXPECT_EQ(first->state(), 0x11u);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(registry_.FindTorrent(first->info_hash()).get(), first.get());
}

TEST_F(OpenTorrentTest, ADuplicateFoundOnlyAtRegistrationIsDroppedToo) {
  registry_.refuse_next_add = true;
  auto t = OpenTorrent(path_, nullptr, env_);
  EXPECT_FALSE(t);
  EXPECT_EQ(registry_.size(), 0u);
  // Nothing was handed over for verification, so registration has to succeed before verification
  // starts.
  EXPECT_TRUE(verifying_.empty());
  EXPECT_EQ(CFakeTracker::live, 0);
}

TEST_F(OpenTorrentTest, FailedStepsLeaveNothingBehind) {
  struct {
    bool setup_ok, verify_ok;
    const char* message;
  } cases[] = {
      {false, true, "Torrent init failed - Virtual file setup failed for \"%s\"."},
      {true, false, "Torrent init failed - Verification could not start for \"%s\"."},
  };
  for (const auto& c : cases) {
    setup_ok_ = c.setup_ok;
    verify_ok_ = c.verify_ok;
    CCaptureLog log;
    EXPECT_FALSE(OpenTorrent(path_, nullptr, env_));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().text, Fill(c.message, path_));
    EXPECT_EQ(log.lines().back().category, 0xC0u);
    EXPECT_EQ(registry_.size(), 0u);
    // Empty in the first case, where verification was not reached. In the second it holds the
    // torrent that failed to start, which must have been closed.
    for (auto& t : verifying_) EXPECT_TRUE(t->IsClosed());
    verifying_.clear();
    EXPECT_EQ(CFakeTracker::live, 0);
  }
}

TEST_F(OpenTorrentTest, ResumeKeepsAWellFormedIdentityAndBitFieldAndReadsPieces) {
  const std::string key = "Ab3dE9", id = "-ZVDemo-0123456789ab";
  // The list repeats 3 and includes 20 and -1, which lie just outside the valid indexes 0 to 19.
  // The expected set has 3 once, neither outside number, and also 0, which the list does not name.
  auto resume = Resume({{"BitField", S(std::string("\xff\xff\xff", 3))},
                        {"Key", S(key)},
                        {"PeerID", S(id)},
                        {"Pieces", L({I(3), I(7), I(3), I(19), I(20), I(-1)})}});
  CCaptureLog log;
  // The path argument is replaced by the resume data's "Torrent File".
  auto t = OpenTorrent("/nonexistent/ignored.torrent", resume.get(), env_);
  ASSERT_TRUE(t);
  // A resumed torrent reports 0x10 where a new one reports 0x11.
  EXPECT_EQ(t->state(), 0x10u);
  EXPECT_EQ(t->torrent_path(), path_);
  EXPECT_EQ(std::string(t->tracker_key().begin(), t->tracker_key().end()), key);
  EXPECT_EQ(std::string(t->peer_id().begin(), t->peer_id().end()), id);
  // 20 pieces: the 4 bits past the last piece are cleared.
  EXPECT_EQ(t->resume_bitfield(), (std::vector<uint8_t>{0xff, 0xff, 0xf0}));
  // Kept, and trusted for nothing: every piece counts as verified only once the
  // start-up check has read it from disk.
  EXPECT_EQ(t->verified_bits().Count(), 0u);
  EXPECT_EQ(t->resume_pieces(), (std::set<uint32_t>{0, 3, 7, 19}));
  EXPECT_TRUE(log.Contains("Resuming torrent chosen.bin."));
}

TEST_F(OpenTorrentTest, ResumeWithABadOrPartialIdentityGeneratesANewOne) {
  const std::string key = "Ab3dE9", id = "-ZVDemo-0123456789ab";
  // Key and peer id are kept only as a pair. The cases are a key alone, an id alone, a key of five
  // characters, an id of 19 bytes, an id with another prefix and a key containing a newline.
  std::unique_ptr<CBEncode> cases[] = {
      Resume({{"Key", S(key)}}),
      Resume({{"PeerID", S(id)}}),
      Resume({{"Key", S("Ab3dE")}, {"PeerID", S(id)}}),
      Resume({{"Key", S(key)}, {"PeerID", S("-ZVDemo-0123456789a")}}),
      Resume({{"Key", S(key)}, {"PeerID", S("-XXDemo-0123456789ab")}}),
      Resume({{"Key", S("Ab3d\n9")}, {"PeerID", S(id)}}),
  };
  for (auto& resume : cases) {
    auto t = OpenTorrent(path_, resume.get(), env_);
    ASSERT_TRUE(t);
    // Both halves must be new, even where one of them was well formed, so an old key is never
    // combined with a fresh peer id.
    EXPECT_NE(std::string(t->peer_id().begin(), t->peer_id().end()), id);
    EXPECT_NE(std::string(t->tracker_key().begin(), t->tracker_key().end()), key);
    EXPECT_TRUE(IsValidPeerId(t->peer_id()));
    EXPECT_TRUE(IsValidTrackerKey(t->tracker_key()));
    // Each round opens the same file. Without Close the torrent would stay registered and the next
    // round would get null as a duplicate.
    t->Close();
  }
}

TEST_F(OpenTorrentTest, AStoredBitFieldOfAnotherLengthIsIgnored) {
  // Twenty pieces need three bytes, so two are too few and four too many. A bit field of the wrong
  // length is dropped whole, not cut or padded, and the torrent still opens.
  for (std::string bits : {std::string("\xff\xff", 2), std::string("\xff\xff\xff\xff", 4)}) {
    auto resume = Resume({{"BitField", S(bits)}});
    auto t = OpenTorrent(path_, resume.get(), env_);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->resume_bitfield().empty());
    t->Close();
  }
}

TEST_F(OpenTorrentTest, TheIdentitySeedComesFromTheSecureSource) {
  // With the tick held still, the identity depends on the secure random value
  // alone: the same value gives the same identity, another value another one.
  uint64_t value = 1;
  ZVSetTickSource([] { return 5000u; });
  // The lambda refers to the local value, so it has to be removed before the test returns. The
  // buffer is cleared first because a request may be longer than the eight bytes copied.
  ZVSetSecureRandomSource([&](void* buf, size_t n) {
    std::memset(buf, 0, n);
    std::memcpy(buf, &value, std::min(n, sizeof value));
  });
  // Closes the torrent each time, because a second opening of a registered hash returns null and
  // would have no peer id to read.
  auto id_of = [&] {
    auto t = OpenTorrent(path_, nullptr, env_);
    EXPECT_TRUE(t);
    std::string id(t->peer_id().begin(), t->peer_id().end());
    t->Close();
    return id;
  };
  std::string a = id_of();
  std::string a2 = id_of();
  value = 2;
  std::string b = id_of();
  // Both replaced sources apply beyond this test, so they are put back before the results are
  // compared.
  ZVSetSecureRandomSource({});
  ZVResetTickSource();
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
}

TEST(OpenTorrentBytes, OpensFromMemoryWithoutAnyHooks) {
  const std::string doc =
      D({{"announce", kAnnounce},
         {"info", D({{"length", I(1)}, {"name", S("n")}, {"piece length", I(16384)}, {"pieces", S(Pieces(1))}})}});
  // With a default environment there is no registry, file setup, tracker or verification hook, and
  // each missing one is skipped without failing the opening. The state is the same 0x11 as for a
  // new torrent opened with all hooks.
  auto t = OpenTorrentBytes(Bytes(doc), "memory", nullptr, STorrentEnv{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state(), 0x11u);
  t->Close();
}

}  // namespace
