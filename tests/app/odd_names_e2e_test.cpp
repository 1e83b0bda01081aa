// Torrents with odd names and file attributes, through the command line as a
// user meets them: --show names what goes on disk, a download from a
// libtorrent seeder (found through opentracker) puts every file's bytes where
// we said, nothing lands outside the chosen folder, pad files stay off disk and
// none of their bytes is ever requested, and --verify reads the data back from
// the stored names. libtorrent makes names safe its own way, so files are
// compared by their bytes, in metainfo order, never by their names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cryptopp/sha.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"

namespace fs = std::filesystem;
using namespace zvtest;

namespace {

constexpr int kRunTimeoutMs = 90000;
constexpr int64_t kPieceLength = 16384;

// ---- The metainfo, written by hand (keys in order, as bencoding wants) -----------
std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
std::string L(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& v : items) out += S(v);
  return out + "e";
}

struct SEntry {
  std::vector<std::string> path;  // as the metainfo has it
  int64_t length = 0;
  std::string attr = {};                 // "p", "l", "x", "h" or ""
  std::vector<std::string> target = {};  // "symlink path" of a link
};

struct SOddCase {
  const char* what;
  std::string name;           // the metainfo's name
  std::vector<SEntry> files;  // one entry with an empty path: a single-file torrent
  std::string stored_name;    // the torrent's name on disk
  // Per entry, its path below the torrent's folder on disk: "" for a pad file
  // or a link that must not be made.
  std::vector<std::string> stored;
  bool libtorrent_opens = true;  // else: no seeder; --verify reads data we place
};
void PrintTo(const SOddCase& c, std::ostream* os) { *os << c.what; }

// The bytes of entry i: pseudo-random, zeros for a pad file, none for a link.
std::string Content(const SEntry& e, size_t i) {
  if (e.attr.find('l') != std::string::npos) return {};
  if (e.attr.find('p') != std::string::npos) return std::string(static_cast<size_t>(e.length), '\0');
  std::string s(static_cast<size_t>(e.length), '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(i) * 7919u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string MakeMetainfo(const SOddCase& c, const std::string& announce) {
  std::string data;
  for (size_t i = 0; i < c.files.size(); ++i) data += Content(c.files[i], i);
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += kPieceLength) {
    uint8_t d[20];
    const size_t n = std::min<size_t>(kPieceLength, data.size() - at);
    CryptoPP::SHA1().CalculateDigest(d, reinterpret_cast<const uint8_t*>(data.data() + at), n);
    pieces.append(reinterpret_cast<const char*>(d), 20);
  }
  std::string info = "d";
  const bool single = c.files.size() == 1 && c.files[0].path.empty();
  if (single) {
    info += S("length") + I(c.files[0].length);
  } else {
    info += S("files") + "l";
    for (const SEntry& e : c.files) {
      info += "d";
      if (!e.attr.empty()) info += S("attr") + S(e.attr);
      if (e.attr != "l") info += S("length") + I(e.length);
      info += S("path") + L(e.path);
      if (!e.target.empty()) info += S("symlink path") + L(e.target);
      info += "e";
    }
    info += "e";
  }
  info += S("name") + S(c.name) + S("piece length") + I(kPieceLength) + S("pieces") + S(pieces) + "e";
  return "d" + S("announce") + S(announce) + S("info") + info + "e";
}

// Every path below root, links not followed ("a", "a/b", ...), sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tree the stored names give: every stored path and its folders.
std::vector<std::string> ExpectedTree(const SOddCase& c) {
  std::vector<std::string> out;
  for (const std::string& p : c.stored) {
    if (p.empty()) continue;
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      out.push_back(p.substr(0, slash));
    }
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Line(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// The requests our client sent, from its verbose log, as torrent byte ranges.
std::vector<std::pair<int64_t, int64_t>> RequestedRanges(const std::string& log, int64_t piece_length) {
  static const std::regex kRequest(R"(SendRequest [^\[]*\[(\d+)\] (\d+) -> (\d+))");
  std::vector<std::pair<int64_t, int64_t>> out;
  for (std::sregex_iterator it(log.begin(), log.end(), kRequest), end; it != end; ++it) {
    const int64_t at = std::stoll((*it)[1]) * piece_length + std::stoll((*it)[2]);
    out.emplace_back(at, at + std::stoll((*it)[3]));
  }
  return out;
}

class OddNamesE2E : public ::testing::TestWithParam<SOddCase> {
 protected:
  CommandResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), ZV_CLI_PATH);
    auto r = RunCommand(args, kRunTimeoutMs, {"XDG_CONFIG_HOME=" + config_.path()});
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  TempDir tmp_, config_;
};

