// A connection with nothing to transfer survives three idle minutes against
// libtorrent: libtorrent drops a peer it has heard nothing from for 120 s, so
// only our keep-alives keep it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/reference_peers.h"
#include "support/swarm_clients.h"
#include "support/torrent_data.h"

namespace {

using zvtest::CliDownloader;
using zvtest::LibtorrentPeer;

TEST(SwarmIdleTest, AnIdleConnectionToLibtorrentLastsThreeMinutes) {
  std::string why;
  if (!CliDownloader::CanDownload(&why)) GTEST_FAIL() << why;  // our own program: never excused
  for (const char* p : {"opentracker", "mktorrent"})
    if (!zvtest::HaveProgram(p)) ZV_CANNOT_RUN_HERE(p << " is not installed");

  zvtest::TempDir work;
  zvtest::OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::string data = work / "made/data.bin";
  ASSERT_TRUE(zvtest::MakeRandomFile(data, 4 << 20, 51));
  const std::string torrent = work / "idle.torrent";
  ASSERT_TRUE(zvtest::MakeTorrentMktorrent(data, torrent, {64 * 1024, {tracker.AnnounceUrl()}}));
  auto info = zvtest::LibtorrentInfo(torrent);
  ASSERT_TRUE(info && tracker.AddToWhitelist(info->info_hash)) << tracker.Log();

  // Neither side has a piece and the libtorrent peer wants none: nobody is
  // interested, nothing but keep-alives can cross the connection.
  LibtorrentPeer lt;
  LibtorrentPeer::Options o{torrent, work / "lt"};
  o.no_download = true;
  o.encryption = false;
  ASSERT_TRUE(lt.Start(o)) << lt.Log();
  ASSERT_TRUE(lt.WaitAnnounced(10000)) << lt.Log();

  CliDownloader cli;
  ASSERT_TRUE(cli.Start({torrent, work / "ours"}));
  ASSERT_TRUE(lt.WaitPeerConnected(30000, cli.address())) << lt.Log() << cli.Tail();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(185);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(cli.Running()) << cli.Tail();
    ASSERT_EQ(lt.Log().find("\"peer_disconnected\",\"ip\":\"" + cli.address() + "\""), std::string::npos)
        << "dropped while idle\n"
        << lt.Log() << cli.Tail();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(lt.Status().peers, 1) << lt.Log();
  EXPECT_EQ(lt.Status().ever_connected, 1) << "reconnected instead of staying\n" << lt.Log();
  EXPECT_EQ(lt.Status().pieces, 0);

  cli.Signal(SIGTERM);
  EXPECT_EQ(cli.Wait(20000), 143) << cli.Tail();
}

}  // namespace
