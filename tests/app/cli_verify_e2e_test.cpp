// zorvane-cli --verify over real data and torrents made by mktorrent: a
// complete copy, damaged pieces, a missing file, and the next start resuming
// from the configuration without being told where the data is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/small_fs.h"
#include "support/torrent_data.h"

namespace {

constexpr int kTimeoutMs = 180000;

struct SRun {
  int exit_code;
  std::string out, err;
  std::string Line(const std::string& prefix) const {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "<no " + prefix + "line>";
  }
};

class CliVerifyTest : public ::testing::Test {
 protected:
  SRun Cli(std::vector<std::string> args) { return CliWith(config_.path(), std::move(args)); }
  SRun CliWith(const std::string& config, std::vector<std::string> args, int timeout_ms = kTimeoutMs) {
    args.insert(args.begin(), ZV_CLI_PATH);
    auto r = zvtest::RunCommand(args, timeout_ms, {"XDG_CONFIG_HOME=" + config});
    EXPECT_FALSE(r.timed_out);
    return {r.exit_code, r.out, r.err};
  }
  // The names in a folder ("." and ".." left out), sorted.
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string ConfigFile() const { return config_.path() + "/ZorvaneTorrent/ZorvaneTorrent.cfg"; }

  // "3-5, 9" for a sorted list of indexes.
  static std::string Ranges(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (size_t i = 0; i < v.size();) {
      size_t j = i;
      while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
      if (!out.empty()) out += ", ";
      out += std::to_string(v[i]);
      if (j > i) out += "-" + std::to_string(v[j]);
      i = j + 1;
    }
    return out;
  }

  zvtest::TempDir config_, work_;
};

TEST_F(CliVerifyTest, ASingleFileOf256MiBCompleteThenDamagedThenResumed) {
  const std::string data = work_ / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::MakeRandomFile(data + "/big.bin", 256ll << 20, 11));
  const std::string torrent = work_ / "big.torrent";
  ASSERT_TRUE(
      zvtest::MakeTorrentMktorrent(data + "/big.bin", torrent, {256 * 1024, {"http://127.0.0.1:1/announce"}}));
  auto info = zvtest::LibtorrentInfo(torrent);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->num_pieces, 1024);

  SRun r = Cli({"--save", data, "--verify", torrent});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("big.bin: "), "1024 of 1024 pieces verified");
  EXPECT_EQ(r.Line("missing: "), "none");
  EXPECT_EQ(r.Line("state: "), "0x40 (finished)");
  EXPECT_NE(zvtest::ReadFile(ConfigFile()).find(torrent), std::string::npos) << "not remembered";

  // Ten damaged pieces, two of them neighbours, the last one among them.
  const std::vector<int> bad = {0, 3, 4, 100, 257, 511, 512, 700, 1000, 1023};
  ASSERT_TRUE(zvtest::ClobberPieces(*info, data, bad));
  // The next start needs no --save: the configuration knows where the data is.
  r = Cli({"--verify", torrent});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Resuming big.bin from the configuration"), std::string::npos) << r.out;
  EXPECT_EQ(r.Line("big.bin: "), "1014 of 1024 pieces verified");
  EXPECT_EQ(r.Line("missing: "), Ranges(bad));
  EXPECT_EQ(r.Line("state: "), "0x10 (running)");

  // The stored entry still opens after the failed verification, once.
  r = Cli({"--verify", torrent});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.Line("missing: "), Ranges(bad));
  const std::string cfg = zvtest::ReadFile(ConfigFile());
  EXPECT_EQ(cfg.find(torrent), cfg.rfind(torrent)) << "the torrent is stored twice";
}