TEST_P(OddNamesE2E, ShowDownloadAndVerifyUseTheSafeNames) {
  const SOddCase& c = GetParam();
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::string torrent = tmp_ / "t.torrent";
  ASSERT_TRUE(WriteFile(torrent, MakeMetainfo(c, tracker.AnnounceUrl())));
  const bool single = c.files.size() == 1 && c.files[0].path.empty();

  // --show: the stored name, the metainfo's beside it when they differ.
  CommandResult show = Cli({"--show", torrent});
  ASSERT_EQ(show.exit_code, 0) << show.out << show.err;
  const std::string name_line = Line(show.out, "Name:         ");
  EXPECT_EQ(name_line.substr(0, c.stored_name.size()), c.stored_name) << show.out;
  EXPECT_EQ(name_line.find("(in the metainfo:") != std::string::npos, c.stored_name != c.name) << show.out;
  for (const std::string& p : c.stored) {
    if (!p.empty()) {
      EXPECT_NE(show.out.find("  " + c.stored_name + "/" + p), std::string::npos) << p << show.out;
    }
  }

  const std::string ours = tmp_ / "ours";
  ASSERT_TRUE(fs::create_directories(ours));
  const std::string top = single ? ours : ours + "/" + c.stored_name;
  auto stored_at = [&](size_t i) { return single ? top + "/" + c.stored_name : top + "/" + c.stored[i]; };

  if (c.libtorrent_opens) {
    // The seeder's data where libtorrent's own names put it.
    auto info = LibtorrentInfo(torrent);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (!c.files[i].attr.empty() && c.files[i].attr != "x" && c.files[i].attr != "h") continue;
      ASSERT_TRUE(WriteFile(tmp_ / ("seed/" + info->files[i].path), Content(c.files[i], i)));
    }
    ASSERT_TRUE(tracker.AddToWhitelist(info->info_hash));
    LibtorrentPeer seed;
    LibtorrentPeer::Options opt(torrent, tmp_ / "seed");
    opt.encryption = false;
    opt.max_seconds = 120;
    ASSERT_TRUE(seed.Start(opt) && seed.WaitSeeding(20000) && seed.WaitAnnounced(20000)) << seed.Log();

    CommandResult run = Cli({"-v", "--save", ours, "--bind", NextLoopbackAddress(), torrent});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err << seed.Log();
    // No request asked for a byte of padding.
    const std::string log = run.out + run.err;
    int64_t at = 0;
    const auto requests = RequestedRanges(log, kPieceLength);
    EXPECT_FALSE(requests.empty()) << log;
    for (const SEntry& e : c.files) {
      const int64_t length = e.attr == "l" ? 0 : e.length;
      if (e.attr == "p") {
        for (const auto& [from, to] : requests) EXPECT_TRUE(to <= at || from >= at + length) << from << "-" << to;
      }
      at += length;
    }
  } else {
    // No seeder opens it: the data goes where we store it, and is read back.
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (c.stored[i].empty() && !single) continue;
      ASSERT_TRUE(WriteFile(stored_at(i), Content(c.files[i], i)));
    }
  }

  // Every file's bytes under its stored name, the links inside, no pad file,
  // and nothing besides what the stored names give, nothing outside.
  for (size_t i = 0; i < c.files.size(); ++i) {
    const SEntry& e = c.files[i];
    if (e.attr == "l") {
      const bool made = !c.stored[i].empty();
      if (made) {
        EXPECT_TRUE(fs::is_symlink(stored_at(i))) << c.stored[i];
        EXPECT_EQ(fs::weakly_canonical(stored_at(i)).string().rfind(fs::canonical(top).string(), 0), 0u);
      }
      continue;
    }
    if (!single && c.stored[i].empty()) continue;  // pad: nowhere on disk (the tree says so)
    EXPECT_EQ(ReadFile(stored_at(i)), Content(e, i)) << (single ? c.stored_name : c.stored[i]);
    if (e.attr == "x") {
      struct stat st {};
      ASSERT_EQ(::stat(stored_at(i).c_str(), &st), 0);
      EXPECT_NE(st.st_mode & S_IXUSR, 0u) << c.stored[i];
    }
  }
  std::vector<std::string> chosen;
  for (const auto& entry : fs::directory_iterator(ours)) chosen.push_back(entry.path().filename().string());
  EXPECT_EQ(chosen, std::vector<std::string>{c.stored_name});
  if (!single) {
    EXPECT_EQ(Tree(top), ExpectedTree(c));
  }

  // --verify reads the data back from the stored names.
  CommandResult verify = Cli({"--save", ours, "--verify", torrent});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(Line(verify.out, "missing: "), "none") << verify.out;
}

const std::string kLong = std::string(300, 'y') + ".bin";

