// zorvane-cli downloading for real: opentracker on 127.0.0.1, a libtorrent
// seeder on its own 127.X.Y.Z address, and our CLI bound to another one with
// its own configuration folder. A 64 MiB file and a tree of odd files come
// through byte for byte; a seeder that only learns of us from the tracker
// dials our listener; a download killed half way resumes from what is on
// disk without fetching those pieces again. Each completed download is
// counted by the tracker once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "tracker/scripted_http_server.h"

using namespace zvtest;

namespace {

constexpr int kDownloadTimeoutMs = 180000;

// One run of our CLI as a child process: bound to its own loopback address,
// listening on a free port there, with the test's configuration folder.
class CCli {
 public:
  CCli(std::string config, std::string log) : config_(std::move(config)), log_(std::move(log)) {}
  ~CCli() {
    proc_.Stop(5000);
    // ZV_TEST_LOG: the engine's log too; ZV_TEST_OUTPUT: the CLI's own output.
    if (std::getenv("ZV_TEST_LOG") || std::getenv("ZV_TEST_OUTPUT"))
      std::fprintf(stderr, "---- %s\n%s", log_.c_str(), Log().c_str());
  }

  bool Start(const std::string& torrent, const std::string& save, const std::string& address) {
    address_ = address;
    port_ = FreePort(address.c_str());
    std::vector<std::string> argv = {ZV_CLI_PATH, "--save", save, "--bind", address,
                                     "--port", std::to_string(port_) + "-" + std::to_string(port_ + 5)};
    if (std::getenv("ZV_TEST_LOG")) argv.push_back("-v");
    argv.push_back(torrent);
    return proc_.Start(argv, log_, {"XDG_CONFIG_HOME=" + config_});
  }
  int Wait(int timeout_ms) { return proc_.Wait(timeout_ms); }
  void Signal(int sig) { proc_.Signal(sig); }
  std::string Log() const { return ReadFile(log_); }
  // The text after the first line that starts with prefix; "" when none.
  std::string Line(const std::string& prefix) const {
    std::istringstream in(Log());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
  }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  const std::string config_, log_;
  ChildProcess proc_;
  std::string address_;
  uint16_t port_ = 0;
};

struct SDownloadCase {
  const char* name;
  int64_t piece_length;
  std::vector<TreeFile> files;  // one: a single-file torrent
};
void PrintTo(const SDownloadCase& c, std::ostream* os) { *os << c.name; }

class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_.Start()) << tracker_.Log();
  }

  // The seeder's data under seed/, its torrent announcing to our tracker.
  void MakeData(const SDownloadCase& c) {
    if (c.files.size() == 1) {
      source_ = tmp_ / ("seed/" + c.files[0].path);
      ASSERT_TRUE(MakeRandomFile(source_, c.files[0].size, 2024));
    } else {
      source_ = tmp_ / "seed/tree";
      ASSERT_TRUE(MakeTree(source_, c.files, 2024));
    }
    TorrentOptions topt;
    topt.piece_length = c.piece_length;
    topt.announce = {tracker_.AnnounceUrl()};
    torrent_ = tmp_ / "t.torrent";
    ASSERT_TRUE(MakeTorrentLibtorrent(source_, torrent_, topt));
    auto info = LibtorrentInfo(torrent_);
    ASSERT_TRUE(info);
    info_ = *info;
    ASSERT_TRUE(tracker_.AddToWhitelist(info_.info_hash));
  }

  bool StartSeeder(LibtorrentPeer& seed, int64_t upload_limit = 0) {
    LibtorrentPeer::Options opt(torrent_, tmp_ / "seed");
    opt.encryption = false;
    opt.upload_limit = upload_limit;
    opt.max_seconds = 300;
    return seed.Start(opt) && seed.WaitSeeding(20000) && seed.WaitAnnounced(20000);
  }

  void ExpectSameData() {
    for (const TorrentFileInfo& f : info_.files) {
      EXPECT_TRUE(SameFileContents(tmp_ / ("seed/" + f.path), tmp_ / ("ours/" + f.path))) << f.path;
    }
  }

  // "N" of a summary text "... N pieces ..." after the given words.
  static long Number(const std::string& text, const std::string& after) {
    const size_t at = text.find(after);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + after.size());
  }

  TempDir tmp_, config_;
  OpentrackerProcess tracker_;
  std::string source_, torrent_;
  TorrentInfo info_;
};

