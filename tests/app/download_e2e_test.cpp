// zorvane-cli downloading for real: opentracker on 127.0.0.1, a libtorrent
// seeder on its own 127.X.Y.Z address, and our CLI bound to another one with
// its own configuration folder. A 64 MiB file and a tree of odd files come
// through byte for byte; a seeder that only learns of us from the tracker
// dials our listener (on the next port of its range when the first is taken);
// a download killed or interrupted half way resumes from what is on disk
// without fetching those pieces again; plain progress lines come every two
// seconds. Each completed download is counted by the tracker once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/small_fs.h"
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

  // prefix: a program that runs the CLI (a resource limit set first); extra:
  // more options; first_port: the start of the port range (0: a free port there).
  bool Start(const std::string& torrent, const std::string& save, const std::string& address,
             const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extra = {},
             uint16_t first_port = 0) {
    address_ = address;
    port_ = first_port ? first_port : FreePort(address.c_str());
    std::vector<std::string> argv = prefix;
    for (const std::string& a :
         {std::string(ZV_CLI_PATH), std::string("--save"), save, std::string("--bind"), address,
          std::string("--port"), std::to_string(port_) + "-" + std::to_string(port_ + 5)})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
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

// A port of address held by a listening socket of the test (as another program
// would), with the port after it free when it was found.
class CTakenPort {
 public:
  explicit CTakenPort(const std::string& address) {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      const uint16_t p = FreePort(address.c_str());
      if (p == 0 || p == 65535) continue;
      const int fd = Listen(address, p);
      if (fd < 0) continue;
      const int next = Listen(address, static_cast<uint16_t>(p + 1));
      if (next < 0) {
        ::close(fd);
        continue;
      }
      ::close(next);
      fd_ = fd;
      port_ = p;
    }
  }
  ~CTakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  CTakenPort(const CTakenPort&) = delete;
  CTakenPort& operator=(const CTakenPort&) = delete;
  uint16_t port() const { return port_; }  // 0 when none was found

 private:
  static int Listen(const std::string& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int fd_ = -1;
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
  void SetUp() override { ASSERT_TRUE(tracker_.Start()) << tracker_.Log(); }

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
  // seeder is the one peer besides ourselves. The summary gives the run's
  // totals (the reply to "started" gave the seeder), then the answer to
  // "completed": the same two, nobody new.
  EXPECT_NE(log.find(", tracker: 1 new, 0 updated, 1 dropped. (1 peers received)"), std::string::npos) << log;
  EXPECT_EQ(cli.Line("tracker: "), "2 replies, 1 peers received in all; the last: 0 new, 0 updated, 2 dropped.")
      << log;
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
  } else {
    EXPECT_FALSE(ToolsRequired()) << "script (util-linux) is not installed: the terminal case is untested";
  }
  std::printf("%s: %s in %.2f s (%.1f MiB/s wall, process start to exit); %s\n", c.name,
              std::to_string(info_.total_size).c_str(), secs,
              static_cast<double>(info_.total_size) / (1 << 20) / secs, cli.Line("time: ").c_str());
}

