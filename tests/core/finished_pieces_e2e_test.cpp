// A torrent downloaded through the engine as the desktop program runs it (the
// network wiring, the work and hash executors, the periodic runs on their
// threads) from a libtorrent seeder on loopback: once finished, its verified
// pieces leave the active list after their keep time and no piece object is
// left alive, while the torrent stays open.
#include <gtest/gtest.h>

#include <chrono>

#include "core/engine.h"
#include "core/torrent_assembly.h"
#include "core/torrent_wiring.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "platform/socket_test_util.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"
#include "torrent/save_location.h"

using namespace zvtest;

namespace {

TEST(FinishedPiecesE2E, AFinishedTorrentKeepsNoPieceObjectsPastTheKeepTime) {
  TempDir tmp;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  ASSERT_TRUE(MakeRandomFile(tmp / "seed/data.bin", 3 * 1024 * 1024 + 777, 17));
  TorrentOptions topt;
  topt.piece_length = 65536;
  topt.announce = {tracker.AnnounceUrl()};
  ASSERT_TRUE(MakeTorrentLibtorrent(tmp / "seed/data.bin", tmp / "t.torrent", topt));
  auto info = LibtorrentInfo(tmp / "t.torrent");
  ASSERT_TRUE(info && tracker.AddToWhitelist(info->info_hash));

  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "t.torrent", tmp / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  ASSERT_TRUE(seed.Start(opt));
  ASSERT_TRUE(seed.WaitSeeding(15000) && seed.WaitAnnounced(10000)) << seed.Log();
  ASSERT_TRUE(WriteFile(tmp / "ours/.keep", ""));

  SWiringOptions wiring_options;
  wiring_options.bind_address = "127.0.0.1";
  auto wiring = MakeRef<ZVEngineWiring>(wiring_options);
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  SEngineOptions options;
  options.config_folder = tmp / "config/ZorvaneTorrent";
  options.location = MakeRef<ZVHeadlessLocation>(tmp / "ours");
  // Shutdown's waits keep the sockets turning, as the programs' loops do.
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  ASSERT_TRUE(engine->Start(options));

  CRefCountPtrT<ZVTorrent> torrent = engine->OpenTorrent(tmp / "t.torrent");
  ASSERT_TRUE(torrent);
  CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(*torrent);
  ASSERT_TRUE(assembly && assembly->Peers());

  // The engine's own tick once a second, as the desktop's timer gives it.
  auto last_tick = std::chrono::steady_clock::now();
  auto turn = [&] {
    if (std::chrono::steady_clock::now() - last_tick >= std::chrono::seconds(1)) {
      last_tick = std::chrono::steady_clock::now();
      engine->Tick();
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return turn() || torrent->IsFinished(); }, 60000)) << seed.Log();
  const auto finished_at = std::chrono::steady_clock::now();
  EXPECT_GT(ZVPiece::LiveCount(), 0) << "verified pieces stay a while after the finish";

  // Past the keep time (and a few periodic runs more) nothing of them is left.
  const bool retired = PumpUntil(
      [&] {
        (void)turn();
        return torrent->ActivePieces().empty() && ZVPiece::LiveCount() == 0 && ZVChunk::LiveCount() == 0;
      },
      static_cast<int>(ZVPiece::kFinishedKeep) + 4 * static_cast<int>(ZVTorrent::kRunInterval) + 2000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - finished_at).count();
  EXPECT_TRUE(retired) << torrent->ActivePieces().size() << " active and " << ZVPiece::LiveCount()
                       << " live pieces " << seconds << " s after the finish";
  EXPECT_TRUE(torrent->IsFinished());
  EXPECT_FALSE(torrent->IsClosed());

  torrent.reset();
  assembly.reset();
  EXPECT_TRUE(engine->Shutdown());
  engine.reset();
  EXPECT_TRUE(SameFileContents(tmp / "seed/data.bin", tmp / "ours/data.bin"));
}

}  // namespace
