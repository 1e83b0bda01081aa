// A whole download through our peer side: a real torrent with files, its
// periodic run on the work executor, peer ticks on a timed-callback thread,
// and real ZVSockets on loopback to a libtorrent seeder. The seeder is given
// to the torrent as a record (as a tracker would); the run dials it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/torrent_assembly.h"
#include "foundation/log.h"
#include "peer/engine_hooks.h"
#include "peer/listener.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "peers_only.h"
#include "platform/socket_test_util.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "torrent/lifecycle_util.h"

using namespace zvtest;

namespace {

struct SDownloadCase {
  const char* name;
  int64_t piece_length;
  std::vector<TreeFile> files;  // one file: a single-file torrent
};

// Engine log lines go to the test's output when ZV_TEST_LOG is set.
class CPrintingLog : public CLoggable {
 public:
  void Output(uint32_t, const std::string& line) override {
    if (std::getenv("ZV_TEST_LOG")) std::fprintf(stderr, "%s\n", line.c_str());
  }
};

void PrintTo(const SDownloadCase& c, std::ostream* os) { *os << c.name; }

class PeerDownloadE2E : public ::testing::TestWithParam<SDownloadCase> {};

TEST_P(PeerDownloadE2E, FromALibtorrentSeeder) {
  const SDownloadCase& c = GetParam();
  CPrintingLog log;
  SetCurrentLogger(&log);
  struct SReset {
    ~SReset() { SetCurrentLogger(nullptr); }
  } reset_logger;
  TempDir tmp;
  std::string source;
  if (c.files.size() == 1) {
    source = tmp / ("seed/" + c.files[0].path);
    ASSERT_TRUE(MakeRandomFile(source, c.files[0].size, 91));
  } else {
    source = tmp / "seed/tree";
    ASSERT_TRUE(MakeTree(source, c.files, 91));
  }
  TorrentOptions topt;
  topt.piece_length = c.piece_length;
  topt.announce = {"http://127.0.0.1:1/announce"};  // never asked: the seeder comes as a record
  ASSERT_TRUE(MakeTorrentLibtorrent(source, tmp / "t.torrent", topt));
  auto info = LibtorrentInfo(tmp / "t.torrent");
  ASSERT_TRUE(info);

  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "t.torrent", tmp / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt));
  ASSERT_TRUE(seed.WaitSeeding(15000)) << seed.Log();

  // Our torrent: files under "ours", start-up check inline, the periodic run
  // and the peer ticks on their real threads.
  ASSERT_TRUE(WriteFile(tmp / "ours/.keep", ""));
  zvlife::CTestHashExecutor hash(true);
  STorrentEnv env = zvlife::EnvFor(tmp / "ours", &hash, CTimedCBQueue::Mode::Threaded);
  const CRefCountPtrT<CTimedCBQueue> queue = env.queue;
  CRefCountPtrT<ZVTorrentPeers> peers;
  env.make_network = zvpeer::PeersOnly(&peers);
  ZVPrefsConn core_limits;
  env.limit_parent = &core_limits;
  CRefCountPtrT<ZVTorrent> torrent = OpenTorrent(tmp / "t.torrent", nullptr, env);
  ASSERT_TRUE(torrent);
  torrent->StartHash();
  ASSERT_EQ(torrent->CheckedCount(), torrent->piece_count());
  ASSERT_EQ(torrent->VerifiedCount(), 0u);
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->AddTrackerPeer({seed.address(), seed.port(), std::nullopt}), EAddPeerResult::Created);

  const auto start = std::chrono::steady_clock::now();
  const bool done = PumpUntil([&] { return torrent->VerifiedCount() == torrent->piece_count(); }, 60000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const ZVTorrentPeers::SCounts counts = peers->Counts();
  for (const auto& p : peers->Peers()) {
    // The depth follows the measured rate up. The rate is a window average
    // sampled on the peer's tick, so a download of a second or two ends far
    // below the bound; it still ends past where a 64 KiB/s peer starts.
    EXPECT_GT(p->PipelineDepth(), NextPipelineDepth(1, 65536)) << "the depth did not follow a fast seeder";
    EXPECT_LE(p->PipelineDepth(), kMaxPipelineDepth);
  }
  std::printf("%s: %u of %u pieces in %.2f s, %u connected\n", c.name, torrent->VerifiedCount(),
              torrent->piece_count(), seconds, counts.connected());
  EXPECT_TRUE(done) << seed.Log();
  // Finished once the last pieces have left the active list (kept a few
  // seconds after their check).
  EXPECT_TRUE(PumpUntil([&] { return torrent->IsFinished(); }, 15000));
  EXPECT_TRUE(seed.WaitPeerConnected(1000));
  EXPECT_EQ(torrent->stats().JunkBytes(), 0) << "nothing arrived that was not asked for";

  torrent->Close();
  (void)PumpUntil([] { return false; }, 50);
  queue->Stop();
  EXPECT_TRUE(zvpeer::AllSocketsDestroyed()) << "a socket was not destroyed";
  EXPECT_EQ(torrent->limits().Counts(), SSlotCounts{});
  EXPECT_EQ(core_limits.Counts(), SSlotCounts{});

  for (const TorrentFileInfo& f : info->files) {
    EXPECT_TRUE(SameFileContents(tmp / ("seed/" + f.path), tmp / ("ours/" + f.path))) << f.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Torrents, PeerDownloadE2E,
    ::testing::Values(
        SDownloadCase{"single", 65536, {{"data.bin", 3 * 1024 * 1024 + 12345}}},
        SDownloadCase{
            "tree", 32768, {{"a/one.bin", 100000}, {"a/b/two.bin", 1}, {"empty.bin", 0}, {"c/three.bin", 777777}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The same torrent through the engine's own wiring: its tracker announces to
// opentracker and learns the seeder, or the seeder dials our listener.
class PeerWiringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentLogger(&log_);
    ASSERT_TRUE(tracker_.Start()) << tracker_.Log();
    ASSERT_TRUE(MakeRandomFile(tmp_ / "seed/data.bin", 2 * 1024 * 1024 + 999, 5));
    TorrentOptions topt;
    topt.piece_length = 65536;
    topt.announce = {tracker_.AnnounceUrl()};
    ASSERT_TRUE(MakeTorrentLibtorrent(tmp_ / "seed/data.bin", tmp_ / "t.torrent", topt));
    auto info = LibtorrentInfo(tmp_ / "t.torrent");
    ASSERT_TRUE(info && tracker_.AddToWhitelist(info->info_hash));
    ASSERT_TRUE(WriteFile(tmp_ / "ours/.keep", ""));
  }
  void TearDown() override {
    if (torrent_) torrent_->Close();
    (void)PumpUntil([] { return false; }, 100);
    if (queue_) queue_->Stop();
    listener_.reset();
    EXPECT_TRUE(zvpeer::AllSocketsDestroyed()) << "a socket was not destroyed";
    SetCurrentLogger(nullptr);
  }

  // with_tracker false: the peer side alone, so no tracker reply can have us
  // dial a peer that is about to dial us.
  void OpenOurs(bool with_tracker) {
    STorrentEnv env;
    if (with_tracker) {
      env.make_network = [this](ZVTorrent& t, const CBEncode& doc) {
        SAssemblyListen listen;
        listen.announced_port = [this] { return listener_ ? listener_->GetPort() : uint16_t{0}; };
        assembly_ = ZVTorrentAssembly::Create(t, doc, std::move(listen));
        peers_ = assembly_->Peers();
        return assembly_->Network();
      };
    } else {
      env.make_network = zvpeer::PeersOnly(&peers_);
    }
    const STorrentEnv live = zvlife::EnvFor(tmp_ / "ours", &hash_, CTimedCBQueue::Mode::Threaded);
    env.hash_executor = live.hash_executor;
    env.queue = queue_ = live.queue;
    env.setup_files = live.setup_files;
    env.limit_parent = &core_limits_;
    torrent_ = OpenTorrent(tmp_ / "t.torrent", nullptr, env);
    ASSERT_TRUE(torrent_);
    ASSERT_TRUE(peers_);
    torrent_->StartHash();
  }
  void ExpectDownloaded() {
    EXPECT_TRUE(PumpUntil([&] { return torrent_->VerifiedCount() == torrent_->piece_count(); }, 60000));
    EXPECT_TRUE(SameFileContents(tmp_ / "seed/data.bin", tmp_ / "ours/data.bin"));
  }

  CPrintingLog log_;
  TempDir tmp_;
  OpentrackerProcess tracker_;
  zvlife::CTestHashExecutor hash_{true};
  ZVPrefsConn core_limits_;
  CRefCountPtrT<CTimedCBQueue> queue_;
  CRefCountPtrT<ZVListener> listener_;
  CRefCountPtrT<ZVTorrent> torrent_;
  CRefCountPtrT<ZVTorrentAssembly> assembly_;
  CRefCountPtrT<ZVTorrentPeers> peers_;
};

TEST_F(PeerWiringE2E, TheTrackerNamesTheSeederAndTheRunDialsIt) {
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp_ / "t.torrent", tmp_ / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt));
  ASSERT_TRUE(seed.WaitSeeding(15000) && seed.WaitAnnounced(15000)) << seed.Log();
  OpenOurs(true);
  ASSERT_TRUE(assembly_);
  // Counted while the data comes: once complete, the torrent closes its
  // connections.
  uint32_t connected = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        connected = std::max(connected, peers_->Counts().connected());
        return torrent_->VerifiedCount() == torrent_->piece_count();
      },
      60000));
  ExpectDownloaded();
  EXPECT_GE(connected, 1u);
}

