// A torrent's assembly on its own: the torrent runs the assembly's tracker and
// peer side, a tracker's addresses go straight into the peer records (our own
// listener left out) and are dialled at the end of the reply, and a closed
// torrent's assembly takes nothing more and is found no more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/torrent_assembly.h"
#include "peer/socket.h"
#include "platform/dispatcher.h"
#include "platform/socket_test_util.h"
#include "torrent/lifecycle_util.h"

namespace {

// Two of these make the 32768 bytes of test data in Open(), so both pieces are full length and
// there is no short last piece.
constexpr uint32_t kPiece = 16384;

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is static, shared by the whole process, so the teardown compares with this
    // starting value and not with zero.
    live_before_ = ZVTorrentAssembly::LiveTrackers();
    env_ = zvlife::EnvFor(std::string(), &hash_);
    // The environment holds plain pointers to hash_ and core_limits_. Both are declared before
    // env_, so they are destroyed after it.
    env_.limit_parent = &core_limits_;
  }
  void TearDown() override {
    // Null when Open() failed. A test may have closed the torrent already, so this also relies on
    // a second Close() doing no harm.
    if (torrent_) torrent_->Close();
    // The tracker goes on the main thread once its "stopped" is out (it has
    // announced nothing, so nothing goes out).
    (void)zvtest::PumpUntil([this] { return ZVTorrentAssembly::LiveTrackers() == live_before_; }, 5000);
    // The wait's own result is dropped because a timeout shows up here. made_ and assembly_ are
    // still held at this point, so the count has to fall through the close and not through the
    // assembly's release.
    EXPECT_EQ(ZVTorrentAssembly::LiveTrackers(), live_before_);
    made_.reset();
    assembly_.reset();
    torrent_.reset();
    if (env_.queue) env_.queue->Stop();
  }

  // Opens a two-piece torrent through an assembly whose listener is
  // 127.0.0.1:self_port.
  void Open(uint16_t self_port) {
    // Called while OpenTorrentBytes runs, which is how made_ gets set. The lambda stays in env_
    // after Open() returns, so the port must be captured by value.
    env_.make_network = [this, self_port](ZVTorrent& t, const CBEncode& doc) {
      SAssemblyListen listen;
      listen.announced_port = [self_port] { return self_port; };
      listen.is_self = [self_port](const STrackerPeer& p) {
        return p.address == "127.0.0.1" && p.port == self_port;
      };
      made_ = ZVTorrentAssembly::Create(t, doc, std::move(listen));
      return made_->Network();
    };
    const std::string data = zvlife::PatternData(2 * kPiece);
    torrent_ = OpenTorrentBytes(zvlife::Bytes(zvlife::MetaInfoFor(data, kPiece)), "a.torrent", nullptr, env_);
    ASSERT_TRUE(torrent_);
    assembly_ = ZVTorrentAssembly::Of(*torrent_);
    ASSERT_TRUE(assembly_);
    // Replaces real dialling: each attempt is written down as "address:port" and a null socket is
    // returned, so no connection is made. It must be in place before a test hands over addresses.
    assembly_->Peers()->SetDialer(
        [this](CRefCountPtrT<IWireTorrent>, CRefCountPtrT<IWirePeer>, const std::string& address, uint16_t port) {
          dials_.push_back(address + ":" + std::to_string(port));
          return CRefCountPtrT<ZVSocket>();
        });
  }

  int32_t live_before_ = 0;
  zvlife::CTestHashExecutor hash_{true};
  ZVPrefsConn core_limits_;
  STorrentEnv env_;
  CRefCountPtrT<ZVTorrentAssembly> made_;
  CRefCountPtrT<ZVTorrent> torrent_;
  CRefCountPtrT<ZVTorrentAssembly> assembly_;
  std::vector<std::string> dials_;
};