INSTANTIATE_TEST_SUITE_P(Torrents, DownloadCases,
                         ::testing::Values(SDownloadCase{"single64MiB", 256 * 1024, {{"big.bin", 64 << 20}}},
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
  // hour, so the data can only come over a connection the seeder makes. The
  // first port of our --port range is taken by another program: we listen on
  // the next one, and that is the port the tracker hands out.
  const std::string address = NextLoopbackAddress();
  CTakenPort taken(address);
  ASSERT_NE(taken.port(), 0);
  const uint16_t listening = taken.port() + 1;
  CCli cli(config_.path(), tmp_ / "cli.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", address, {}, {}, taken.port()));
  ASSERT_TRUE(WaitFor([&] { return !cli.Line("Listening on ").empty(); }, 20000)) << cli.Log();
  EXPECT_EQ(cli.Line("Listening on "), address + ":" + std::to_string(listening)) << cli.Log();
  // Waited for by scrape, not by listing the peers: a listing joins the swarm
  // for a moment, and an announce of ours answered in that moment would be
  // given the probe.
  ASSERT_TRUE(WaitFor([&] { return tracker_.Scrape(info_.info_hash).incomplete == 1; }, 20000)) << cli.Log();
  EXPECT_EQ(tracker_.Peers(info_.info_hash)[0], address + ":" + std::to_string(listening))
      << "the announce leaves from the bound address with the listening port";

  LibtorrentPeer seed;
  ASSERT_TRUE(StartSeeder(seed)) << seed.Log();
  ASSERT_EQ(cli.Wait(kDownloadTimeoutMs), 0) << cli.Log() << seed.Log();
  ExpectSameData();
  // The tracker gave nobody in the whole run: the seeder came to us.
  EXPECT_EQ(Number(cli.Line("tracker: "), "replies, "), 0) << cli.Log();
  EXPECT_GE(Number(cli.Line("tracker: "), ""), 1) << cli.Log();
  EXPECT_EQ(tracker_.Scrape(info_.info_hash).downloaded, 1) << cli.Log();
  const PeerStatus status = seed.Status();
  EXPECT_NE(std::find(status.connected_ips.begin(), status.connected_ips.end(), cli.address()),
            status.connected_ips.end())
      << seed.Log();
}

// How the first run of a resumed download ends: killed outright, or stopped
// gracefully (SIGINT, as Ctrl+C sends), which saves the resume data on the way out.
struct SStopCase {
  const char* name;
  int sig;
  int status;          // the first run's exit status (-1: died by the signal)
  int lost_in_flight;  // verified pieces the stop may lose
};
void PrintTo(const SStopCase& c, std::ostream* os) { *os << c.name; }

class StoppedHalfWay : public DownloadE2E, public ::testing::WithParamInterface<SStopCase> {};

