// zorvane-cli downloading in real swarms on loopback: from a transmission and
// from an aria2 seeder, from two partial libtorrent seeders that each lack
// what the other holds, and next to a hostile peer that serves wrong bytes and
// breaks the wire format, which must be dropped while the download completes.
// Every client runs on its own 127.X.Y.Z address, with its own configuration
// folder; the tracker is opentracker on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/swarm_clients.h"
#include "support/torrent_data.h"

namespace {

using zvtest::CliDownloader;
using zvtest::HostilePeer;
using zvtest::LibtorrentPeer;
using zvtest::OpentrackerProcess;
using zvtest::TorrentInfo;

// The program under test not starting is its fault, wherever the test runs.
#define REQUIRE_CLI_DOWNLOAD()                                    \
  do {                                                            \
    std::string why_;                                             \
    if (!CliDownloader::CanDownload(&why_)) GTEST_FAIL() << why_; \
  } while (0)

class SwarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"opentracker", "mktorrent"})
      if (!zvtest::HaveProgram(p)) ZV_CANNOT_RUN_HERE(p << " is not installed");
  }

  // Tracker up, data made under seed/, torrent made and whitelisted.
  void MakeSwarm(const std::vector<zvtest::TreeFile>& tree, const std::string& single, int64_t piece_length,
                 uint64_t seed) {
    ASSERT_TRUE(tracker_.Start()) << tracker_.Log();
    const std::string source = single.empty() ? work_ / "seed/tree" : work_ / ("seed/" + single);
    if (single.empty()) {
      ASSERT_TRUE(zvtest::MakeTree(source, tree, seed));
    } else {
      ASSERT_TRUE(zvtest::MakeRandomFile(source, tree.at(0).size, seed));
    }
    torrent_ = work_ / "swarm.torrent";
    ASSERT_TRUE(zvtest::MakeTorrentMktorrent(source, torrent_, {piece_length, {tracker_.AnnounceUrl()}}));
    auto info = zvtest::LibtorrentInfo(torrent_);
    ASSERT_TRUE(info);
    info_ = *info;
    ASSERT_TRUE(tracker_.AddToWhitelist(info_.info_hash)) << tracker_.Log();
  }

  // The tracker hands out a peer at ip: its announce has arrived.
  bool WaitListed(const std::string& ip, int timeout_ms) {
    return zvtest::WaitFor(
        [&] {
          for (const auto& p : tracker_.Peers(info_.info_hash))
            if (p.rfind(ip + ":", 0) == 0) return true;
          return false;
        },
        timeout_ms);
  }

  // Every file of the torrent is the same in both save folders.
  void ExpectSameData(const std::string& save_a, const std::string& save_b) {
    for (const auto& f : info_.files)
      EXPECT_TRUE(zvtest::SameFileContents(save_a + "/" + f.path, save_b + "/" + f.path)) << f.path;
  }

  int RunCli(CliDownloader& cli, int timeout_ms) {
    EXPECT_TRUE(cli.Start({torrent_, leech_}));
    const int rc = cli.Wait(timeout_ms);
    if (rc == -1) cli.Stop();
    return rc;
  }

  zvtest::TempDir work_;
  std::string leech_ = work_ / "leech";
  OpentrackerProcess tracker_;
  std::string torrent_;
  TorrentInfo info_;
};

// ---------------------------------------------------------------------------
// One complete seeder of another make.

enum class ESeeder { Transmission, Aria2 };
struct SSeederCase {
  const char* name;
  ESeeder seeder;
  std::vector<zvtest::TreeFile> files;
  std::string single;  // single-file torrent of files[0]; "" = a folder
  int64_t piece_length;
};

// Names the case in test listings instead of a dump of its bytes.
void PrintTo(const SSeederCase& c, std::ostream* os) { *os << c.name; }

class ReferenceSeederTest : public SwarmTest, public ::testing::WithParamInterface<SSeederCase> {};

