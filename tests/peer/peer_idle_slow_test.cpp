// A connection on which neither side has anything to say survives past the
// two minutes after which peers drop silent connections: our keep-alives.
// Real time, real libtorrent leecher (it has nothing, so no one is
// interested); about three and a half minutes.
#include <gtest/gtest.h>

#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "peers_only.h"
#include "platform/socket_test_util.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "torrent/lifecycle_util.h"

using namespace zvtest;

namespace {

TEST(PeerIdleSlow, AnIdleConnectionSurvivesThreeMinutes) {
  TempDir tmp;
  ASSERT_TRUE(MakeRandomFile(tmp / "src/data.bin", 1 << 20, 3));
  TorrentOptions topt;
  topt.piece_length = 65536;
  topt.announce = {"http://127.0.0.1:1/announce"};
  ASSERT_TRUE(MakeTorrentLibtorrent(tmp / "src/data.bin", tmp / "t.torrent", topt));
  ASSERT_TRUE(WriteFile(tmp / "theirs/.keep", ""));
  ASSERT_TRUE(WriteFile(tmp / "ours/.keep", ""));

  LibtorrentPeer leech;
  LibtorrentPeer::Options opt(tmp / "t.torrent", tmp / "theirs");
  opt.encryption = false;
  opt.max_seconds = 400;
  ASSERT_TRUE(leech.Start(opt));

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
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->AddTrackerPeer({leech.address(), leech.port(), std::nullopt}), EAddPeerResult::Created);
  ASSERT_TRUE(PumpUntil([&] { return peers->Counts().connected() == 1; }, 15000)) << leech.Log();
  CRefCountPtrT<ZVPeer> peer = peers->Peers().front();
  CRefCountPtrT<ZVSocket> socket = peer->Socket();
  ASSERT_TRUE(socket);

  // 210 s of silence from both sides but our keep-alives.
  EXPECT_FALSE(PumpUntil([&] { return peer->Socket() != socket; }, 210000)) << "the idle connection was dropped\n"
                                                                            << leech.Log();
  EXPECT_GE(peer->State(), EPeerState::Connected);
  EXPECT_EQ(leech.Status().peers, 1);

  // The test's own references go first, or they would keep the socket.
  socket.reset();
  peer.reset();
  torrent->Close();
  (void)PumpUntil([] { return false; }, 100);
  queue->Stop();
  EXPECT_TRUE(zvpeer::AllSocketsDestroyed()) << "a socket was not destroyed";
}

}  // namespace