INSTANTIATE_TEST_SUITE_P(
    Cases, OddNamesE2E,
    ::testing::Values(
        SOddCase{"parent_and_absolute",
                 "odd",
                 {{{"..", "..", "x.bin"}, 20000}, {{"/etc", "passwd"}, 300}, {{".", "a", ".."}, 70}},
                 "odd",
                 {"x.bin", "etc/passwd", "a"}},
        SOddCase{"characters_replaced",
                 "odd",
                 {{{"a\\b"}, 100}, {{"c\nd"}, 100}, {{std::string("e\0f", 3)}, 100}, {{"g", "", "h"}, 100}},
                 "odd",
                 {"a_b", "c_d", "e_f", "g/h"}},
        SOddCase{"duplicates_renamed",
                 "odd",
                 {{{"a", "b.txt"}, 1000}, {{"a", "b.txt"}, 2000}, {{"a"}, 3000}},
                 "odd",
                 {"a/b.txt", "a/b.1.txt", "a.1"}},
        SOddCase{"long_element", "odd", {{{kLong}, 5000}}, "odd", {std::string(251, 'y') + ".bin"}},
        SOddCase{"torrent_name_climbs", "../evil", {{{"f"}, 100}}, ".._evil", {"f"}},
        SOddCase{"single_file_name", "/tmp/x\x01y", {{{}, 30000}}, "tmp_x_y", {""}},
        SOddCase{"pad_files",
                 "odd",
                 {{{"a"}, 100},
                  {{".pad", "16284"}, 16284, "p"},
                  {{"b"}, 20000},
                  {{".pad", "12384"}, 12384, "p"},
                  {{"c"}, 10}},
                 "odd",
                 {"a", "", "b", "", "c"}},
        SOddCase{"links_and_attributes",
                 "odd",
                 {{{"bin", "run"}, 1000, "x"},
                  {{"doc", "run"}, 0, "l", {"bin", "run"}},
                  {{"out"}, 0, "l", {"..", "..", "etc", "passwd"}},
                  {{".h"}, 10, "h"}},
                 "odd",
                 {"bin/run", "doc/run", "", ".h"}},
        // libtorrent refuses these; we open them with a fallback name.
        SOddCase{"no_path_elements", "odd", {{{"a"}, 100}, {{}, 100}}, "odd", {"a", "file_2"}, false},
        SOddCase{"only_dots", "odd", {{{"..", "."}, 100}}, "odd", {"file_1"}, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(OddNamesE2EMessages, TorrentsWithNoSafeLayoutSayWhy) {
  TempDir tmp, config;
  const struct {
    const char* what;
    std::string info;
    std::string message;
  } cases[] = {
      {"v2 only",
       "d9:file treed1:ad0:d6:lengthi100e11:pieces root32:" + std::string(32, 'r') +
           "eee12:meta versioni2e4:name2:v212:piece lengthi16384ee",
       "BitTorrent v2-only torrents are not supported"},
      {"path element not text",
       "d5:filesld6:lengthi100e4:pathll1:xeeee4:name1:t12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') +
           "e",
       "Invalid path element in file 1"},
  };
  for (const auto& c : cases) {
    const std::string torrent = tmp / "t.torrent";
    ASSERT_TRUE(WriteFile(torrent, "d8:announce22:http://127.0.0.1:1/ann4:info" + c.info + "e"));
    auto r = RunCommand({ZV_CLI_PATH, "--show", torrent}, kRunTimeoutMs, {"XDG_CONFIG_HOME=" + config.path()});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("Virtual file setup failed"), std::string::npos) << c.what;
  }
}

// A hybrid torrent as libtorrent makes it: pad files align every file to a
// piece. It opens as v1; the pads are never on disk and never asked for.
TEST(OddNamesE2EHybrid, ALibtorrentHybridTorrentDownloadsWithoutItsPadding) {
  TempDir tmp, config;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::string source = tmp / "seed/tree";
  ASSERT_TRUE(MakeTree(source, {{"a.bin", 20000}, {"b/c.bin", 40001}, {"d.bin", 5}}, 77));
  const std::string torrent = tmp / "t.torrent";
  auto made = RunCommand(
      {"/usr/bin/python3", ScriptDir() + "/lt_tool.py", "create", "--hybrid", "--source", source, "--out", torrent,
       "--piece-length", std::to_string(kPieceLength), "--announce", tracker.AnnounceUrl()},
      60000);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto info = LibtorrentInfo(torrent);
  ASSERT_TRUE(info);
  std::vector<std::pair<int64_t, int64_t>> pads;
  for (const auto& f : info->files) {
    if (f.path.find("/.pad/") != std::string::npos) pads.emplace_back(f.offset, f.offset + f.size);
  }
  ASSERT_FALSE(pads.empty()) << "libtorrent made no pad files";
  ASSERT_TRUE(tracker.AddToWhitelist(info->info_hash));
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(torrent, tmp / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt) && seed.WaitSeeding(20000) && seed.WaitAnnounced(20000)) << seed.Log();

  const std::string ours = tmp / "ours";
  auto run = RunCommand({ZV_CLI_PATH, "-v", "--save", ours, "--bind", NextLoopbackAddress(), torrent},
                        kRunTimeoutMs, {"XDG_CONFIG_HOME=" + config.path()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << seed.Log();
  for (const char* f : {"a.bin", "b/c.bin", "d.bin"}) {
    EXPECT_TRUE(SameFileContents(source + "/" + f, ours + "/tree/" + f)) << f;
  }
  EXPECT_EQ(Tree(ours + "/tree"), (std::vector<std::string>{"a.bin", "b", "b/c.bin", "d.bin"}));
  const auto requests = RequestedRanges(run.out + run.err, kPieceLength);
  EXPECT_FALSE(requests.empty());
  for (const auto& [from, to] : requests) {
    for (const auto& [pf, pt] : pads) EXPECT_TRUE(to <= pf || from >= pt) << from << "-" << to;
  }
}

}  // namespace
