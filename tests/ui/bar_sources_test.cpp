// The bars over the engine's own objects (a running engine, no traffic): a
// finished torrent's files, a piece in progress of a torrent without its data,
// a peer of that torrent whose pieces are set as its HAVEs would, and the
// torrent bars of both torrents.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>

#include "core/torrent_assembly.h"
#include "peer/peer.h"
#include "peer/torrent_peers.h"
#include "support/torrent_data.h"
#include "ui/bar_widgets.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

CRefCountPtrT<ZVTorrent> Open(WindowEngine& f, const std::string& name, bool complete) {
  const std::string src = f.Path("src/" + name);
  if (!MakeTree(src, {{"a.bin", 3 * 32768 + 10}, {"b.bin", 2 * 32768}}, 11)) return {};
  const std::string out = f.Path(name + ".torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  if (!MakeTorrentMktorrent(src, out, opt)) return {};
  const QString folder = QString::fromStdString(f.Path(complete ? "src" : "dl"));
  QDir().mkpath(folder);
  f.prompts.folders.push_back(folder);
  return f.engine().OpenTorrent(out);
}

TEST(BarSources, FilesPiecesAndPeersOfARunningEngine) {
  WindowEngine::Options options;
  options.network = true;
  options.bind_address = "127.0.0.1";
  WindowEngine f({}, options);
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> done = Open(f, "done", true);
  CRefCountPtrT<ZVTorrent> empty = Open(f, "empty", false);
  ASSERT_TRUE(done && empty);
  ASSERT_TRUE(
      PumpUntil([&] { return done->IsFinished() && empty->CheckedCount() == empty->piece_count(); }, 10000));

  // Files: every piece of a finished torrent's files is verified; the second
  // file shares the first's last piece.
  ASSERT_TRUE(done->files());
  const std::vector<CRefCountPtrT<ZVFile>> files = done->files()->Files();
  ASSERT_EQ(files.size(), 2u);
  for (const CRefCountPtrT<ZVFile>& file : files) {
    ZVWidgetFilePieces bar(MakeFileBarSource(file));
    bar.Update();
    ASSERT_EQ(bar.Image().width(), static_cast<int>(file->Layout().piece_span));
    for (int x = 0; x < bar.Image().width(); ++x) EXPECT_EQ(bar.Image().pixel(x, 0), qRgb(96, 96, 224)) << x;
  }
  const std::vector<CRefCountPtrT<ZVFile>> missing = empty->files()->Files();
  ZVWidgetFilePieces none(MakeFileBarSource(missing[0]));
  none.Update();
  EXPECT_EQ(none.Image().pixel(0, 0), qRgb(240, 240, 240));

  // A piece in progress with nothing received or requested yet.
  CRefCountPtrT<ZVPiece> piece = empty->CreatePiece(1, false);
  ASSERT_TRUE(piece);
  ZVWidgetPieceChunks chunks(MakePieceBarSource(piece));
  chunks.Update();
  ASSERT_EQ(chunks.Image().width(), static_cast<int>(piece->ChunkCount()));
  EXPECT_EQ(chunks.Image().pixel(0, 0), qRgb(240, 240, 240));

  // The torrent pieces bar's active row has that piece.
  ZVWidgetTorrentPieces pieces(MakeTorrentBarSource(empty));
  pieces.Update();
  EXPECT_EQ(pieces.Image().pixel(1, 2), qRgb(255, 255, 255));
  EXPECT_EQ(pieces.Image().pixel(0, 2), qRgb(32, 32, 32));
  EXPECT_EQ(pieces.Image().pixel(0, 0), qRgb(224, 32, 32)) << "checked, not verified";

  // A peer of the torrent whose HAVEs announced pieces 0 and 3.
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(*empty);
  ASSERT_TRUE(assembly && assembly->Peers());
  auto peer = MakeRef<ZVPeer>(assembly->Peers());
  ASSERT_EQ(peer->Pieces().Bits(), empty->piece_count());
  ZVWidgetPeerPieces bar(MakePeerBarSource(peer));
  bar.Update();
  EXPECT_EQ(bar.Image().pixel(0, 0), qRgb(240, 240, 224));
  (void)peer->PiecesForUpdate().Set(0);
  (void)peer->PiecesForUpdate().Set(3);
  bar.Update();
  EXPECT_EQ(bar.Image().pixel(0, 0), qRgb(64, 96, 224));
  EXPECT_EQ(bar.Image().pixel(3, 0), qRgb(64, 96, 224));
  EXPECT_EQ(bar.Image().pixel(2, 0), qRgb(240, 240, 224));

  // The finished torrent's bars: every piece verified.
  ZVWidgetTorrentPieces full(MakeTorrentBarSource(done));
  full.Update();
  EXPECT_EQ(full.Image().pixel(0, 0), qRgb(32, 224, 32));
  // Availability: 0 everywhere until the first recount counts our own
  // pieces, 1 everywhere after it; either way one colour by position.
  ZVWidgetAvail avail(MakeTorrentBarSource(done));
  const bool counted = done->availability().Get(0) > 0;
  avail.Update();
  EXPECT_EQ(avail.Image().width(), static_cast<int>(done->piece_count()));
  EXPECT_EQ(avail.Image().pixel(0, 0), counted ? qRgb(0, 127, 254) : qRgb(160, 255, 160));
}

}  // namespace
}  // namespace zvtest