TEST_F(CliVerifyTest, AMultiFileTreeCompleteThenWithItsLastFileAbsent) {
  const std::string save = work_ / "save";
  std::vector<zvtest::TreeFile> files = {{"tree/a.bin", 3 << 20},
                                         {"tree/empty", 0},
                                         {"tree/sub/b.bin", 700000},
                                         {"tree/sub/c.bin", 5 << 20},
                                         {"tree/z/last.bin", 1500000}};
  ASSERT_TRUE(zvtest::MakeTree(save, files, 21));
  const std::string torrent = work_ / "tree.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(save + "/tree", torrent, {64 * 1024, {"http://127.0.0.1:1/announce"}}));
  auto info = zvtest::LibtorrentInfo(torrent);
  ASSERT_TRUE(info);

  SRun r = Cli({"--save", save, "--verify", torrent});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.Line("missing: "), "none");
  EXPECT_EQ(r.Line("state: "), "0x40 (finished)");

  // A copy without the last file, in a fresh configuration.
  zvtest::TempDir config2;
  const std::string copy = work_ / "copy";
  ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
  const zvtest::TorrentFileInfo& last = info->files.back();
  ASSERT_TRUE(zvtest::CopyTorrentFiles(*info, save, copy,
                                       [&](const zvtest::TorrentFileInfo& f) { return f.path != last.path; }));
  std::vector<int> missing;
  for (int p = static_cast<int>(last.offset / info->piece_length); p < info->num_pieces; ++p) missing.push_back(p);
  auto run2 = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ZV_CLI_PATH);
    return zvtest::RunCommand(args, kTimeoutMs, {"XDG_CONFIG_HOME=" + config2.path()});
  };
  auto r2 = run2({"--save", copy, "--verify", torrent});
  EXPECT_EQ(r2.exit_code, 3) << r2.out << r2.err;
  SRun parsed{r2.exit_code, r2.out, r2.err};
  EXPECT_EQ(parsed.Line("missing: "), Ranges(missing));
  EXPECT_EQ(parsed.Line("state: "), "0x11 (running)");  // new this run

  // Resumed from that configuration: the same answer without --save.
  r2 = run2({"--verify", torrent});
  parsed = {r2.exit_code, r2.out, r2.err};
  EXPECT_EQ(r2.exit_code, 3) << r2.out << r2.err;
  EXPECT_EQ(parsed.Line("state: "), "0x10 (running)");  // resumed
  EXPECT_NE(r2.out.find("Resuming tree from the configuration, data in " + copy + "/tree"), std::string::npos)
      << r2.out;
  EXPECT_EQ(parsed.Line("missing: "), Ranges(missing));
}