TEST_F(AssemblyTest, TheTorrentRunsTheAssemblysTrackerAndPeers) {
  Open(7000);
  EXPECT_EQ(assembly_.get(), made_.get());
  // The cast comes before the comparison because an interface's base pointer can differ from the
  // pointer to the whole object.
  EXPECT_EQ(torrent_->tracker().get(), static_cast<ITorrentTracker*>(assembly_.get()));
  EXPECT_EQ(torrent_->peers().get(), static_cast<ITorrentPeers*>(assembly_->Peers().get()));
  ASSERT_TRUE(assembly_->Tracker());
  EXPECT_EQ(assembly_->Tracker()->Tiers().size(), 1u) << "the tiers come from the metainfo";
  CRefCountPtrT<ITrackerHost> host(assembly_.get());
  EXPECT_EQ(host->ListenPort(), 7000);
  EXPECT_EQ(host->InfoHash(), torrent_->info_hash());
  EXPECT_EQ(host->Left(), torrent_->LeftBytes());
}

TEST_F(AssemblyTest, AReplysAddressesBecomeRecordsAndAreDialledAtItsEnd) {
  Open(7000);
  CRefCountPtrT<ITrackerHost> host(assembly_.get());
  struct SCase {
    const char* address;
    uint16_t port;
    EAddPeerResult result;
  } cases[] = {
      {"127.0.0.1", 7000, EAddPeerResult::Unchanged},  // our own listener
      {"127.0.0.1", 7001, EAddPeerResult::Created},      {"127.0.0.2", 7000, EAddPeerResult::Created},
      {"127.0.0.2", 7000, EAddPeerResult::Unchanged},     // known already
      {"127.0.0.2", 7002, EAddPeerResult::Updated},       // a new port
      {"peer.example", 7003, EAddPeerResult::Unchanged},  // not a numeric address
      {"224.0.0.1", 7004, EAddPeerResult::Unchanged},     // multicast
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(host->AddPeer({c.address, c.port, std::nullopt}), c.result) << c.address << ":" << c.port;
  }
  EXPECT_EQ(assembly_->Peers()->Counts().records, 2u);
  EXPECT_TRUE(dials_.empty()) << "nothing is dialled before the reply is over";
  host->PeersArrived();
  (void)ProcessPosted();
  // The second address is dialled once, on its updated port 7002, and the replaced port 7000 is
  // not tried.
  EXPECT_EQ(dials_, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.2:7002"}));
}

TEST_F(AssemblyTest, AClosedTorrentsAssemblyTakesNothingAndIsFoundNoMore) {
  Open(7000);
  CRefCountPtrT<ITrackerHost> host(assembly_.get());
  // Gives the close a record to drop; without it the zero count below would prove nothing.
  EXPECT_EQ(host->AddPeer({"127.0.0.5", 7005, std::nullopt}), EAddPeerResult::Created);
  torrent_->Close();
  // The test still holds the torrent, so the lookup fails because of the close and not because the
  // object has gone.
  EXPECT_FALSE(ZVTorrentAssembly::Of(*torrent_));
  EXPECT_FALSE(assembly_->Tracker());
  EXPECT_EQ(assembly_->Peers()->Counts().records, 0u);
  EXPECT_EQ(host->AddPeer({"127.0.0.6", 7006, std::nullopt}), EAddPeerResult::Unchanged);
  EXPECT_EQ(assembly_->Peers()->Counts().records, 0u);
  // Ends a reply after the close, then runs the posted work, so a late dial would be recorded
  // before the check.
  host->PeersArrived();
  (void)ProcessPosted();
  EXPECT_TRUE(dials_.empty());
}

// Uses no fixture and sets no make_network, so it cleans up itself, closing the torrent before
// stopping its queue as TearDown does.
TEST(AssemblyOf, ATorrentOpenedWithoutAnAssemblyHasNone) {
  zvlife::CTestHashExecutor hash(true);
  STorrentEnv env = zvlife::EnvFor(std::string(), &hash);
  const std::string data = zvlife::PatternData(kPiece);
  auto torrent = OpenTorrentBytes(zvlife::Bytes(zvlife::MetaInfoFor(data, kPiece)), "b.torrent", nullptr, env);
  ASSERT_TRUE(torrent);
  EXPECT_FALSE(ZVTorrentAssembly::Of(*torrent));
  torrent->Close();
  env.queue->Stop();
}

}  // namespace
