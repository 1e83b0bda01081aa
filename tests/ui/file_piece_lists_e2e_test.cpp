// The file and piece lists of a torrent's sheet over a real download: the
// window offscreen on a loopback address of its own, a libtorrent seeder
// (rate-limited, so the download takes a few seconds) dialing in. The middle
// file of three is set to "Paused" through the Files page's command before the
// seeder connects: the other two complete while the Pieces page shows pieces
// with chunks in flight and the Files page's completion moves; none of the
// paused file's pieces is ever active or verified and no more than the other
// two files arrives. Back at "Normal" it is fetched too.
#include <gtest/gtest.h>
#include <QDir>

#include <set>

#include "core/core.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/torrent_data.h"
#include "ui/file_list.h"
#include "ui/main_window.h"
#include "ui/piece_list.h"
#include "ui/torrent_sheet.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

constexpr int kTimeoutMs = 60000;
constexpr int64_t kFileSize = 1 << 20;
constexpr int64_t kPieceLength = 64 * 1024;
constexpr int64_t kUploadLimit = 512 * 1024;

TEST(FilePieceListsE2E, APausedFileStaysUnrequestedWhileTheListsFollowTheDownload) {
  TempDir dir;
  const std::string payload = dir / "seed/trio";
  ASSERT_TRUE(MakeTree(payload, {{"a.bin", kFileSize}, {"b.bin", kFileSize}, {"c.bin", kFileSize}}, 17));
  const std::string torrent = dir / "trio.torrent";
  TorrentOptions opt;
  opt.piece_length = kPieceLength;
  opt.announce = {"http://127.0.0.1:1/announce"};  // nobody there: the seeder dials in
  ASSERT_TRUE(MakeTorrentMktorrent(payload, torrent, opt));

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
  window.QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(PumpUntil([&] { return f.engine().Core().TorrentCount() == 1; }, 10000));
  CRefCountPtrT<ZVTorrent> t = f.engine().Core().Torrents().front();
  ASSERT_TRUE(PumpUntil([&] { return t->CheckedCount() == t->piece_count(); }, 10000));
  ASSERT_EQ(t->piece_count(), 48u);
  const uint16_t port = f.engine().Core().ListenPort();
  ASSERT_NE(port, 0);

  window.ShowTorrentTab(t);
  auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.Sheet()->ActivePage());
  ASSERT_NE(sheet, nullptr);
  auto* files_page = dynamic_cast<ZVPPgFiles*>(sheet->Page(2));
  auto* pieces_page = dynamic_cast<ZVPPgPieces*>(sheet->Page(3));
  ASSERT_NE(files_page, nullptr);
  ASSERT_NE(pieces_page, nullptr);
  ZVFileListCtrl& files = *files_page->List();
  ZVPieceListCtrl& pieces = *pieces_page->List();
  ASSERT_EQ(files.Model().RowCount(), 3);
  auto row_of = [&](const char* name) {
    for (int r = 0; r < files.Model().RowCount(); ++r) {
      if (files.Model().TextAt(r, ZVFileColumn::kName) == name) return r;
    }
    return -1;
  };
  auto completed = [&](const char* name) { return files.Model().TextAt(row_of(name), ZVFileColumn::kCompleted); };

  // "Paused" on b.bin, through the list's selection and command.
  const int b = row_of("b.bin");
  ASSERT_GE(b, 0);
  files.selectionModel()->select(files.Model().index(b, 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  files.selectionModel()->setCurrentIndex(files.Model().index(b, 0), QItemSelectionModel::NoUpdate);
  files.OnCommand(0);
  ASSERT_EQ(files.Model().TextAt(row_of("b.bin"), ZVFileColumn::kPriority), "Paused");
  const SLayoutFile paused = files.Model().ObjectAt(row_of("b.bin"))->Layout();
  ASSERT_EQ(paused.first_piece, 16u);
  ASSERT_EQ(paused.last_piece, 31u);

  LibtorrentPeer seed;
  LibtorrentPeer::Options peer(torrent, dir / "seed");
  peer.upload_limit = kUploadLimit;
  peer.connect = {address + ":" + std::to_string(port)};
  ASSERT_TRUE(seed.Start(peer)) << seed.Log();

  // Both lists refreshed as their pages would, until a and c are complete.
  bool chunks_in_flight = false, score_positive = false;
  std::set<QString> a_completion;
  std::set<uint32_t> active_seen;
  const bool others_done = PumpUntil(
      [&] {
        (void)pieces.Refresh();
        files.Refresh();
        const ZVPieceListModel& m = pieces.Model();
        for (int r = 0; r < m.RowCount(); ++r) {
          const SPieceFigures& p = m.SnapshotAt(r);
          active_seen.insert(p.index);
          if (p.received > 0 && p.received < p.chunks) chunks_in_flight = true;
          if (p.score > 0) score_positive = true;
        }
        a_completion.insert(completed("a.bin"));
        return completed("a.bin") == "100.00%" && completed("c.bin") == "100.00%";
      },
      kTimeoutMs);
  ASSERT_TRUE(others_done) << "a " << completed("a.bin").toStdString() << ", c " << completed("c.bin").toStdString()
                           << "\nseeder:\n"
                           << seed.Log();
  EXPECT_TRUE(chunks_in_flight);
  EXPECT_TRUE(score_positive);
  // The completion moved through values between nothing and all.
  std::string seen;
  for (const QString& text : a_completion) seen += text.toStdString() + " ";
  a_completion.erase("0.00%");
  a_completion.erase("100.00%");
  EXPECT_FALSE(a_completion.empty()) << seen;

  // A little longer: still nothing of b.bin is asked for.
  QElapsedTimer settle;
  settle.start();
  (void)PumpUntil([&] { return settle.elapsed() > 2000; }, 3000);
  for (uint32_t p = paused.first_piece; p <= paused.last_piece; ++p) {
    EXPECT_EQ(active_seen.count(p), 0u) << "piece " << p << " of the paused file was active";
    EXPECT_FALSE(t->verified_bits().Test(p)) << p;
  }
  files.Refresh();
  EXPECT_EQ(completed("b.bin"), "0.00%");
  EXPECT_FALSE(t->IsFinished());
  // What came over the wire: the two files, and no more than a piece besides.
  const int64_t received = t->stats().ReceivedData();
  EXPECT_LE(received, 2 * kFileSize + kPieceLength) << seed.Log();
  EXPECT_GE(received, 2 * kFileSize);

  // Back to "Normal": the rest comes.
  files.selectionModel()->select(files.Model().index(row_of("b.bin"), 0),
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  files.OnCommand(4);
  ASSERT_TRUE(PumpUntil([&] { return t->IsFinished(); }, kTimeoutMs)) << seed.Log();
  files.Refresh();
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_EQ(completed(name), "100.00%") << name;
    EXPECT_TRUE(SameFileContents(payload + "/" + name, dir / (std::string("dl/trio/") + name))) << name;
  }
  t = nullptr;
  seed.Stop();

  window.close();
  window.PrepareForShutdown();
  EXPECT_TRUE(f.Shutdown());
  ZVSetDefaultBindAddress("");
}

}  // namespace
}  // namespace zvtest
