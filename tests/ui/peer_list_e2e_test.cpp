// The peer list over a wired engine downloading for real from two seeders,
// a libtorrent one and an aria2 one, both found through opentracker on
// 127.0.0.1 and both slowed down so the download lasts a few seconds. The
// Peers page of the torrent's sheet lists both with their client names from
// their peer IDs; "Disconnect" on the libtorrent row closes that connection
// (the seeder itself sees its peer go) and the download completes, with data
// from the aria2 seeder. The Logs tab shows the engine's lines meanwhile.
#include <gtest/gtest.h>
#include <QDir>
#include <filesystem>

#include "core/core.h"
#include "foundation/log.h"
#include "peer/client_id.h"
#include "peer/peer.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "ui/log_pages.h"
#include "ui/main_window.h"
#include "ui/peer_list.h"
#include "ui/torrent_sheet.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

using namespace ZVPeerColumn;

constexpr int kTimeoutMs = 60000;
constexpr int64_t kPayloadSize = 3 << 20;

TEST(PeerListE2E, TwoSeedersListedByClientAndDisconnectOneWhileTheOtherFinishes) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::string payload = dir / "seed/payload";
  const std::string torrent = dir / "payload.torrent";
  TorrentOptions topt;
  topt.piece_length = 32768;
  topt.announce = {tracker.AnnounceUrl()};
  ASSERT_TRUE(MakeRandomFile(payload, kPayloadSize, 77));
  ASSERT_TRUE(MakeTorrentMktorrent(payload, torrent, topt));
  const auto info = LibtorrentInfo(torrent);
  ASSERT_TRUE(info && tracker.AddToWhitelist(info->info_hash));
  std::filesystem::create_directories(dir / "seed2");
  std::filesystem::copy_file(payload, dir / "seed2/payload");

  // libtorrent sends at loopback speed whatever its limit says: it holds only
  // the first half, so the slowed-down aria2 seeder must send the rest.
  std::vector<int> second_half;
  for (int i = info->num_pieces / 2; i < info->num_pieces; ++i) second_half.push_back(i);
  ASSERT_TRUE(ClobberPieces(*info, dir / "seed", second_half));
  LibtorrentPeer lt_seed;
  LibtorrentPeer::Options lt_opt(torrent, dir / "seed");
  lt_opt.no_download = true;
  ASSERT_TRUE(lt_seed.Start(lt_opt));
  ASSERT_TRUE(lt_seed.WaitPieces(info->num_pieces - static_cast<int>(second_half.size()), 15000) &&
              lt_seed.WaitAnnounced(15000))
      << lt_seed.Log();
  Aria2Peer a2_seed;
  Aria2Peer::Options a2_opt(torrent, dir / "seed2");
  a2_opt.upload_limit_kib = 192;
  ASSERT_TRUE(a2_seed.Start(a2_opt)) << a2_seed.Log();
  ASSERT_TRUE(a2_seed.WaitSeeding(15000)) << a2_seed.GetStatus().raw;
  ASSERT_TRUE(PumpUntil([&] { return tracker.Peers(info->info_hash).size() == 2; }, 15000)) << tracker.Log();
  auto logs = [&] { return tracker.Log() + "\n" + lt_seed.Log() + "\n" + a2_seed.Log(); };

  const std::string address = NextLoopbackAddress();
  ZVSetDefaultBindAddress(address);
  WindowEngine::Options options;
  options.network = true;
  options.bind_address = address;
  options.port_min = FreePort(address.c_str());
  options.port_max = options.port_min + 5;
  WindowEngine f({}, options);
  ASSERT_TRUE(f.started());
  const QString dl = QString::fromStdString(dir / "dl");
  ASSERT_TRUE(QDir().mkpath(dl));
  f.prompts.files = {dl + "/payload"};
  f.engine().Prefs().SetPeerIdStyle(2);

  // The engine logs into the store the window shows, as in the program.
  CLogStore store;
  SetCurrentLogger(&store);
  struct SLoggerReset {
    ~SLoggerReset() { SetCurrentLogger(nullptr); }
  } logger_reset;
  ZVMainWindow::SHooks hooks;
  hooks.logs = [&store] { return &store; };
  ZVMainWindow window(f.engine(), f.prompts, hooks);
  window.show();
  window.QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(PumpUntil([&] { return f.engine().Core().TorrentCount() == 1; }, 10000));
  const CRefCountPtrT<ZVTorrent> t = f.engine().Core().Torrents().front();
  auto* sheet = static_cast<ZVPPgTorrentSheet*>(window.OpenTorrentTab(t));
  ASSERT_NE(sheet, nullptr);
  auto* peers_page = dynamic_cast<ZVPPgPeers*>(sheet->Page(1));
  ASSERT_NE(peers_page, nullptr);
  sheet->Pages()->ActivatePage(peers_page);
  ZVPeerListCtrl& list = *peers_page->List();
  const ZVPeerListModel& model = list.Model();

  auto row_of = [&](const std::string& ip) {
    for (int r = 0; r < model.RowCount(); ++r) {
      if (model.TextAt(r, kAddress).startsWith(QString::fromStdString(ip + ":"))) return r;
    }
    return -1;
  };
  auto rows = [&] {
    std::string out;
    for (int r = 0; r < model.RowCount(); ++r) {
      for (int c : {kAddress, kClientId, kStatus, kDown}) out += model.TextAt(r, c).toStdString() + " | ";
      out += "\n";
    }
    return out;
  };
  // Both seeders listed and connected, data coming in.
  ASSERT_TRUE(PumpUntil(
      [&] {
        (void)list.Refresh();
        const int a = row_of(lt_seed.address()), b = row_of(a2_seed.address());
        return a >= 0 && b >= 0 && model.TextAt(a, kStatus).contains("[CON]") &&
               model.TextAt(b, kStatus).contains("[CON]") && t->stats().ReceivedData() > 0;
      },
      kTimeoutMs))
      << rows() << "finished: " << t->IsFinished() << "\n"
      << logs();
  ASSERT_FALSE(t->IsFinished()) << "finished before the list could be used";
  const int lt_row = row_of(lt_seed.address()), a2_row = row_of(a2_seed.address());
  EXPECT_TRUE(model.TextAt(lt_row, kClientId).startsWith("libtorrent "))
      << model.TextAt(lt_row, kClientId).toStdString();
  const CRefCountPtrT<ZVPeer> lt_peer = model.ObjectAt(lt_row), a2_peer = model.ObjectAt(a2_row);
  const std::optional<SPeerId> a2_id = a2_peer->Id();
  ASSERT_TRUE(a2_id.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a2_id->data()), 3), "A2-") << "aria2's peer ID";
  EXPECT_EQ(model.TextAt(a2_row, kClientId), QString::fromLatin1(FormatPeerId(a2_id, 2).c_str()));
  EXPECT_NE(model.TextAt(a2_row, kClientId), model.TextAt(lt_row, kClientId));
  EXPECT_EQ(model.TextAt(lt_row, kAddress),
            QString::fromStdString(lt_seed.address()) + ":" + QString::number(lt_seed.port()));
  EXPECT_FALSE(model.TextAt(lt_row, kSocketStatus).isEmpty());
  ASSERT_TRUE(lt_seed.WaitPeerConnected(1000, address)) << lt_seed.Log();

  // "Disconnect" on the libtorrent row: libtorrent sees its peer go.
  list.selectionModel()->setCurrentIndex(model.index(lt_row, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(FindMenuEntry(list.MenuEntries(), ZVPeerCommand::kDisconnect)->enabled);
  // Seen from the seeder: our connection closed (the engine may dial it
  // again later; the close is what counts).
  const std::string our_close = "\"peer_disconnected\",\"ip\":\"" + address + "\"";
  auto closes = [&] {
    const std::string log = lt_seed.Log();
    size_t n = 0;
    for (size_t at = log.find(our_close); at != std::string::npos; at = log.find(our_close, at + 1)) ++n;
    return n;
  };
  const size_t closes_before = closes();
  list.OnCommand(ZVPeerCommand::kDisconnect);
  ASSERT_TRUE(PumpUntil([&] { return closes() > closes_before; }, 10000))
      << "the seeder saw no close of our connection\n"
      << logs();
  (void)list.Refresh();
  const int64_t a2_before = a2_peer->Stats().ReceivedData();

  // The download completes; the aria2 seeder kept sending.
  ASSERT_TRUE(PumpUntil([&] { return t->IsFinished(); }, kTimeoutMs)) << logs();
  EXPECT_TRUE(SameFileContents(dir / "seed2/payload", dir / "dl/payload"));
  EXPECT_GT(a2_peer->Stats().ReceivedData(), a2_before) << "no data from the aria2 seeder after the disconnect";

  // The Logs tab has the engine's lines, newest first, on its General page.
  auto* logs_sheet = dynamic_cast<ZVPPgLogSheet*>(window.Sheet()->PageAt(1));
  ASSERT_NE(logs_sheet, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return logs_sheet->Page(0)->Model().rowCount() > 0; }, 5000));

  window.PrepareForShutdown();
  EXPECT_TRUE(f.Shutdown());
  ZVSetDefaultBindAddress("");
}

}  // namespace
}  // namespace zvtest
