// The piece list offscreen: row colours, column texts and sort keys as tables
// over made-up figures; a refresh that finds the torrent lock busy keeps the
// rows; the rows of a real torrent's active pieces appear when a piece is
// made and go when the torrent drops it, under Qt's model tester.
#include "ui/piece_list.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QDir>

#include "core/core.h"
#include "support/process.h"
#include "support/torrent_data.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

using namespace ZVPieceColumn;

TEST(PieceRowColour, ByRowParityHashFailureAndAvailability) {
  const struct {
    int row;
    bool failed;
    int32_t copies;
    QColor colour;
  } cases[] = {
      {0, false, 4, {255, 255, 255}}, {1, false, 4, {239, 255, 255}}, {0, false, 9, {255, 255, 255}},
      {0, false, 0, {255, 255, 127}}, {0, false, 1, {255, 255, 159}}, {0, false, 2, {255, 255, 191}},
      {0, false, 3, {255, 255, 223}}, {1, false, 3, {239, 255, 223}}, {0, true, 4, {255, 223, 223}},
      {1, true, 4, {239, 223, 223}},  {1, true, 0, {239, 223, 95}},   {0, false, -1, {255, 255, 127}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PieceRowColour(c.row, c.failed, c.copies), c.colour)
        << "row " << c.row << " failed " << c.failed << " copies " << c.copies;
  }
}

SPieceFigures Sample() {
  SPieceFigures f;
  f.index = 41;
  f.chunks = 16;
  f.held_chunks = 16;
  f.size = 262144;
  f.age = 61000;
  f.availability = 3;
  f.score = 1234567;
  f.received = 5;
  return f;
}

TEST(PieceColumns, EveryColumnsText) {
  const QStringList headers = PieceColumnHeaders();
  EXPECT_EQ(headers, (QStringList{"Piece#", "Chunks", "Size", "Age", "Avail", "Score", "Completed", "Chunks"}));
  const SPieceFigures f = Sample();
  const std::pair<int, const char*> cases[] = {
      {kIndex, "41"}, {kChunks, "16"},     {kSize, "256.00KB"},   {kAge, "1m01s"},
      {kAvail, "3"},  {kScore, "1234567"}, {kCompleted, "31.3%"}, {kChunkBar, ""},
  };
  for (const auto& [column, text] : cases) EXPECT_EQ(PieceColumnText(f, column), text) << column;
  SPieceFigures none = f;
  none.chunks = 0;
  none.received = 0;
  EXPECT_EQ(PieceColumnText(none, kCompleted), "0.0%");
}

TEST(PieceSort, KeysAndDirections) {
  SPieceFigures a = Sample(), b = Sample();
  b.index = 7;
  b.held_chunks = 0;  // released
  b.size = 100;
  b.age = 90000;
  b.availability = 1;
  b.score = 99;
  b.received = 16;
  EXPECT_LT(ComparePieceFigures(a, b, kIndex), 0);   // larger first
  EXPECT_LT(ComparePieceFigures(a, b, kChunks), 0);  // chunk objects held, more first
  EXPECT_LT(ComparePieceFigures(a, b, kSize), 0);
  EXPECT_GT(ComparePieceFigures(a, b, kAge), 0);        // older first
  EXPECT_GT(ComparePieceFigures(a, b, kAvail), 0);      // rarest first
  EXPECT_LT(ComparePieceFigures(a, b, kScore), 0);      // highest weight first
  EXPECT_GT(ComparePieceFigures(a, b, kCompleted), 0);  // more received first
  EXPECT_GT(ComparePieceFigures(a, b, kChunkBar), 0);
}

// ---- Against a real torrent -------------------------------------------------------

struct OneTorrent {
  OneTorrent() {
    if (!f.started()) return;
    const std::string src = f.Path("src/p");
    if (!MakeTree(src, {{"a.bin", 200000}, {"b.bin", 70000}}, 3)) return;
    const std::string out = f.Path("p.torrent");
    TorrentOptions opt;
    opt.piece_length = 65536;
    opt.announce = {"http://127.0.0.1:1/announce"};
    if (!MakeTorrentMktorrent(src, out, opt)) return;
    const QString dl = QString::fromStdString(f.Path("dl"));
    QDir().mkpath(dl);
    f.prompts.folders.push_back(dl);
    torrent = f.engine().OpenTorrent(out);
  }
  WindowEngine f;
  CRefCountPtrT<ZVTorrent> torrent;
};