TEST_F(CliVerifyTest, FailuresGiveOneLineAndANonZeroStatus) {
  const std::string data = work_ / "d";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::MakeRandomFile(data + "/x.bin", 1 << 20, 3));
  const std::string torrent = work_ / "x.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(data + "/x.bin", torrent, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  ASSERT_TRUE(zvtest::WriteFile(work_ / "junk.torrent", "this is not bencode"));

  struct SCase {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--save", work_ / "nowhere", "--verify", torrent}, 1, "nowhere cannot be used: no such folder"},
      {{"--save", data, "--verify", work_ / "junk.torrent"}, 1, "zorvane-cli: "},
      {{"--save", data, "--verify", work_ / "absent.torrent"}, 1, "no such file"},
      {{"--verify", torrent}, 1, "--save DIR"},
      {{torrent}, 1, "--save DIR"},
      {{"--verify"}, 2, "needs a FILE.torrent"},
  };
  for (const SCase& c : cases) {
    SRun r = Cli(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // None of the failures left a torrent in the configuration.
  EXPECT_EQ(zvtest::ReadFile(ConfigFile()).find("Torrent File"), std::string::npos);

  // Once it works, the output is the plain periodic form when not a terminal.
  SRun ok = Cli({"--save", data, "--verify", torrent});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out.find('\r'), std::string::npos);
  EXPECT_NE(ok.out.find("Verifying x.bin: 32/32 pieces (100.0%)"), std::string::npos) << ok.out;

  // On a terminal the progress line is redrawn in place.
  if (zvtest::HaveProgram("script")) {
    const std::string cmd =
        std::string("env XDG_CONFIG_HOME=") + config_.path() + " " + ZV_CLI_PATH + " --verify " + torrent;
    auto tty = zvtest::RunCommand({"script", "-qec", cmd, "/dev/null"}, kTimeoutMs);
    EXPECT_EQ(tty.exit_code, 0) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[KVerifying x.bin: 32/32 pieces (100.0%)"), std::string::npos) << tty.out;
  } else {
    EXPECT_FALSE(zvtest::ToolsRequired()) << "script (util-linux) is not installed: the terminal case is untested";
  }
}

// Verifying looks and never writes: an empty folder stays empty (no 0-byte
// data file, no torrent folder), and what is not there is named.
TEST_F(CliVerifyTest, VerifyingCreatesNothingAndNamesTheMissingFiles) {
  const std::string save = work_ / "save";
  ASSERT_TRUE(
      zvtest::MakeTree(save, {{"tree/a.bin", 200000}, {"tree/sub/b.bin", 70000}, {"tree/z/last.bin", 90000}}, 5));
  const std::string tree_torrent = work_ / "tree.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(save + "/tree", tree_torrent, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  ASSERT_TRUE(zvtest::MakeRandomFile(work_ / "one/x.bin", 100000, 6));
  const std::string one_torrent = work_ / "x.torrent";
  ASSERT_TRUE(
      zvtest::MakeTorrentMktorrent(work_ / "one/x.bin", one_torrent, {32 * 1024, {"http://127.0.0.1:1/a"}}));

  struct SCase {
    const char* what;
    std::string torrent;
    std::vector<std::string> present;  // copied from the complete data before verifying
    const char* missing_files;
  } cases[] = {
      {"single file, empty folder", one_torrent, {}, "x.bin"},
      {"tree, empty folder", tree_torrent, {}, "a.bin, sub/b.bin, z/last.bin"},
      {"tree without its last file", tree_torrent, {"tree/a.bin", "tree/sub/b.bin"}, "z/last.bin"},
  };
  int n = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::TempDir config;
    const std::string folder = work_ / ("v" + std::to_string(n++));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const std::string& rel : c.present) {
      ASSERT_TRUE(zvtest::WriteFile(folder + "/" + rel, zvtest::ReadFile(save + "/" + rel)));
    }
    std::vector<std::string> before = Entries(folder);
    const std::string z = folder + "/tree/z";
    SRun r = CliWith(config.path(), {"--save", folder, "--verify", c.torrent});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.Line("missing files: "), c.missing_files) << r.out;
    EXPECT_EQ(Entries(folder), before) << "verifying created something";
    struct stat st {};
    EXPECT_NE(::stat(z.c_str(), &st), 0) << "the missing file's folder was made";
    const std::vector<std::string> tree_entries =
        c.present.empty() ? std::vector<std::string>{} : std::vector<std::string>{"a.bin", "sub"};
    EXPECT_EQ(Entries(folder + "/tree"), tree_entries);
  }
}