class DownloadCases : public DownloadE2E, public ::testing::WithParamInterface<SDownloadCase> {};

TEST_P(DownloadCases, FromALibtorrentSeederFoundThroughTheTracker) {
  const SDownloadCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeData(c));
  LibtorrentPeer seed;
  ASSERT_TRUE(StartSeeder(seed)) << seed.Log();

  CCli cli(config_.path(), tmp_ / "cli.log");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  const int rc = cli.Wait(kDownloadTimeoutMs);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(rc, 0) << cli.Log() << seed.Log();
  ExpectSameData();
  // The tracker heard "completed" before our "stopped": it counts one
  // download (the seeder started complete and counts none).
  EXPECT_EQ(tracker_.Scrape(info_.info_hash).downloaded, 1) << cli.Log();

  const std::string log = cli.Log();
  EXPECT_EQ(log.find("\033[K"), std::string::npos) << "plain lines when not on a terminal";
  // The progress names the tracker's outcome and the peers it gave: the
  // seeder is the one peer besides ourselves. The summary names the answer
  // to "completed": the same two, nobody new.
  EXPECT_NE(log.find(", tracker: 1 new, 0 updated, 1 dropped. (1 peers received)"), std::string::npos) << log;
  const std::string tracker = cli.Line("tracker: ");
  EXPECT_NE(tracker.find("0 new, 0 updated, 2 dropped."), std::string::npos) << log;
  EXPECT_EQ(Number(tracker, "("), 0) << tracker;
  const std::string n = std::to_string(info_.num_pieces);
  EXPECT_NE(log.find(": " + n + " of " + n + " pieces verified\n"), std::string::npos) << log;
  // Our connection came from the bound address, and our "stopped" took us
  // out of the tracker's list again.
  EXPECT_TRUE(seed.WaitPeerConnected(2000, cli.address())) << seed.Log();
  for (const std::string& peer : tracker_.Peers(info_.info_hash)) {
    EXPECT_EQ(peer.find(cli.address() + ":"), std::string::npos) << peer;
  }

  // A second run finds everything on disk and fetches nothing.
  CCli again(config_.path(), tmp_ / "cli2.log");
  ASSERT_TRUE(again.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  ASSERT_EQ(again.Wait(60000), 0) << again.Log();
  EXPECT_EQ(again.Line("on disk at start: "), n + " pieces; fetched: 0 pieces, 0B of piece data received")
      << again.Log();
  EXPECT_EQ(tracker_.Scrape(info_.info_hash).downloaded, 1) << "a run that fetched nothing completed nothing";
  // On a terminal the progress line is redrawn in place.
  if (HaveProgram("script")) {
    const std::string cmd = "env XDG_CONFIG_HOME=" + config_.path() + " " + ZV_CLI_PATH + " --bind " +
                            NextLoopbackAddress() + " " + torrent_;
    auto tty = RunCommand({"script", "-qec", cmd, "/dev/null"}, 60000);
    EXPECT_EQ(tty.exit_code, 0) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[K" + info_.name + ": 100.0% (" + n + "/" + n + " pieces)"), std::string::npos)
        << tty.out;
  }
  std::printf("%s: %s in %.2f s (%.1f MiB/s wall, process start to exit); %s\n", c.name,
              std::to_string(info_.total_size).c_str(), secs,
              static_cast<double>(info_.total_size) / (1 << 20) / secs, cli.Line("time: ").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Torrents, DownloadCases,
    ::testing::Values(
        SDownloadCase{"single64MiB", 256 * 1024, {{"big.bin", 64 << 20}}},
        // Nested folders, odd sizes, an empty file in the middle, a short last
        // piece (932,100 bytes in 29 pieces).
        SDownloadCase{"tree",
                      32768,
                      {{"a/one.bin", 100001},
                       {"a/b/c/two.bin", 1},
                       {"a/b/empty.bin", 0},
                       {"d/three.bin", 777777},
                       {"z.bin", 54321}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadE2E, ASeederThatLearnsOfUsFromTheTrackerDialsOurListener) {
  ASSERT_NO_FATAL_FAILURE(MakeData({"incoming", 65536, {{"data.bin", 4 * 1024 * 1024 + 4321}}}));
  // We announce first and hear of nobody; the tracker's interval is half an
  // hour, so the data can only come over a connection the seeder makes.
  CCli cli(config_.path(), tmp_ / "cli.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  ASSERT_TRUE(WaitFor([&] { return tracker_.Peers(info_.info_hash).size() == 1; }, 20000)) << cli.Log();
  EXPECT_EQ(tracker_.Peers(info_.info_hash)[0], cli.address() + ":" + std::to_string(cli.port()))
      << "the announce leaves from the bound address with the listening port";

  LibtorrentPeer seed;
  ASSERT_TRUE(StartSeeder(seed)) << seed.Log();
  ASSERT_EQ(cli.Wait(kDownloadTimeoutMs), 0) << cli.Log() << seed.Log();
  ExpectSameData();
  EXPECT_EQ(Number(cli.Line("tracker: "), "("), 0) << cli.Log();
  EXPECT_EQ(tracker_.Scrape(info_.info_hash).downloaded, 1) << cli.Log();
  const PeerStatus status = seed.Status();
  EXPECT_NE(std::find(status.connected_ips.begin(), status.connected_ips.end(), cli.address()),
            status.connected_ips.end())
      << seed.Log();
}

TEST_F(DownloadE2E, KilledHalfWayResumesWithoutFetchingVerifiedPiecesAgain) {
  constexpr int64_t kPiece = 65536;
  ASSERT_NO_FATAL_FAILURE(MakeData({"resume", kPiece, {{"data.bin", 16 * 1024 * 1024 - 777}}}));
  // First a seeder that holds only the first half (and fetches nothing), so
  // the first run cannot get further than half way; killed there.
  ASSERT_TRUE(CopyTorrentFiles(info_, tmp_ / "seed", tmp_ / "half", [](const TorrentFileInfo&) { return true; }));
  std::vector<int> second_half;
  for (int i = info_.num_pieces / 2; i < info_.num_pieces; ++i) second_half.push_back(i);
  ASSERT_TRUE(ClobberPieces(info_, tmp_ / "half", second_half));
  const int half = info_.num_pieces / 2;
  const std::string address = NextLoopbackAddress();
  {
    LibtorrentPeer partial;
    LibtorrentPeer::Options opt(torrent_, tmp_ / "half");
    opt.encryption = false;
    opt.no_download = true;
    opt.max_seconds = 300;
    ASSERT_TRUE(partial.Start(opt) && partial.WaitPieces(half, 20000) && partial.WaitAnnounced(20000))
        << partial.Log();
    CCli cli(config_.path(), tmp_ / "cli1.log");
    ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", address));
    // Its progress line says when all the seeder has is verified.
    const std::string at_half = "(" + std::to_string(half) + "/" + std::to_string(info_.num_pieces) + " pieces)";
    ASSERT_TRUE(WaitFor([&] { return cli.Log().find(at_half) != std::string::npos; }, 60000))
        << cli.Log() << partial.Log();
    cli.Signal(SIGKILL);
    EXPECT_EQ(cli.Wait(5000), -1) << "killed";
  }

  LibtorrentPeer seed;
  ASSERT_TRUE(StartSeeder(seed)) << seed.Log();
  CCli cli(config_.path(), tmp_ / "cli2.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", address));
  ASSERT_EQ(cli.Wait(kDownloadTimeoutMs), 0) << cli.Log() << seed.Log();
  ExpectSameData();
  EXPECT_EQ(tracker_.Scrape(info_.info_hash).downloaded, 1) << "completed once, in the run that resumed";
  const std::string log = cli.Log();
  EXPECT_NE(log.find("Resuming data.bin from the configuration"), std::string::npos) << log;
  const std::string summary = cli.Line("on disk at start: ");
  const long on_disk = Number(summary, "");
  const long fetched = Number(summary, "fetched: ");
  EXPECT_EQ(on_disk + fetched, info_.num_pieces) << log;
  // The pieces fetched before the kill were found by the start-up check (a
  // few in flight at the kill may be lost) and none of them came again.
  EXPECT_GE(on_disk, half - 8) << log;
  EXPECT_LE(on_disk, half) << log;
  ASSERT_TRUE(WaitFor([&] { return seed.Status().peers == 0; }, 10000)) << seed.Log();
  const int64_t sent = seed.Status().uploaded;
  EXPECT_LE(sent, info_.total_size - on_disk * kPiece) << "the second run fetched verified pieces again";
  std::printf("resumed with %ld of %d pieces on disk; the seeder then sent %lld bytes\n", on_disk,
              info_.num_pieces, static_cast<long long>(sent));
}

// Stopped by a signal: the resume data is saved, the status tells which
// signal, and the torrent is in the configuration for the next run.
TEST_F(DownloadE2E, ASignalSavesTheResumeDataAndExitsWithItsStatus) {
  ASSERT_NO_FATAL_FAILURE(MakeData({"signal", 65536, {{"lonely.bin", 1024 * 1024}}}));
  struct SCase {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.sig);
    TempDir config;
    CCli cli(config.path(), tmp_ / ("signal" + std::to_string(c.sig) + ".log"));
    ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
    // Nobody seeds: it waits for peers after its announce.
    ASSERT_TRUE(WaitFor([&] { return cli.Log().find("peers received)") != std::string::npos; }, 20000)) << cli.Log();
    cli.Signal(c.sig);
    EXPECT_EQ(cli.Wait(15000), c.status) << cli.Log();
    EXPECT_NE(cli.Log().find("stopped by signal " + std::to_string(c.sig)), std::string::npos) << cli.Log();
    const std::string cfg = ReadFile(config.path() + "/ZorvaneTorrent/ZorvaneTorrent.cfg");
    EXPECT_NE(cfg.find(torrent_), std::string::npos) << "the torrent stays in the configuration";
    EXPECT_NE(cfg.find("BitField"), std::string::npos);
  }
}

// Stopped while it waits for the tracker's answer to "completed", with every
// piece verified: the download is complete, and the status says so.
TEST_F(DownloadE2E, ASignalAfterTheLastPieceVerifiedExitsZero) {
  const std::string source = tmp_ / "seed/done.bin";
  ASSERT_TRUE(MakeRandomFile(source, 2 * 1024 * 1024 + 123, 77));
  // The seeder's copy of the torrent names no tracker; ours names a scripted
  // one that gives the seeder's address once and then never answers again.
  const std::string seed_torrent = tmp_ / "seed.torrent";
  ASSERT_TRUE(MakeTorrentLibtorrent(source, seed_torrent, {65536, {}, false}));
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(seed_torrent, tmp_ / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt) && seed.WaitSeeding(20000)) << seed.Log();

  CScriptedHttpServer tracker;
  ASSERT_TRUE(tracker.Start(CScriptedHttpServer::Hang()));
  const std::optional<uint32_t> ip = [&]() -> std::optional<uint32_t> {
    unsigned a, b, c, d;
    if (std::sscanf(seed.address().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::nullopt;
    return (a << 24) | (b << 16) | (c << 8) | d;
  }();
  ASSERT_TRUE(ip);
  const char peer[6] = {static_cast<char>(*ip >> 24), static_cast<char>(*ip >> 16), static_cast<char>(*ip >> 8),
                        static_cast<char>(*ip), static_cast<char>(seed.port() >> 8), static_cast<char>(seed.port())};
  const std::string body = "d8:intervali1800e5:peers6:" + std::string(peer, 6) + "e";
  tracker.Push(CScriptedHttpServer::Reply("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\n\r\n" + body));
  const std::string ours = tmp_ / "ours.torrent";
  ASSERT_TRUE(MakeTorrentLibtorrent(source, ours, {65536, {tracker.Url()}, false}));
  const auto seed_info = LibtorrentInfo(seed_torrent), our_info = LibtorrentInfo(ours);
  ASSERT_TRUE(seed_info && our_info);
  ASSERT_EQ(seed_info->info_hash, our_info->info_hash);
  const std::string n = std::to_string(our_info->num_pieces);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir config, save;
    const size_t before = tracker.RequestCount();
    if (sig == SIGINT) {
      tracker.Push(CScriptedHttpServer::Reply("HTTP/1.0 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    CCli cli(config.path(), tmp_ / ("done" + std::to_string(sig) + ".log"));
    ASSERT_TRUE(cli.Start(ours, save.path(), NextLoopbackAddress()));
    // Every piece verified, and the announce that tells "completed" is out
    // (and hangs).
    ASSERT_TRUE(WaitFor([&] { return cli.Log().find("(" + n + "/" + n + " pieces)") != std::string::npos &&
                                     tracker.RequestCount() >= before + 2; },
                        30000))
        << cli.Log() << seed.Log();
    EXPECT_NE(tracker.Requests().back().find("event=completed"), std::string::npos) << tracker.Requests().back();
    // The "stopped" at shutdown is answered by a close, so the exit need not
    // wait out its deadline.
    tracker.Push(CScriptedHttpServer::CloseAtOnce());
    cli.Signal(sig);
    EXPECT_EQ(cli.Wait(15000), 0) << cli.Log();
    EXPECT_NE(cli.Log().find(": " + n + " of " + n + " pieces verified\n"), std::string::npos) << cli.Log();
    EXPECT_TRUE(SameFileContents(source, save.path() + "/done.bin"));
  }
}

// The download mode's own arguments: bad ones are refused before anything
// starts, with one line saying why.
TEST(DownloadArgs, BadPortsAndAddressesAreRefused) {
  TempDir tmp;
  const std::string torrent = tmp / "t.torrent";
  ASSERT_TRUE(MakeRandomFile(tmp / "d.bin", 40000, 1));
  ASSERT_TRUE(MakeTorrentLibtorrent(tmp / "d.bin", torrent, {16384, {"http://127.0.0.1:1/a"}, false}));
  struct SCase {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--port", "0", torrent}, 2, "--port needs"},
      {{"--port", "70000", torrent}, 2, "--port needs"},
      {{"--port", "5000-4000", torrent}, 2, "--port needs"},
      {{"--port", "12x", torrent}, 2, "--port needs"},
      {{"--port"}, 2, "--port needs"},
      {{"--bind"}, 2, "--bind needs"},
      {{"--bind", "localhost", "--save", tmp / "out", torrent}, 1, "numeric IPv4"},
      {{"--save", tmp / "out", tmp / "absent.torrent"}, 1, "no such file"},
      {{torrent}, 1, "--save DIR"},
  };
  for (const SCase& c : cases) {
    std::vector<std::string> argv = {ZV_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunCommand(argv, 30000, {"XDG_CONFIG_HOME=" + tmp.path() + "/config"});
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  auto help = RunCommand({ZV_CLI_PATH, "--help"}, 10000);
  for (const char* word : {"--bind ADDRESS", "--port MIN[-MAX]", "130 or 143"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
