// zorvane-cli --verify over real data and torrents made by mktorrent: a
// complete copy, damaged pieces, a missing file, and the next start resuming
// from the configuration without being told where the data is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/process.h"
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
  SRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), ZV_CLI_PATH);
    auto r = zvtest::RunCommand(args, kTimeoutMs, {"XDG_CONFIG_HOME=" + config_.path()});
    EXPECT_FALSE(r.timed_out);
    return {r.exit_code, r.out, r.err};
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
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(data + "/big.bin", torrent, {256 * 1024, {"http://127.0.0.1:1/announce"}}));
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
  std::vector<zvtest::TreeFile> files = {
      {"tree/a.bin", 3 << 20}, {"tree/empty", 0}, {"tree/sub/b.bin", 700000},
      {"tree/sub/c.bin", 5 << 20}, {"tree/z/last.bin", 1500000}};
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
      {{"--save", work_ / "nowhere", "--verify", torrent}, 1, "does not exist"},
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
    if (c.status == 1) EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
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
    const std::string cmd = std::string("env XDG_CONFIG_HOME=") + config_.path() + " " + ZV_CLI_PATH +
                            " --verify " + torrent;
    auto tty = zvtest::RunCommand({"script", "-qec", cmd, "/dev/null"}, kTimeoutMs);
    EXPECT_EQ(tty.exit_code, 0) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[KVerifying x.bin: 32/32 pieces (100.0%)"), std::string::npos) << tty.out;
  } else {
    EXPECT_FALSE(zvtest::ToolsRequired()) << "script (util-linux) is not installed: the terminal case is untested";
  }
}

}  // namespace