TEST_P(StoppedHalfWay, ResumesWithoutFetchingVerifiedPiecesAgain) {
  const SStopCase& c = GetParam();
  constexpr int64_t kPiece = 65536;
  ASSERT_NO_FATAL_FAILURE(MakeData({"resume", kPiece, {{"data.bin", 16 * 1024 * 1024 - 777}}}));
  // First a seeder that holds only the first half (and fetches nothing), so
  // the first run cannot get further than half way; stopped there.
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
    cli.Signal(c.sig);
    EXPECT_EQ(cli.Wait(15000), c.status) << cli.Log();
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
  // The pieces fetched before the stop were found by the start-up check (a
  // kill may lose a few in flight) and none of them came again.
  EXPECT_GE(on_disk, half - c.lost_in_flight) << log;
  EXPECT_LE(on_disk, half) << log;
  ASSERT_TRUE(WaitFor([&] { return seed.Status().peers == 0; }, 10000)) << seed.Log();
  const int64_t sent = seed.Status().uploaded;
  EXPECT_LE(sent, info_.total_size - on_disk * kPiece) << "the second run fetched verified pieces again";
  std::printf("%s: resumed with %ld of %d pieces on disk; the seeder then sent %lld bytes\n", c.name, on_disk,
              info_.num_pieces, static_cast<long long>(sent));
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedHalfWay,
                         ::testing::Values(SStopCase{"killed", SIGKILL, -1, 8},
                                           SStopCase{"interrupted", SIGINT, 130, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// Written to a file, the progress is a plain line at most every two seconds,
// and lines keep coming while nothing happens.
TEST_F(DownloadE2E, PlainProgressLinesComeEveryTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(MakeData({"cadence", 65536, {{"quiet.bin", 1024 * 1024}}}));
  CCli cli(config_.path(), tmp_ / "cadence.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  // Nobody seeds: after its announce it waits, and only the progress moves.
  ASSERT_TRUE(WaitFor([&] { return cli.Log().find("peers received)") != std::string::npos; }, 20000)) << cli.Log();
  auto progress_lines = [&] {
    const std::string log = cli.Log();
    size_t n = 0;
    for (size_t at = log.find("peers received)\n"); at != std::string::npos;
         at = log.find("peers received)\n", at + 1))
      ++n;
    return n;
  };
  // The arrival time of each new line, seen by polling the log every 20 ms.
  std::vector<std::chrono::steady_clock::time_point> seen;
  size_t count = progress_lines();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (seen.size() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = progress_lines();
    if (now == count) continue;
    count = now;
    seen.push_back(std::chrono::steady_clock::now());
  }
  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(15000), 143) << cli.Log();
  ASSERT_EQ(seen.size(), 4u) << "lines stopped coming:\n" << cli.Log();
  for (size_t i = 1; i < seen.size(); ++i) {
    // Two seconds apart at least. A line the polling saw late (a busy
    // machine) makes the next gap look shorter, hence the margin; a cadence
    // of one second or less still fails.
    EXPECT_GE(seen[i] - seen[i - 1], std::chrono::milliseconds(1500)) << i << "\n" << cli.Log();
  }
  EXPECT_EQ(cli.Log().find('\r'), std::string::npos) << "redrawn in place though not on a terminal";
}

// Download only: a leecher connected to us while we hold pieces it wants gets
// none of them. The same leecher also dials a partial seeder holding a part
// of what we hold, which shows it takes data wherever it is offered. Nobody
// can find anybody through the tracker (its URL is refused), so the only
// connections are the leecher's.
TEST_F(DownloadE2E, ALeecherConnectedToUsReceivesNothing) {
  constexpr int64_t kPiece = 16384;  // one block a piece: any block sent completes a piece
  source_ = tmp_ / "seed/shared.bin";
  ASSERT_TRUE(MakeRandomFile(source_, 128 * kPiece, 99));
  TorrentOptions topt;
  topt.piece_length = kPiece;
  topt.announce = {"http://127.0.0.1:1/announce"};
  torrent_ = tmp_ / "t.torrent";
  ASSERT_TRUE(MakeTorrentLibtorrent(source_, torrent_, topt));
  auto parsed = LibtorrentInfo(torrent_);
  ASSERT_TRUE(parsed);
  info_ = *parsed;
  // Three parts: we hold A and B, the other peer only A, and nobody C. The
  // leecher can get A from the other peer (the control), and B only from us;
  // it has nothing we lack, so we never finish and close our connections.
  const int third = info_.num_pieces / 3;
  std::vector<int> not_a, part_c;
  for (int i = third; i < info_.num_pieces; ++i) not_a.push_back(i);
  for (int i = 2 * third; i < info_.num_pieces; ++i) part_c.push_back(i);
  const int ours_count = 2 * third;
  auto all = [](const TorrentFileInfo&) { return true; };
  // Ours: A and B on disk before the start (found by the start-up check).
  ASSERT_TRUE(CopyTorrentFiles(info_, tmp_ / "seed", tmp_ / "ours", all));
  ASSERT_TRUE(ClobberPieces(info_, tmp_ / "ours", part_c));
  // The other's: A alone.
  ASSERT_TRUE(CopyTorrentFiles(info_, tmp_ / "seed", tmp_ / "other", all));
  ASSERT_TRUE(ClobberPieces(info_, tmp_ / "other", not_a));

  CCli cli(config_.path(), tmp_ / "cli.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  const std::string holding =
      "(" + std::to_string(ours_count) + "/" + std::to_string(info_.num_pieces) + " pieces)";
  ASSERT_TRUE(WaitFor([&] { return cli.Log().find(holding) != std::string::npos; }, 30000)) << cli.Log();
  const std::string listening = cli.Line("Listening on ");
  ASSERT_FALSE(listening.empty()) << cli.Log();

  LibtorrentPeer other;
  LibtorrentPeer::Options sopt(torrent_, tmp_ / "other");
  sopt.encryption = false;
  sopt.no_download = true;
  sopt.max_seconds = 300;
  ASSERT_TRUE(other.Start(sopt) && other.WaitPieces(third, 20000)) << other.Log();

  LibtorrentPeer leech;
  LibtorrentPeer::Options lopt(torrent_, tmp_ / "leech");
  lopt.encryption = false;
  lopt.max_seconds = 300;
  lopt.connect = {listening, other.Endpoint()};
  ASSERT_TRUE(leech.Start(lopt)) << leech.Log();
  ASSERT_TRUE(leech.WaitPeerConnected(30000, cli.address())) << leech.Log() << cli.Log();
  // The control: everything the partial seeder has arrives.
  ASSERT_TRUE(WaitFor([&] { return leech.Status().pieces >= third; }, 60000)) << leech.Log();
  // Now only we hold what it still wants. A client that uploads would have
  // unchoked it well within this window (choking rounds last ten seconds).
  EXPECT_FALSE(WaitFor([&] { return leech.Status().pieces > third; }, 12000)) << "a leecher got pieces from us:\n"
                                                                              << leech.Log();
  EXPECT_EQ(leech.Status().pieces, third);
  EXPECT_NE(cli.Log().find(holding), std::string::npos);
  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(15000), 143) << cli.Log();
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
    ASSERT_TRUE(WaitFor([&] { return cli.Log().find("peers received)") != std::string::npos; }, 20000))
        << cli.Log();
    cli.Signal(c.sig);
    EXPECT_EQ(cli.Wait(15000), c.status) << cli.Log();
    EXPECT_NE(cli.Log().find("stopped by signal " + std::to_string(c.sig)), std::string::npos) << cli.Log();
    const std::string cfg = ReadFile(config.path() + "/ZorvaneTorrent/ZorvaneTorrent.cfg");
    EXPECT_NE(cfg.find(torrent_), std::string::npos) << "the torrent stays in the configuration";
    EXPECT_NE(cfg.find("BitField"), std::string::npos);
  }
}

// Runs the CLI with a file-size limit (where no small filesystem can be
// mounted): writes beyond it fail with EFBIG instead of killing the process.
std::vector<std::string> WithFileSizeLimit(int64_t bytes) {
  return {kPython, "-c",
          "import os,resource,signal,sys\n"
          "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
          "resource.setrlimit(resource.RLIMIT_FSIZE, (" +
              std::to_string(bytes) + ", " + std::to_string(bytes) +
              "))\n"
              "os.execv(sys.argv[1], sys.argv[1:])"};
}

// A disk that fills up does not stall the download in silence: it stops at
// once with the system's reason, saves the resume data and exits 1; with the
// data moved to a disk with room, the next run (--save there) resumes it.
TEST_F(DownloadE2E, AFullDiskEndsTheRunWithItsReasonAndTheNextRunResumesElsewhere) {
  constexpr int64_t kPiece = 65536;
  ASSERT_NO_FATAL_FAILURE(MakeData({"full", kPiece, {{"data.bin", 6 << 20}}}));
  LibtorrentPeer seed;
  ASSERT_TRUE(StartSeeder(seed)) << seed.Log();

  SmallFilesystem small;
  const std::string full = tmp_ / "small";
  std::vector<std::string> prefix;
  std::string reason = "No space left on device";
  if (!small.Mount(full, 2 << 20)) {
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
    prefix = WithFileSizeLimit(2 << 20);
    reason = "File too large";
  }
  const std::string address = NextLoopbackAddress();
  {
    CCli cli(config_.path(), tmp_ / "cli1.log");
    ASSERT_TRUE(cli.Start(torrent_, full, address, prefix));
    ASSERT_EQ(cli.Wait(kDownloadTimeoutMs), 1) << cli.Log();
    const std::string log = cli.Log();
    EXPECT_NE(log.find("zorvane-cli: cannot write " + full + "/data.bin: " + reason + "; stopped with "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the resume data is saved; once there is room, the next run resumes"), std::string::npos)
        << log;
    const std::string cfg = ReadFile(config_.path() + "/ZorvaneTorrent/ZorvaneTorrent.cfg");
    EXPECT_NE(cfg.find(full), std::string::npos) << "the torrent is remembered where it was";
  }

  // The data moves to a disk with room; the next run is told where.
  const std::string moved = tmp_ / "moved";
  ASSERT_TRUE(WriteFile(moved + "/data.bin", ReadFile(full + "/data.bin")));
  small.Unmount();
  CCli cli(config_.path(), tmp_ / "cli2.log");
  ASSERT_TRUE(cli.Start(torrent_, moved, address));
  ASSERT_EQ(cli.Wait(kDownloadTimeoutMs), 0) << cli.Log() << seed.Log();
  EXPECT_TRUE(SameFileContents(source_, moved + "/data.bin"));
  const std::string summary = cli.Line("on disk at start: ");
  EXPECT_GT(Number(summary, ""), 0) << cli.Log();
  EXPECT_EQ(Number(summary, "") + Number(summary, "fetched: "), info_.num_pieces) << cli.Log();
}

// Stopped by a signal with a configuration that cannot be written: the run
// says why nothing was saved, and neither its words nor its status (1, not
// 128 + the signal) promise a resume.
TEST_F(DownloadE2E, ASignalWithAnUnwritableConfigurationPromisesNoResume) {
  ASSERT_NO_FATAL_FAILURE(MakeData({"nosave", 65536, {{"lonely.bin", 1024 * 1024}}}));
  SmallFilesystem ro;
  const std::string config = tmp_ / "rocfg";
  if (!ro.Mount(config, 1 << 20, true)) GTEST_SKIP() << "no read-only mount here";
  CCli cli(config, tmp_ / "cli.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
  ASSERT_TRUE(WaitFor([&] { return cli.Log().find("peers received)") != std::string::npos; }, 20000)) << cli.Log();
  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(15000), 1) << cli.Log();
  const std::string log = cli.Log();
  EXPECT_NE(log.find("zorvane-cli: the configuration could not be saved: " + config +
                     "/ZorvaneTorrent/ZorvaneTorrent.cfg: Read-only file system"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("stopped by signal 15 with 0 of 16 pieces verified\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("resumes"), std::string::npos) << log;
}

// While an announce is out the progress line says "announcing", not the raw
// request; the tracker's reply headers, logged under -v, come out escaped.
TEST_F(DownloadE2E, TheTrackerStatusAndItsHeadersReachTheTerminalTamed) {
  CScriptedHttpServer http;
  ASSERT_TRUE(http.Start(CScriptedHttpServer::Hang()));
  ASSERT_TRUE(MakeRandomFile(tmp_ / "seed/quiet.bin", 200000, 4));
  torrent_ = tmp_ / "quiet.torrent";
  ASSERT_TRUE(MakeTorrentLibtorrent(tmp_ / "seed/quiet.bin", torrent_, {65536, {http.Url()}}));
  {
    CCli cli(config_.path(), tmp_ / "hang.log");
    ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress()));
    ASSERT_TRUE(WaitFor([&] { return cli.Log().find(", tracker: announcing (") != std::string::npos; }, 20000))
        << cli.Log();
    EXPECT_EQ(cli.Log().find("GET /"), std::string::npos) << cli.Log();
  }
  http.Push(
      CScriptedHttpServer::Reply("HTTP/1.0 200 OK\r\nX-Title: \033]0;owned\007\r\nX-Clear: \033[2J\r\n\r\n"
                                 "d8:intervali1800e5:peers0:e"));
  CCli cli(config_.path(), tmp_ / "reply.log");
  ASSERT_TRUE(cli.Start(torrent_, tmp_ / "ours", NextLoopbackAddress(), {}, {"-v"}));
  ASSERT_TRUE(WaitFor([&] { return cli.Log().find("tracker: 0 new, 0 updated") != std::string::npos; }, 20000))
      << cli.Log();
  const std::string log = cli.Log();
  EXPECT_NE(log.find("X-Title: \\x1B]0;owned\\x07"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Clear: \\x1B[2J"), std::string::npos) << log;
  EXPECT_EQ(log.find('\033'), std::string::npos) << "a raw escape reached the output";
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
  const char peer[6] = {static_cast<char>(*ip >> 24),        static_cast<char>(*ip >> 16),
                        static_cast<char>(*ip >> 8),         static_cast<char>(*ip),
                        static_cast<char>(seed.port() >> 8), static_cast<char>(seed.port())};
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
      tracker.Push(CScriptedHttpServer::Reply("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\n\r\n" + body));
    }
    CCli cli(config.path(), tmp_ / ("done" + std::to_string(sig) + ".log"));
    ASSERT_TRUE(cli.Start(ours, save.path(), NextLoopbackAddress()));
    // Every piece verified, and the announce that tells "completed" is out
    // (and hangs).
    ASSERT_TRUE(WaitFor(
        [&] {
          return cli.Log().find("(" + n + "/" + n + " pieces)") != std::string::npos &&
                 tracker.RequestCount() >= before + 2;
        },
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