TEST(PieceListCtrl, RowsFollowTheActivePiecesAndABusyLockKeepsThem) {
  OneTorrent t;
  ASSERT_TRUE(t.torrent);
  // The start-up check finds nothing on disk and makes no piece.
  ASSERT_TRUE(PumpUntil([&] { return t.torrent->CheckedCount() == t.torrent->piece_count(); }, 10000));
  bool busy = false;
  uint32_t now = 5000;
  ZVPieceListCtrl::SHooks hooks;
  hooks.active = [&](std::vector<CRefCountPtrT<ZVPiece>>& out) { return !busy && t.torrent->TryActivePieces(out); };
  hooks.tick = [&] { return now; };
  ZVPieceListCtrl list(t.torrent, hooks);
  QAbstractItemModelTester tester(&list.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  ZVPieceListModel& m = list.Model();
  EXPECT_EQ(m.RowCount(), 0);  // no active pieces, an empty list

  // Two pieces made as a peer's request would: new rows, figures of the real
  // piece objects.
  const uint32_t last = t.torrent->piece_count() - 1;  // 270000 bytes: 5 pieces, the last of 7856
  ASSERT_TRUE(t.torrent->CreatePiece(1, false));
  ASSERT_TRUE(t.torrent->CreatePiece(last, false));
  const uint32_t created = t.torrent->ActivePieces().front()->CreatedTick();
  now = created + 2500;
  ASSERT_TRUE(list.Refresh());
  ASSERT_EQ(m.RowCount(), 2);
  const int r1 = m.RowOf(t.torrent->ActivePieces()[0].get());
  const int rl = m.RowOf(t.torrent->ActivePieces()[1].get());
  ASSERT_GE(r1, 0);
  ASSERT_GE(rl, 0);
  EXPECT_EQ(m.TextAt(r1, kIndex), "1");
  EXPECT_EQ(m.TextAt(r1, kChunks), "4");  // 64 KiB in chunks of 16 KiB
  EXPECT_EQ(m.TextAt(r1, kSize), "64.00KB");
  EXPECT_EQ(m.TextAt(r1, kAge), "2.500s");
  EXPECT_EQ(m.TextAt(r1, kAvail), "0");
  EXPECT_EQ(m.TextAt(r1, kCompleted), "0.0%");
  EXPECT_EQ(m.TextAt(rl, kIndex), QString::number(last));
  EXPECT_EQ(m.TextAt(rl, kChunks), "1");
  EXPECT_EQ(m.TextAt(rl, kSize), "7.67KB");
  // Each row's chunk bar: one pixel per chunk, none requested or received.
  const QImage bar = m.data(m.index(r1, kChunkBar), kBarImageRole).value<QImage>();
  ASSERT_FALSE(bar.isNull());
  EXPECT_EQ(bar.width(), 4);
  EXPECT_EQ(m.data(m.index(rl, kChunkBar), kBarImageRole).value<QImage>().width(), 1);
  const QColor none = bar.pixelColor(0, 0);
  for (int x = 1; x < 4; ++x) EXPECT_EQ(bar.pixelColor(x, 0), none);
  // Nobody has either: blue lowered by 128.
  EXPECT_EQ(m.data(m.index(0, 0), Qt::BackgroundRole).value<QColor>(), QColor(255, 255, 127));
  EXPECT_EQ(m.data(m.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor(239, 255, 127));
  // "Piece#" once: the larger index first.
  m.SortBy(kIndex);
  EXPECT_EQ(m.TextAt(0, kIndex), QString::number(last));

  // While the torrent lock is busy the refresh is skipped and the rows stay,
  // even though a third piece exists by now.
  ASSERT_TRUE(t.torrent->CreatePiece(2, false));
  busy = true;
  now += 1000;
  EXPECT_FALSE(list.Refresh());
  EXPECT_EQ(m.RowCount(), 2);
  EXPECT_EQ(m.TextAt(1, kAge), "2.500s");
  busy = false;
  ASSERT_TRUE(list.Refresh());
  EXPECT_EQ(m.RowCount(), 3);

  // The torrent drops its pieces when it closes: the rows go at the next refresh.
  const ZVPiece* dropped = t.torrent->ActivePieces().front().get();
  ASSERT_TRUE(m.FindBar(dropped));
  t.torrent->Close();
  ASSERT_TRUE(list.Refresh());
  EXPECT_EQ(m.RowCount(), 0);
  EXPECT_FALSE(m.FindBar(dropped));  // the bars go with their rows
}

TEST(PiecesPage, RefreshesEveryTwoSecondsWhileShown) {
  OneTorrent t;
  ASSERT_TRUE(t.torrent);
  ZVPPgPieces page(t.torrent, 2000);
  EXPECT_EQ(page.Timer().interval(), 2000);
  EXPECT_FALSE(page.Timer().isActive());
  ASSERT_TRUE(t.torrent->CreatePiece(0, false));
  page.OnSetActive();
  EXPECT_TRUE(page.Timer().isActive());
  EXPECT_EQ(page.List()->Model().RowCount(), 1);
  page.OnKillActive();
  EXPECT_FALSE(page.Timer().isActive());
}

TEST(PiecesPage, APageLeftForAnotherHoldsNoPiece) {
  OneTorrent t;
  ASSERT_TRUE(t.torrent);
  ASSERT_TRUE(PumpUntil([&] { return t.torrent->CheckedCount() == t.torrent->piece_count(); }, 10000));
  const int32_t before = ZVPiece::LiveCount();
  ZVPPgPieces page(t.torrent, 2000);
  ASSERT_TRUE(t.torrent->CreatePiece(0, false));
  ASSERT_TRUE(t.torrent->CreatePiece(1, false));
  page.OnSetActive();
  ASSERT_EQ(page.List()->Model().RowCount(), 2);
  EXPECT_EQ(ZVPiece::LiveCount(), before + 2);
  // Another nested page shown: the timer stops, and so does the hold on the
  // pieces; the torrent dropping them leaves none alive.
  page.OnKillActive();
  EXPECT_EQ(page.List()->Model().RowCount(), 0);
  t.torrent->Close();
  EXPECT_EQ(ZVPiece::LiveCount(), before);
  // Shown again, it reads the (now empty) active list afresh.
  page.OnSetActive();
  EXPECT_EQ(page.List()->Model().RowCount(), 0);
}

}  // namespace
}  // namespace zvtest