TEST_P(ReferenceSeederTest, DownloadsEveryPieceByteIdentical) {
  REQUIRE_CLI_DOWNLOAD();
  const SSeederCase& c = GetParam();
  if (!zvtest::HaveProgram(c.seeder == ESeeder::Transmission ? "transmission-daemon" : "aria2c"))
    ZV_CANNOT_RUN_HERE(c.name << " is not installed");
  MakeSwarm(c.files, c.single, c.piece_length, 41);
  if (HasFatalFailure()) return;
  const std::string seed_dir = work_ / "seed";

  zvtest::TransmissionPeer transmission;
  zvtest::Aria2Peer aria2;
  std::string seeder_ip;
  if (c.seeder == ESeeder::Transmission) {
    zvtest::TransmissionPeer::Options o{torrent_, seed_dir};
    o.encryption = 0;
    ASSERT_TRUE(transmission.Start(o)) << transmission.Log();
    ASSERT_TRUE(transmission.WaitSeeding(20000)) << transmission.GetStatus().raw;
    seeder_ip = transmission.address();
  } else {
    ASSERT_TRUE(aria2.Start({torrent_, seed_dir})) << aria2.Log();
    ASSERT_TRUE(aria2.WaitSeeding(20000)) << aria2.GetStatus().raw;
    seeder_ip = aria2.address();
  }
  ASSERT_TRUE(WaitListed(seeder_ip, 20000)) << "the seeder never announced";

  CliDownloader cli;
  // Transmission unchokes on a 10-second timer and then serves slowly.
  const int rc = RunCli(cli, 180000);
  EXPECT_EQ(rc, 0) << cli.Tail();
  ExpectSameData(seed_dir, leech_);
  EXPECT_EQ(cli.LastPercent(), 100.0) << cli.LastProgressLine();
}