// Without a tracker: a reply naming the seeder before its own dial arrives
// would have us dial it, and the seeder then keeps our connection instead.
TEST_F(PeerWiringE2E, TheSeederDialsOurListener) {
  OpenOurs(false);
  listener_ = ZVListener::CreateListener(40000 + getpid() % 20000, 40000 + getpid() % 20000 + 50,
                                         MakeTorrentDirectory([peers = peers_](const SInfoHash& h) {
                                           return h == peers->InfoHash() ? CRefCountPtrT<IWireTorrent>(peers.get())
                                                                         : CRefCountPtrT<IWireTorrent>();
                                         }),
                                         "127.0.0.1");
  ASSERT_TRUE(listener_);
  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp_ / "t.torrent", tmp_ / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  opt.connect = {"127.0.0.1:" + std::to_string(listener_->GetPort())};
  ASSERT_TRUE(seed.Start(opt));
  // Looked at while the data comes: once complete, the torrent closes its
  // connections, since a download-only client has nothing left to gain.
  bool incoming = false;
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (const auto& p : peers_->Peers())
          if (auto s = p->Socket(); s && s->IsIncoming() && p->Pieces().Count() > 0) incoming = true;
        return torrent_->VerifiedCount() == torrent_->piece_count();
      },
      60000));
  ExpectDownloaded();
  EXPECT_GE(listener_->GetAccepts(), 1u);
  EXPECT_TRUE(incoming) << "the seeder's own connection carried the download";
}

}  // namespace