// An explicit --save is where the user says the data is: it wins over the
// folder the configuration holds, for a verification and for a download, and
// the configuration follows it.
TEST_F(CliVerifyTest, AnExplicitSaveFolderWinsOverTheStoredOne) {
  const std::string b = work_ / "b";
  ASSERT_TRUE(zvtest::MakeRandomFile(b + "/x.bin", 300000, 8));
  const std::string torrent = work_ / "x.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(b + "/x.bin", torrent, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  SRun r = Cli({"--save", b, "--verify", torrent});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Folder A is empty: checking it must not report B's complete data.
  const std::string a = work_ / "a";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  r = Cli({"--save", a, "--verify", torrent});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("The configuration held x.bin in " + b + "/; using " + a + " as --save says"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Resuming"), std::string::npos) << r.out;
  EXPECT_EQ(r.Line("x.bin: "), "0 of 10 pieces verified");
  // The configuration follows: the next run without --save looks in A.
  r = Cli({"--verify", torrent});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Resuming x.bin from the configuration, data in " + a + "/"), std::string::npos) << r.out;

  // A download told to use C, where a complete copy lies, takes it from there
  // (fetching nothing) instead of waiting for peers to fill the empty A.
  const std::string c = work_ / "c";
  ASSERT_TRUE(zvtest::WriteFile(c + "/x.bin", zvtest::ReadFile(b + "/x.bin")));
  r = CliWith(config_.path(), {"--save", c, "--bind", "127.0.0.1", torrent}, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The configuration held x.bin in " + a + "/; using " + c + " as --save says"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.Line("on disk at start: "), "10 pieces; fetched: 0 pieces, 0B of piece data received") << r.out;
  const std::string cfg = zvtest::ReadFile(ConfigFile());
  EXPECT_NE(cfg.find(c + "/"), std::string::npos);
  EXPECT_EQ(cfg.find(a + "/"), std::string::npos) << "the old place is still stored";

  // A --save that cannot take the torrent (a folder where its file belongs)
  // fails with the reason and leaves the stored entry as it was.
  const std::string d = work_ / "d";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/x.bin").c_str(), 0755), 0);
  r = Cli({"--save", d, "--verify", torrent});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(d + "/x.bin: a folder is in the way where a file belongs"), std::string::npos) << r.err;
  r = Cli({"--verify", torrent});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Resuming x.bin from the configuration, data in " + c + "/"), std::string::npos) << r.out;
}

// A configuration that cannot be written is never reported as saved: the
// reason and the path are given and nothing claims that the next run resumes.
TEST_F(CliVerifyTest, AConfigurationThatCannotBeSavedIsSaidToBeSo) {
  const std::string data = work_ / "d";
  ASSERT_TRUE(zvtest::MakeRandomFile(data + "/x.bin", 100000, 9));
  const std::string torrent = work_ / "x.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(data + "/x.bin", torrent, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  zvtest::SmallFilesystem ro;
  const std::string config = work_ / "rocfg";
  std::vector<std::string> prefix;
  std::string reason = "Read-only file system";
  if (!ro.Mount(config, 1 << 20, true)) {
    // No mount allowed: a file-size limit of 0 makes the save's write fail.
    ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
    prefix = {zvtest::kPython, "-c",
              "import os,resource,signal,sys\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))\n"
              "os.execv(sys.argv[1], sys.argv[1:])"};
    reason = "File too large";
  }
  struct SCase {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--save", data, "--verify", torrent}, 1},
      {{"--save", data, "--bind", "127.0.0.1", torrent}, 0},  // the download itself is complete
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.args[2]);
    std::vector<std::string> argv = prefix;
    argv.push_back(ZV_CLI_PATH);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = zvtest::RunCommand(argv, 60000, {"XDG_CONFIG_HOME=" + config});
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find("zorvane-cli: the configuration could not be saved: " + config +
                         "/ZorvaneTorrent/ZorvaneTorrent.cfg: " + reason + "; nothing of this run is remembered"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("remembered in"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("resumes"), std::string::npos) << r.err;
  }
}

// Every failure is one line that names the path and the reason, from the
// system or from the check that refused; the engine's own log lines stay off
// stderr unless -v asks for them.
TEST_F(CliVerifyTest, FailuresNameThePathAndTheReason) {
  const std::string src = work_ / "src";
  ASSERT_TRUE(zvtest::MakeTree(src, {{"tree/a.bin", 40000}, {"tree/sub/b.bin", 30000}}, 12));
  const std::string tree = work_ / "tree.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(src + "/tree", tree, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  const std::string single = work_ / "s.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(src + "/tree/a.bin", single, {32 * 1024, {"http://127.0.0.1:1/a"}}));
  // Hand-made metainfo with a file list the layout refuses.
  auto refused = [&](const std::string& name, const std::string& path_list) {
    const std::string info = "d5:filesld6:lengthi10e4:path" + path_list +
                             "ee4:name1:t12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "e";
    const std::string file = work_ / name;
    EXPECT_TRUE(zvtest::WriteFile(file, "d8:announce20:http://127.0.0.1:1/a4:info" + info + "e"));
    return file;
  };
  // Odd names are stored safely (see the odd-names tests); a path element that
  // is not text leaves no safe layout at all.
  const std::string not_text = refused("not_text.torrent", "l1:ai5ee");

  // A planted link where a folder of the torrent belongs, a folder where a
  // file belongs, a regular file given as the save folder.
  const std::string linked = work_ / "linked";
  ASSERT_TRUE(zvtest::MakeTree(linked, {{"tree/a.bin", 1}}, 1));
  ASSERT_EQ(::mkdir((work_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((work_ / "elsewhere").c_str(), (linked + "/tree/sub").c_str()), 0);
  const std::string folder_in_way = work_ / "fiw";
  ASSERT_EQ(::mkdir(folder_in_way.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder_in_way + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder_in_way + "/tree/a.bin").c_str(), 0755), 0);
  ASSERT_TRUE(zvtest::WriteFile(work_ / "plain", "not a folder"));
  zvtest::SmallFilesystem ro;
  const std::string ro_dir = work_ / "ro";
  const bool have_ro = ro.Mount(ro_dir, 1 << 20, true);

  struct SCase {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"a planted symbolic link", {"--save", linked, tree}, linked + "/tree/sub: a symbolic link is in the way"},
      {"a folder where a file belongs",
       {"--save", folder_in_way, tree},
       folder_in_way + "/tree/a.bin: a folder is in the way where a file belongs"},
      {"a path element that is not text",
       {"--save", work_ / "out", not_text},
       "Invalid path element in file 1 in \"" + not_text + "\""},
      {"--show of a path element that is not text",
       {"--show", not_text},
       "Invalid path element in file 1 in \"" + not_text + "\""},
      {"--verify on a regular file",
       {"--save", work_ / "plain", "--verify", single},
       "the save folder " + work_ / "plain" + " cannot be used: not a folder"},
      {"a read-only folder", {"--save", ro_dir, single}, ro_dir + "/a.bin: Read-only file system"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.args[1] == ro_dir && !have_ro) {
      std::printf("no read-only mount here: \"%s\" not tried\n", c.what);
      continue;
    }
    zvtest::TempDir config;
    SRun r = CliWith(config.path(), c.args, 60000);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("zorvane-cli: ", 0) == 0 || c.args[0] == "--show", true) << r.err;
  }
  // With -v the engine's lines come too.
  SRun r = CliWith(config_.path(), {"-v", "--save", linked, tree});
  EXPECT_GT(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// --show tells which trackers the torrent announces to, tier by tier in the
// file's order (passkeys masked, unusable ones with the reason), and whether
// the torrent is private.
TEST_F(CliVerifyTest, ShowListsTheTrackersByTierAndThePrivateFlag) {
  auto make = [&](const std::string& name, const std::string& outer, const std::string& info_extra) {
    const std::string info =
        "d6:lengthi10e4:name1:x12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + info_extra + "e";
    const std::string file = work_ / name;
    EXPECT_TRUE(zvtest::WriteFile(file, "d" + outer + "4:info" + info + "e"));
    return file;
  };
  auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  const std::string a = "http://a.example/announce", b = "http://b.example/announce?passkey=0123456789abcdef";
  const std::string u = "udp://u.example:80/announce", w = "WSS://w.example:80/announce";
  const std::string tiers = make("tiers.torrent",
                                 str("announce") + str(a) + str("announce-list") + "ll" + str(a) + str(b) + "el" +
                                     str(u) + str(w) + str(a) + "el" + str("no-scheme") + "ee",
                                 str("private") + "i1e");
  const std::string plain = make("plain.torrent", str("announce") + str(a), "");

  struct SCase {
    std::string torrent;
    std::string listed;
  } cases[] = {
      {tiers,
       "Private:      yes\n"
       "Trackers:     3 tiers\n"
       "  tier 1:   http  http://a.example/announce\n"
       "            http  http://b.example/announce?passkey=***\n"
       "  tier 2:   udp   udp://u.example:80/announce\n"
       "            wss   WSS://w.example:80/announce (not used: unsupported scheme)\n"
       "            http  http://a.example/announce (not used: listed before)\n"
       "  tier 3:   -     no-scheme (not used: no scheme)\n"},
      {plain, "Private:      no\nTrackers:     1 tier\n  tier 1:   http  http://a.example/announce\n"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.torrent);
    SRun r = Cli({"--show", c.torrent});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.listed + "Files:"), std::string::npos) << r.out;
  }
}

}  // namespace
