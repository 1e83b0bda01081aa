// The desktop window downloading for real: opentracker on 127.0.0.1, a
// libtorrent seeder on its own loopback address, and the window over a wired
// engine on another, with the scripted prompts choosing the save folder. The
// torrent is opened the way a drop opens it, downloads through the tracker's
// peer list, and lands on disk byte for byte; closing the window then shuts
// the engine down cleanly with the torrent still listed in the configuration.
#include <gtest/gtest.h>
#include <QDir>
#include <QSignalSpy>
#include <QTreeWidget>

#include "core/core.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/torrent_list.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

constexpr int kDownloadTimeoutMs = 60000;

TEST(WindowDownload, OpenedThroughTheWindowFromALibtorrentSeeder) {
  TempDir dir;
  OpentrackerProcess tracker;
  ASSERT_TRUE(tracker.Start()) << tracker.Log();
  const std::string payload = dir / "seed/payload";
  ASSERT_TRUE(MakeTree(payload, {{"big.bin", 3 << 20}, {"sub/small.bin", 200000}, {"sub/empty.bin", 0}}, 21));
  const std::string torrent = dir / "payload.torrent";
  TorrentOptions topt;
  topt.piece_length = 65536;
  topt.announce = {tracker.AnnounceUrl()};
  ASSERT_TRUE(MakeTorrentMktorrent(payload, torrent, topt));
  const auto info = LibtorrentInfo(torrent);
  ASSERT_TRUE(info);
  ASSERT_TRUE(tracker.AddToWhitelist(info->info_hash)) << tracker.Log();
  LibtorrentPeer seed;
  ASSERT_TRUE(seed.Start({torrent, dir / "seed"})) << seed.Log();
  ASSERT_TRUE(seed.WaitSeeding(15000) && seed.WaitAnnounced(15000)) << seed.Log();

  // Our side on an address of its own, so the tracker lists us apart from
  // the seeder, with a free port range there.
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
  f.prompts.folders = {dl};

  ZVMainWindow window(f.engine(), f.prompts);
  window.show();
  QSignalSpy requested(&window, &ZVMainWindow::shutdownRequested);
  window.QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(PumpUntil([&] { return f.engine().Core().TorrentCount() == 1; }, 10000));
  CRefCountPtrT<ZVTorrent> opened = f.engine().Core().Torrents().front();
  EXPECT_EQ(window.TabCaptions(), (QStringList{"Torrents", "Logs", "payload"}));
  ASSERT_EQ(f.prompts.Of("folder").size(), 1u);
  EXPECT_EQ(f.prompts.Of("folder")[0].title.toStdString(), "Save Torrent \"payload\"");

  const bool finished = PumpUntil([&] { return opened->IsFinished(); }, kDownloadTimeoutMs);
  ASSERT_TRUE(finished) << "verified " << opened->VerifiedCount() << " of " << opened->piece_count()
                        << "\nseeder:\n"
                        << seed.Log();
  for (const char* file : {"big.bin", "sub/small.bin", "sub/empty.bin"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(SameFileContents(payload + "/" + file, dir / (std::string("dl/payload/") + file)));
  }
  EXPECT_TRUE(seed.WaitPeerConnected(5000, address)) << seed.Log();
  // The torrent list shows the finished torrent at its next refresh.
  window.TorrentsPage()->Refresh();
  const ZVTorrentListModel& list = window.TorrentsPage()->List()->Model();
  ASSERT_EQ(list.RowCount(), 1);
  EXPECT_EQ(list.TextAt(0, 0).toStdString(), "payload");
  EXPECT_EQ(list.TextAt(0, 5).toStdString(), "0B");
  EXPECT_EQ(list.TextAt(0, 17).toStdString(), QString::fromStdString(info->info_hash).toUpper().toStdString());
  opened = nullptr;

  window.close();
  ASSERT_EQ(requested.size(), 1);
  window.PrepareForShutdown();
  EXPECT_TRUE(f.Shutdown());
  const std::string saved = ReadFile(f.config_folder() + "/ZorvaneTorrent.cfg");
  EXPECT_NE(saved.find(torrent), std::string::npos);
  ZVSetDefaultBindAddress("");
}

}  // namespace
}  // namespace zvtest