INSTANTIATE_TEST_SUITE_P(
    Seeders, ReferenceSeederTest,
    ::testing::Values(
        // Kept small: transmission serves a few MiB/s at best.
        SSeederCase{"transmission", ESeeder::Transmission, {{"", (8 << 20) + 12345}}, "data.bin", 256 * 1024},
        SSeederCase{
            "aria2",
            ESeeder::Aria2,
            {{"a.bin", (3 << 20) + 17}, {"sub/b.bin", (5 << 20) - 3}, {"sub/deep/c.bin", 1000}, {"z.bin", 4 << 20}},
            "",
            128 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two partial seeders: each holds pieces the other lacks, so completion needs
// both. A: pieces [0, 40), B: [24, 64), overlapping in [24, 40).

TEST_F(SwarmTest, TwoPartialSeedersTogetherCompleteTheDownload) {
  REQUIRE_CLI_DOWNLOAD();
  constexpr int kPieces = 64;
  MakeSwarm({{"", kPieces * 256 * 1024 - 1000}}, "data.bin", 256 * 1024, 42);
  if (HasFatalFailure()) return;
  ASSERT_EQ(info_.num_pieces, kPieces);
  const std::string full = work_ / "seed";
  const std::string dir_a = work_ / "seed_a", dir_b = work_ / "seed_b";
  auto all = [](const zvtest::TorrentFileInfo&) { return true; };
  ASSERT_TRUE(zvtest::CopyTorrentFiles(info_, full, dir_a, all));
  ASSERT_TRUE(zvtest::CopyTorrentFiles(info_, full, dir_b, all));
  std::vector<int> not_a, not_b;
  for (int i = 0; i < kPieces; ++i) {
    if (i >= 40) not_a.push_back(i);
    if (i < 24) not_b.push_back(i);
  }
  ASSERT_TRUE(zvtest::ClobberPieces(info_, dir_a, not_a));
  ASSERT_TRUE(zvtest::ClobberPieces(info_, dir_b, not_b));

  LibtorrentPeer a, b;
  for (auto [peer, dir, held] : {std::tuple{&a, dir_a, 40}, std::tuple{&b, dir_b, 40}}) {
    LibtorrentPeer::Options o{torrent_, dir};
    o.no_download = true;
    o.encryption = false;
    ASSERT_TRUE(peer->Start(o)) << peer->Log();
    ASSERT_TRUE(peer->WaitPieces(held, 20000)) << peer->Log();
    ASSERT_TRUE(peer->WaitAnnounced(10000)) << peer->Log();
  }

  CliDownloader cli;
  EXPECT_EQ(RunCli(cli, 120000), 0) << cli.Tail();
  ExpectSameData(full, leech_);
  // Each partial seeder served us, and neither fetched anything.
  for (LibtorrentPeer* p : {&a, &b}) {
    EXPECT_TRUE(p->WaitPeerConnected(1000, cli.address())) << p->Log();
    EXPECT_GT(p->Status().uploaded, 0) << p->Log();
    EXPECT_EQ(p->Status().pieces, 40);
  }
}

// ---------------------------------------------------------------------------
// A hostile peer claims every piece and answers every request with wrong
// bytes; its probe connections send a 4 MiB length prefix and a HAVE past the
// last piece. An honest libtorrent seeder, slowed so the download lasts several
// seconds, holds the real data.

// A peer that unchokes, takes requests and never answers them, next to an
// honest seeder: the blocks it holds are asked of the seeder too once nothing
// else is left (and cancelled on the silent peer), so the download does not
// wait out the request time-outs (75 s and more); the idle seeder's
// connection stays open to the end.
TEST_F(SwarmTest, AnUnresponsivePeerDoesNotHoldTheLastBlocks) {
  REQUIRE_CLI_DOWNLOAD();
  MakeSwarm({{"", 4 << 20}}, "data.bin", 64 * 1024, 44);
  if (HasFatalFailure()) return;

  HostilePeer silent;
  HostilePeer::Options h;
  h.torrent = torrent_;
  h.tracker = tracker_.AnnounceUrl();
  h.silent = true;
  ASSERT_TRUE(silent.Start(h)) << silent.Log();
  ASSERT_TRUE(WaitListed(silent.address(), 10000));
  LibtorrentPeer honest;
  LibtorrentPeer::Options o{torrent_, work_ / "seed"};
  o.encryption = false;
  ASSERT_TRUE(honest.Start(o)) << honest.Log();
  ASSERT_TRUE(honest.WaitSeeding(20000) && honest.WaitAnnounced(10000)) << honest.Log();

  CliDownloader cli;
  ASSERT_TRUE(cli.Start({torrent_, leech_}));
  // Well below the first request time-out: only the end game gets there.
  const int rc = cli.Wait(45000);
  if (rc == -1) cli.Stop();
  ASSERT_EQ(rc, 0) << cli.Tail();
  ExpectSameData(work_ / "seed", leech_);

  // The silent peer took our requests and heard CANCELs for them (the
  // seeder dials it too: only our connection counts).
  const auto ours_closed = [&](HostilePeer::Connection* out) {
    for (const auto& c : silent.Connections()) {
      if (c.ip != cli.address() || !c.closed) continue;
      if (out) *out = c;
      return true;
    }
    return false;
  };
  ASSERT_TRUE(zvtest::WaitFor([&] { return ours_closed(nullptr); }, 10000)) << silent.Log();
  HostilePeer::Connection conn;
  ASSERT_TRUE(ours_closed(&conn));
  EXPECT_GT(conn.requests, 0) << silent.Log();
  EXPECT_GT(conn.cancels, 0) << silent.Log();
  // One connection to the seeder for the whole download.
  const std::string ours = "\"type\":\"peer_connected\",\"ip\":\"" + cli.address() + "\"";
  const std::string seed_log = honest.Log();
  size_t connections = 0;
  for (size_t at = seed_log.find(ours); at != std::string::npos; at = seed_log.find(ours, at + 1)) ++connections;
  EXPECT_EQ(connections, 1u) << seed_log;
}

TEST_F(SwarmTest, AHostilePeerIsDroppedAndTheDownloadStillCompletes) {
  REQUIRE_CLI_DOWNLOAD();
  MakeSwarm({{"", 16 << 20}}, "data.bin", 64 * 1024, 43);
  if (HasFatalFailure()) return;

  LibtorrentPeer honest;
  LibtorrentPeer::Options o{torrent_, work_ / "seed"};
  o.encryption = false;
  o.upload_limit = 2 << 20;  // ~8 s for the whole torrent
  ASSERT_TRUE(honest.Start(o)) << honest.Log();
  ASSERT_TRUE(honest.WaitSeeding(20000) && honest.WaitAnnounced(10000)) << honest.Log();

  const std::string cli_ip = zvtest::NextLoopbackAddress();
  const uint16_t cli_port = zvtest::FreePort(cli_ip.c_str());
  HostilePeer hostile;
  HostilePeer::Options h;
  h.torrent = torrent_;
  h.tracker = tracker_.AnnounceUrl();
  h.target = cli_ip + ":" + std::to_string(cli_port);
  h.probes = {"oversized", "have-beyond", "control"};
  h.probe_wait_s = 3;
  ASSERT_TRUE(hostile.Start(h)) << hostile.Log();
  ASSERT_TRUE(WaitListed(hostile.address(), 10000));

  CliDownloader cli;
  CliDownloader::Options co{torrent_, leech_};
  co.address = cli_ip;
  co.port = cli_port;
  ASSERT_TRUE(cli.Start(co));
  // A piece that failed its check is fetched again only after a 90-second
  // pause, so the three poisoned pieces finish last.
  const int rc = cli.Wait(240000);
  const double exit_t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (rc == -1) cli.Stop();
  EXPECT_EQ(rc, 0) << cli.Tail();
  ExpectSameData(work_ / "seed", leech_);

  // We dialled the hostile peer, took its wrong blocks, and dropped it well
  // before the end; its address was not dialled again.
  const auto conns = hostile.Connections();
  ASSERT_FALSE(conns.empty()) << "never connected to the hostile peer\n" << hostile.Log();
  const auto bad = std::find_if(conns.begin(), conns.end(), [](const auto& c) { return c.bad_blocks > 0; });
  ASSERT_NE(bad, conns.end()) << "the hostile peer served nothing\n" << hostile.Log();
  EXPECT_EQ(bad->ip, cli_ip);
  EXPECT_TRUE(bad->closed && bad->closed_by == "remote") << hostile.Log();
  EXPECT_LT(bad->closed_t, exit_t - 1.0) << "dropped only when the download ended\n" << hostile.Log();
  for (const auto& c : conns)
    EXPECT_FALSE(c.accepted_t > bad->closed_t && c.ip == cli_ip) << "dialled again\n" << hostile.Log();
  EXPECT_NE(cli.Log().find("BanPeer - " + hostile.address()), std::string::npos) << cli.Tail();

  // The wire-format probes were dropped; the well-behaved control was not.
  ASSERT_TRUE(hostile.WaitProbes(5000)) << hostile.Log();
  for (const auto& p : hostile.Probes()) {
    SCOPED_TRACE(p.mode);
    EXPECT_TRUE(p.connected && p.handshake) << p.error;
    EXPECT_EQ(p.dropped, p.mode != "control") << hostile.Log();
  }
}

// ---------------------------------------------------------------------------
// The hostile peer itself, against an independent client: libtorrent must
// reject its blocks and drop the malformed probes, or the test above proves
// nothing. Needs no zorvane-cli.

TEST_F(SwarmTest, TheHostilePeerIsRejectedByAnIndependentClient) {
  const std::string data = work_ / "seed/data.bin";
  ASSERT_TRUE(zvtest::MakeRandomFile(data, 4 << 20, 44));
  torrent_ = work_ / "h.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(data, torrent_, {64 * 1024, {"http://127.0.0.1:1/announce"}}));

  const std::string lt_ip = zvtest::NextLoopbackAddress();
  const uint16_t lt_port = zvtest::FreePort(lt_ip.c_str());
  HostilePeer hostile;
  HostilePeer::Options h;
  h.torrent = torrent_;
  h.target = lt_ip + ":" + std::to_string(lt_port);
  h.probes = {"oversized", "have-beyond", "control"};
  h.probe_wait_s = 2;
  ASSERT_TRUE(hostile.Start(h)) << hostile.Log();

  LibtorrentPeer leecher;
  LibtorrentPeer::Options o{torrent_, work_ / "leech"};
  o.address = lt_ip;
  o.port = lt_port;
  o.encryption = false;
  o.connect = {hostile.Endpoint()};
  ASSERT_TRUE(leecher.Start(o)) << leecher.Log();

  ASSERT_TRUE(hostile.WaitProbes(20000)) << hostile.Log();
  ASSERT_TRUE(zvtest::WaitFor(
      [&] {
        auto c = hostile.Connections();
        return !c.empty() && c[0].closed;
      },
      10000))
      << hostile.Log();
  const auto first = hostile.Connections().at(0);
  EXPECT_TRUE(first.handshake);
  EXPECT_GT(first.bad_blocks, 0);
  EXPECT_EQ(first.closed_by, "remote");
  for (const auto& p : hostile.Probes()) {
    SCOPED_TRACE(p.mode);
    EXPECT_TRUE(p.connected && p.handshake) << p.error;
    EXPECT_EQ(p.dropped, p.mode != "control") << hostile.Log();
  }
  EXPECT_EQ(leecher.Status().pieces, 0) << "a wrong block passed a hash check\n" << leecher.Log();
}

}  // namespace
