// The torrent list over a wired engine downloading for real: opentracker on
// 127.0.0.1, two libtorrent seeders on their own loopback
// addresses, the window offscreen on another. Both torrents get rows with
// live figures; a torrent parked through the list's menu command requests
// nothing (no data arrives while its peer is connected) and unparking
// resumes it; cancelling the other through the list removes it from the
// core and from the saved configuration.
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>

#include "core/core.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "ui/main_window.h"
#include "ui/torrent_list.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

using namespace ZVTorrentColumn;

constexpr int kTimeoutMs = 60000;
constexpr int64_t kPayloadSize = 2 << 20;

struct Swarm {
  TempDir dir;
  OpentrackerProcess tracker;
  LibtorrentPeer seeds[2];
  std::string torrents[2];
  std::string payloads[2];

  bool Start() {
    if (!tracker.Start()) return false;
    for (int i = 0; i < 2; ++i) {
      const std::string name = i == 0 ? "alpha" : "beta";
      payloads[i] = dir / ("seed" + std::to_string(i) + "/" + name);
      torrents[i] = dir / (name + ".torrent");
      TorrentOptions opt;
      opt.piece_length = 32768;
      opt.announce = {tracker.AnnounceUrl()};
      if (!MakeRandomFile(payloads[i], kPayloadSize, 40 + static_cast<uint64_t>(i)) ||
          !MakeTorrentMktorrent(payloads[i], torrents[i], opt)) {
        return false;
      }
      const auto info = LibtorrentInfo(torrents[i]);
      if (!info || !tracker.AddToWhitelist(info->info_hash)) return false;
      LibtorrentPeer::Options peer(torrents[i], dir / ("seed" + std::to_string(i)));
      if (!seeds[i].Start(peer) || !seeds[i].WaitSeeding(15000) || !seeds[i].WaitAnnounced(15000)) return false;
    }
    return true;
  }
  std::string Logs() const { return tracker.Log() + "\n" + seeds[0].Log() + "\n" + seeds[1].Log(); }
};

TEST(TorrentListE2E, TwoDownloadsParkUnparkAndCancelThroughTheList) {
  Swarm swarm;
  ASSERT_TRUE(swarm.Start()) << swarm.Logs();

  const std::string address = NextLoopbackAddress();
  ZVSetDefaultBindAddress(address);
  WindowEngine::Options options;
  options.network = true;
  options.bind_address = address;
  options.port_min = FreePort(address.c_str());
  options.port_max = options.port_min + 5;
  WindowEngine f({}, options);
  ASSERT_TRUE(f.started());
  const QString dl = QString::fromStdString(swarm.dir / "dl");
  ASSERT_TRUE(QDir().mkpath(dl));
  // Single-file torrents: the save dialog names the target file.
  f.prompts.files = {dl + "/alpha", dl + "/beta"};

  ZVMainWindow window(f.engine(), f.prompts);
  window.show();
  for (const std::string& t : swarm.torrents) window.QueueOpen(QString::fromStdString(t));
  ASSERT_TRUE(PumpUntil([&] { return f.engine().Core().TorrentCount() == 2; }, 10000));
  ZVCore& core = f.engine().Core();
  CRefCountPtrT<ZVTorrent> alpha, beta;
  for (const auto& t : core.Torrents()) (t->name() == "alpha" ? alpha : beta) = t;
  ASSERT_TRUE(alpha && beta);

  ZVPPgTorrents& page = *window.TorrentsPage();
  ZVTorrentListCtrl& list = *page.List();
  const ZVTorrentListModel& model = list.Model();
  auto text = [&](const CRefCountPtrT<ZVTorrent>& t, int column) {
    const int row = model.RowOf(t.get());
    return row < 0 ? QString("(no row)") : model.TextAt(row, column);
  };
  auto select = [&](const CRefCountPtrT<ZVTorrent>& t) {
    list.selectionModel()->setCurrentIndex(model.index(model.RowOf(t.get()), 0),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };

  // Park alpha through the list before its peer is found.
  page.Refresh();
  ASSERT_EQ(model.RowCount(), 2);
  select(alpha);
  list.OnCommand(ZVTorrentCommand::kPark);
  ASSERT_TRUE(alpha->IsParked());

  // Both rows, with figures that move while beta's data comes.
  ASSERT_TRUE(PumpUntil(
      [&] {
        page.Refresh();
        return beta->stats().ReceivedData() > 0 && text(alpha, kPeers) == "1 (1)" && text(beta, kPeers) == "1 (1)";
      },
      kTimeoutMs))
      << swarm.Logs();
  EXPECT_EQ(text(alpha, kName), "alpha");
  EXPECT_EQ(text(beta, kSize), "2.000MB");
  EXPECT_NE(text(beta, kDown), "0B (0B)");
  EXPECT_EQ(text(alpha, kTorrentFile), "alpha.torrent");

  // Parked, alpha requests nothing: once any piece it had begun is done, no
  // data arrives while its peer is connected.
  ASSERT_TRUE(PumpUntil([&] { return alpha->ActivePieces().empty(); }, 20000)) << swarm.Logs();
  const int64_t parked_at = alpha->stats().ReceivedData();
  const uint32_t verified_at = alpha->VerifiedCount();
  ASSERT_LT(verified_at, alpha->piece_count()) << "finished before it could be parked";
  QElapsedTimer quiet;
  quiet.start();
  ASSERT_TRUE(PumpUntil([&] { return quiet.elapsed() > 2500; }, 5000));
  EXPECT_EQ(alpha->stats().ReceivedData(), parked_at) << "data arrived for a parked torrent";
  EXPECT_EQ(alpha->VerifiedCount(), verified_at);

  // Cancel beta through the list: it leaves the core, its tab and the
  // saved configuration; alpha stays.
  window.OpenTorrentTab(beta);
  select(beta);
  list.OnCommand(ZVTorrentCommand::kCancel);
  EXPECT_EQ(window.FindTorrentTab(beta.get()), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return core.TorrentCount() == 1 && beta->IsClosed(); }, 10000));
  ASSERT_TRUE(PumpUntil([&] { return ProcessPosted() == 0; }, 5000));
  const std::string saved = ReadFile(f.engine().Prefs().ConfigPath());
  EXPECT_EQ(saved.find(swarm.torrents[1]), std::string::npos)
      << "the cancelled torrent's resume data is still saved";
  EXPECT_NE(saved.find(swarm.torrents[0]), std::string::npos);
  page.Refresh();
  EXPECT_EQ(model.RowCount(), 1);
  EXPECT_EQ(model.RowOf(beta.get()), -1);

  // Unpark alpha: the download resumes and completes.
  select(alpha);
  EXPECT_EQ(list.MenuEntries()[0].text, "Unpark");
  list.OnCommand(ZVTorrentCommand::kPark);
  EXPECT_FALSE(alpha->IsParked());
  ASSERT_TRUE(PumpUntil([&] { return alpha->IsFinished(); }, kTimeoutMs)) << swarm.Logs();
  EXPECT_GT(alpha->stats().ReceivedData(), parked_at);
  EXPECT_TRUE(SameFileContents(swarm.payloads[0], swarm.dir / "dl/alpha"));
  page.Refresh();
  EXPECT_EQ(text(alpha, kLeft), "0B");

  alpha = nullptr;
  beta = nullptr;
  window.PrepareForShutdown();
  EXPECT_TRUE(f.Shutdown());
  ZVSetDefaultBindAddress("");
}

}  // namespace
}  // namespace zvtest
