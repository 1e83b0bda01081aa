// The Stats page's texts as tables over made-up figures, exact strings
// (availability, progress, transfer, estimate, tracker and identity lines),
// and the page itself on a real torrent: the texts on activation and on the
// timer, the availability texts left alone while the counts stand still.
#include "ui/stats_page.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>

#include "core/core.h"
#include "support/process.h"
#include "support/torrent_data.h"
#include "ui/histogram_page.h"
#include "ui/sheet.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

// Compares the page's texts with exact strings, first through the functions that format them and
// then on live pages. The formatters get hand-made counts or a snapshot that starts from Figures
// and has a few fields changed, with the current tick passed in, so no clock or engine takes part.
// The last test opens a real, complete torrent and puts a stats page and a histogram page that
// share one availability bar on a sheet. It calls Refresh itself instead of waiting for the timer,
// and writes marker texts to see which lines a refresh rewrites. Its steps build on each other:
// the torrent must be finished before the pages are made, and closed before the counts are changed
// without a periodic run.
SIntStatistics StatsOf(const std::vector<int32_t>& counts) { return CIntVector::ComputeStatistics(counts); }

TEST(StatsAvailabilityTexts, EveryLine) {
  struct SCase {
    const char* what;
    std::vector<int32_t> counts;
    float stddev_for_t;  // < 0: the counts' own
    SAvailabilityTexts want;
  };
  std::vector<int32_t> spread;  // 0,1,2,3,4 twenty times each
  // The mean is 2 and the squared distances add up to 200. The expected 1.42 is the root of
  // 200/99, so the deviation divides by one less than the number of counts; dividing by 100 would
  // give 1.41. Z is deviation over mean, 1.42 / 2 = 0.71, and Next is the share above the minimum,
  // 80 of 100.
  for (int i = 0; i < 100; ++i) spread.push_back(i % 5);
  // Ninety counts of 5 and ten of 4: the mean is 4.90, the deviation 0.30 and Z 0.30 / 4.90 =
  // 0.06. Ninety of the hundred lie above the minimum, hence Next at 90%.
  std::vector<int32_t> mostly = std::vector<int32_t>(90, 5);
  for (int i = 0; i < 10; ++i) mostly.push_back(4);
  const SCase cases[] = {
      {"200 pieces all at 3",
       std::vector<int32_t>(200, 3),
       -1,
       {"Most: 3 (100.000%)", "Least: 3 (100.000%)", "Avg: 3.00 (100.000%)", "StdDev: 0.00", "Z: 0.00",
        "Next: 0.000%"}},
      // sd 1.42: t = trunc(0.96) = 0, so each share is of one count exactly.
      {"0 to 4 evenly",
       spread,
       -1,
       {"Most: 4 (20.000%)", "Least: 0 (20.000%)", "Avg: 2.00 (20.000%)", "StdDev: 1.42", "Z: 0.71",
        "Next: 80.000%"}},
      // The same counts with a tolerance from a deviation of 1.6 (t = 1):
      // within one of the maximum 4 is 3 and 4, of the minimum 0 is 0 and 1,
      // of the mean 2 is 1 to 3.
      {"t from 1.6 over 0 to 4",
       spread,
       1.6f,
       {"Most: 4 (40.000%)", "Least: 0 (40.000%)", "Avg: 2.00 (60.000%)", "StdDev: 1.42", "Z: 0.71",
        "Next: 80.000%"}},
      {"t from 1.6",
       mostly,
       1.6f,
       {"Most: 5 (100.000%)", "Least: 4 (100.000%)", "Avg: 4.90 (100.000%)", "StdDev: 0.30", "Z: 0.06",
        "Next: 90.000%"}},
      {"no pieces",
       {},
       -1,
       {"Most: 0 (0.000%)", "Least: 0 (0.000%)", "Avg: 0.00 (0.000%)", "StdDev: 0.00", "Z: 0.00", "Next: 0.000%"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SIntStatistics st = StatsOf(c.counts);
    // The last argument only sets the tolerance for the shares. The StdDev and Z lines come from
    // the statistics, which is why they still read 1.42 and 0.71 in the case that passes 1.6.
    const SAvailabilityTexts t = AvailabilityTexts(c.counts, st, c.stddev_for_t < 0 ? st.stddev : c.stddev_for_t);
    EXPECT_EQ(t.most, c.want.most);
    EXPECT_EQ(t.least, c.want.least);
    EXPECT_EQ(t.avg, c.want.avg);
    EXPECT_EQ(t.stddev, c.want.stddev);
    EXPECT_EQ(t.z, c.want.z);
    EXPECT_EQ(t.next, c.want.next);
  }
}

// A finished torrent of 100 pieces, so a piece count reads directly as a percentage. Tests change
// only the fields they are about.
SStatsSnapshot Figures() {
  SStatsSnapshot s;
  s.avail_size = 100;
  s.pieces = 100;
  s.checked_bits = 100;
  s.checked = 100;
  s.checked_and_verified = 100;
  s.piece_length = 262144;
  return s;
}

TEST(StatsTexts, DoneWhileHashingAndAfter) {
  SStatsSnapshot s = Figures();
  // 20 of 100 verified and 50 of 100 checked. The Hashed part is there only while checked is below
  // the total, so it goes once checked reaches 100.
  s.checked = 50;
  s.checked_and_verified = 20;
  EXPECT_EQ(StatsTexts(s, 0).done, "Done: 20.00% (Hashed: 50.00%)");
  s.checked = 100;
  s.checked_and_verified = 100;
  EXPECT_EQ(StatsTexts(s, 0).done, "Done: 100.00%");
  // 1 of 3: the share is taken in 32-bit floats.
  s.avail_size = 3;
  s.checked_bits = 3;
  s.checked = 3;
  s.checked_and_verified = 1;
  EXPECT_EQ(StatsTexts(s, 0).done, "Done: 33.33%");
  // No pieces at all: 1 as the count, nothing done.
  s.avail_size = 0;
  s.checked_bits = 0;
  s.checked = 0;
  s.checked_and_verified = 0;
  EXPECT_EQ(StatsTexts(s, 0).done, "Done: 0.00%");
}

// Each amount has its own value so that a mixed-up field shows in the strings. Units step by 1024:
// 5000 B/s is 4.88KB/s, and 1048576 bytes are 1.000MB, with three decimals where KB has two.
TEST(StatsTexts, TransferPeersJunkShareAndPieces) {
  SStatsSnapshot s = Figures();
  s.received_data = 2048;
  s.received_data_rate = 1024;
  s.received_total = 4096;
  s.received_total_rate = 1536;
  s.sent_total = 700;
  s.sent_total_rate = 12;
  s.announced = 1048576;
  s.announced_rate = 5000;
  s.junk_bytes = 16384;
  s.junk_chunks = 3;
  s.junk_pieces = 1;
  s.connections = 4;
  s.peers = 9;
  s.active = 2;
  // Active, verified and total pieces are 2, 37 and 100, in the order the Pieces line gives them.
  s.checked_and_verified = 37;
  const SStatsTexts t = StatsTexts(s, 0);
  EXPECT_EQ(t.upload, "Upload: 0B/s, 0B");  // no block is ever sent
  EXPECT_EQ(t.up, "UP: 12B/s, 700B");
  EXPECT_EQ(t.download, "Download: 1.00KB/s, 2.00KB");
  EXPECT_EQ(t.dn, "DN: 1.50KB/s, 4.00KB");
  EXPECT_EQ(t.peers_rate, "Peers: 4.88KB/s, 1.000MB");
  EXPECT_EQ(t.junked, "Junked: 16.00KB (3 chunks, 1 pieces)");
  EXPECT_EQ(t.connections, "Peers: 4 / 9");
  EXPECT_EQ(t.pieces, "Pieces: 2 / 37 / 100, 256.00KB/piece");
  // The 700 bytes sent in total do not count towards the share: with data received and no block
  // sent it reads Leech, and with neither there is no ratio to give.
  EXPECT_EQ(t.share, "Share: Leech");
  s.received_data = 0;
  EXPECT_EQ(StatsTexts(s, 0).share, "Share: ? : ?");
}

// Times are in milliseconds. With no rate, 2000000 bytes take 2000 s, which is 33m20s; at 1000
// B/s, 3600000 bytes at two a millisecond take 1800 s. The largest 32-bit value is 49 days, 17
// hours, 2 minutes and 47 seconds, of which the seconds are not shown, and one more gives the
// infinity sign. Across the wrap the finish tick is 60744, and the unsigned difference is still
// 61000 ms.
TEST(StatsTexts, EstimateAndTime) {
  struct SCase {
    const char* what;
    int64_t remaining, rate;
    uint32_t construction, finish;
    QString want;
  } cases[] = {
      {"no rate: a millisecond a byte", 2000000, 0, 0, 0, "ETA: 33m20s"},
      {"1000 B/s: two bytes a millisecond", 3600000, 1000, 0, 0, "ETA: 30m00s"},
      {"just below the 32-bit range", 4294967295LL, 0, 0, 0, "ETA: 49d17h02m"},
      {"beyond the 32-bit range", 4294967296LL, 0, 0, 0, QString::fromUtf8("ETA: \u221E")},
      {"1 TiB at no rate", int64_t{1} << 40, 0, 0, 0, QString::fromUtf8("ETA: \u221E")},
      {"finished after 1h02m03s", 0, 0, 1000, 1000 + 3723000, "Time: 1h02m03s"},
      {"finished across the tick wrap", 0, 0, 0xFFFFFF00u, 0xFFFFFF00u + 61000, "Time: 1m01s"},
      {"all verified, finish not yet recorded", 0, 0, 5000, 0, "Time: "},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same case goes through the function itself and then through the snapshot, which also
    // checks that the four fields reach it in the right places.
    EXPECT_EQ(EtaText(c.remaining, c.rate, c.construction, c.finish), c.want);
    SStatsSnapshot s = Figures();
    s.remaining = c.remaining;
    s.received_data_rate = c.rate;
    s.construction_tick = c.construction;
    s.finish_tick = c.finish;
    EXPECT_EQ(StatsTexts(s, 0).eta, c.want);
  }
}

// Ages are the current tick less the stored one, and a stored 0 means it never happened. In the
// wrap case the stored tick lies 4096 ms before the wrap and now is 1000 ms after it, giving
// 5.096s. While a request is under way after an earlier reply, the tried part is left out.
TEST(StatsTexts, TrackerLines) {
  struct SCase {
    const char* what;
    uint32_t now, last_reply, last_announce;
    bool busy;
    QString updated;
  } cases[] = {
      {"never asked", 50000, 0, 0, false, "Last Attempt: Never ago"},
      {"asked, no reply yet", 50000, 0, 20000, true, "Last Attempt: 30.000s ago"},
      {"answered, idle", 200000, 100000, 80000, false, "Updated: 1m40s ago, tried 2m00s ago."},
      {"answered, asking again", 200000, 100000, 190000, true, "Updated: 1m40s ago"},
      {"across the tick wrap", 1000, 0xFFFFF000u, 0xFFFFF000u, false, "Updated: 5.096s ago, tried 5.096s ago."},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    SStatsSnapshot s = Figures();
    s.has_tracker = true;
    s.tracker_url = "http://127.0.0.1:6969/announce";
    s.tracker_status = "Received 3 peers";
    s.announce_period = 1800000;
    s.last_reply = c.last_reply;
    s.last_announce = c.last_announce;
    s.tracker_busy = c.busy;
    const SStatsTexts t = StatsTexts(s, c.now);
    EXPECT_TRUE(t.tracker);
    EXPECT_EQ(t.updated, c.updated);
    EXPECT_EQ(t.last_tracker, "Last Tracker: http://127.0.0.1:6969/announce");
    EXPECT_EQ(t.last_result, "Last Result: Received 3 peers");
    EXPECT_EQ(t.period, "Update Period: 30m00s");
  }
  // Without a tracker the lines are not given (the page keeps its texts).
  EXPECT_FALSE(StatsTexts(Figures(), 0).tracker);
}

TEST(StatsTexts, IdentityLines) {
  std::array<uint8_t, 20> hash{};
  // Runs from 10 (0A) in steps of 13. The last value is 257, which the cast to a byte turns into
  // 01, the final pair of the expected hash.
  for (int i = 0; i < 20; ++i) hash[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13 + 10);
  std::array<uint8_t, 20> id{};
  // The literal is split because the letters e and f are hex digits and would otherwise be read as
  // part of the \x01 escape. Eleven characters, the control byte and seven more make 19, so the
  // loop's twentieth read takes the terminating NUL. Both unprintable bytes are expected as dots.
  const char* text =
      "-ZVDemo-abc\x01"
      "efghijk";
  for (int i = 0; i < 20; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(text[i]);
  id[19] = 0;  // a NUL does not end the text
  const std::array<uint8_t, 6> key = {'a', 'B', '3', 'x', 'Y', '9'};
  const SIdentityTexts t = IdentityTexts(
      "D\xC3\xA9"
      "bian",
      "/srv/dl", "/home/u/x\xE9.torrent", hash, id, key);
  EXPECT_EQ(t.name, QString::fromUtf8("Name: D\xC3\xA9"
                                      "bian"));
  EXPECT_EQ(t.path, "Path: /srv/dl");
  EXPECT_EQ(t.file, QString::fromLatin1("File: /home/u/x\xE9.torrent"));  // not UTF-8: Latin-1
  EXPECT_EQ(t.info_hash, "Info Hash: 0A1724313E4B5865727F8C99A6B3C0CDDAE7F401");
  EXPECT_EQ(t.peer_id, "Peer ID: -ZVDemo-abc.efghijk.");
  // The six characters of the key come out as six stars; the next line checks that none of its
  // beginning shows through.
  EXPECT_EQ(t.tracker_key, "Tracker Key: ******");
  EXPECT_EQ(t.tracker_key.indexOf("aB3"), -1);
}

// ---- The page on a real torrent ---------------------------------------------------

std::string MakeTorrent(WindowEngine& f, const std::string& name, uint64_t seed) {
  const std::string src = f.Path("src/" + name);
  // Five whole pieces and 100 bytes of a sixth, which is where the 6 in the expected Pieces lines
  // comes from. Any failure on the way returns an empty path, which the caller checks.
  if (!MakeTree(src, {{"a.bin", 5 * 32768 + 100}}, seed)) return {};
  const std::string out = f.Path(name + ".torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  if (!MakeTorrentMktorrent(src, out, opt)) return {};
  return out;
}

TEST(StatsPage, TextsOnActivationAndTheTimerAvailabilityOnlyWhenItMoved) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string path = MakeTorrent(f, "stats", 7);
  ASSERT_FALSE(path.empty());
  // The answer has to be queued before the torrent is opened, so that it is there if the opening
  // asks for a folder.
  f.prompts.folders.push_back(QString::fromStdString(f.Path("src")));  // the data is there
  CRefCountPtrT<ZVTorrent> t = f.engine().OpenTorrent(path);
  ASSERT_TRUE(t);
  // The texts below expect 6 verified pieces and 100%, so the check of the data has to be over
  // before the pages are made.
  ASSERT_TRUE(PumpUntil([&] { return t->IsFinished(); }, 10000));

  // One bar is handed to both pages through their callbacks; the stats page is checked further
  // down to show this very object and not a copy.
  auto bar = MakeRef<ZVWidgetAvail>(MakeTorrentBarSource(t));
  ZVSheet sheet;
  auto* page = new ZVPPgTorrentStats(t, [bar] { return bar; });
  auto* histogram = new ZVPPgTorrentHistogram(t, [bar] { return bar; });
  sheet.AddPage(page);
  sheet.AddPage(histogram);
  sheet.resize(700, 520);
  sheet.show();
  // Lets the sheet's show take effect before the page is expected to be active with its timer
  // running.
  QApplication::processEvents();
  ASSERT_TRUE(page->IsActive());
  EXPECT_TRUE(page->Timer().isActive());
  // The interval is much longer than the steps below should take, so the refreshes counted there
  // are the test's own calls.
  EXPECT_EQ(page->Timer().interval(), 5000);

  EXPECT_EQ(page->Text(1048)->text(), "Name: stats");
  EXPECT_EQ(page->Text(1051)->text(), "Info Hash: " + QString::fromStdString(t->meta().InfoHashHex()).toUpper());
  EXPECT_EQ(page->Text(1036)->text(), "Pieces: 0 / 6 / 6, 32.00KB/piece");
  EXPECT_EQ(page->Text(1030)->text(), "Done: 100.00%");
  EXPECT_EQ(page->Text(1034)->text(), "Upload: 0B/s, 0B");
  EXPECT_TRUE(page->Text(1035)->text().startsWith("Time: ")) << page->Text(1035)->text().toStdString();
  EXPECT_EQ(page->Text(1032)->text(), "Tracker Key: ******");
  // Our own verified pieces count once each.
  EXPECT_TRUE(page->Text(1018)->text().startsWith("Most: ")) << page->Text(1018)->text().toStdString();

  // The bars: shared availability bar, own pieces bar, sized to their controls.
  EXPECT_EQ(page->AvailBar()->Widget().get(), bar.get());
  // Five pixels are left free on each side, and the shared bar's display width has to follow the
  // control's.
  EXPECT_EQ(page->AvailBar()->geometry(), QRect(5, 23, page->width() - 10, 28));
  EXPECT_EQ(bar->DisplayWidth(), page->width() - 10);
  ASSERT_TRUE(page->PiecesBar()->Widget());
  // The image has one column per piece, six here, whatever the width of the control that shows it.
  EXPECT_EQ(page->PiecesBar()->Widget()->Image().width(), 6);
  QImage shot = page->PiecesBar()->grab().toImage();
  EXPECT_EQ(shot.pixel(3, 14), qRgb(96, 255, 96)) << "first drawn: the checked pieces' form";
  // The first drawing shows the pieces as checked; it takes another refresh for the verified
  // colour to appear.
  page->Refresh();
  shot = page->PiecesBar()->grab().toImage();
  EXPECT_EQ(shot.pixel(3, 14), qRgb(0, 224, 0)) << "settled: all verified";
  EXPECT_EQ(shot.pixel(3, 2), qRgb(32, 224, 32));

  // Unchanged availability: its texts stay; the others are rewritten.
  page->Text(1018)->setText("marker");
  // A marker survives only if nobody writes the label. This one belongs to a line that each
  // refresh rewrites, so it has to be gone afterwards while the one on the availability line
  // stays.
  page->Text(1030)->setText("marker");
  const int before = page->Refreshes();
  page->Refresh();
  EXPECT_EQ(page->Refreshes(), before + 1);
  EXPECT_EQ(page->Text(1018)->text(), "marker");
  EXPECT_EQ(page->Text(1030)->text(), "Done: 100.00%");
  (void)t->availability().AddAt(0, 1);
  // Raising a single count is enough for the next refresh to write the availability texts again.
  page->Refresh();
  EXPECT_NE(page->Text(1018)->text(), "marker");

  // Counts whose statistics the periodic run has not taken yet: the texts
  // describe the counts read, and are remade once the torrent's block catches
  // up. (Closed, the torrent has no periodic run of its own any more: the test
  // is it.)
  t->Close();
  CIntVector& counts = t->availability();
  (void)counts.AddAt(0, 5);
  // Read back from the list, since what the count held before the 5 was added is not assumed.
  // After that it is expected to be the maximum, in the text as well.
  const int32_t highest = counts.Get(0);
  page->Refresh();
  EXPECT_TRUE(page->Text(1018)->text().startsWith(QString("Most: %1 (").arg(highest)))
      << page->Text(1018)->text().toStdString();
  page->Text(1018)->setText("marker");
  // The statistics block is still behind the counts here. That alone must not cause a rewrite at
  // each refresh, as neither has moved since the last one.
  page->Refresh();
  EXPECT_EQ(page->Text(1018)->text(), "marker") << "nothing moved";
  (void)counts.TakeChange();
  (void)counts.Statistics();
  // The counts are the same as when the marker was set; only the statistics have been brought up
  // to date, by the two calls above. The texts must be remade for that too, with the same maximum.
  page->Refresh();
  EXPECT_TRUE(page->Text(1018)->text().startsWith(QString("Most: %1 (").arg(highest)))
      << page->Text(1018)->text().toStdString();

  // The Histogram page: its own histogram at its control's size.
  sheet.ActivatePage(histogram);
  // Changing pages hands over the timer: the page left behind stops refreshing and the one now
  // shown starts.
  QApplication::processEvents();
  EXPECT_FALSE(page->Timer().isActive());
  EXPECT_TRUE(histogram->Timer().isActive());
  const int cx = histogram->width(), cy = histogram->height();
  // The histogram takes the height left after 20 pixels above and 145 below. Its image is drawn at
  // exactly this size, unlike the pieces bar with its one column per piece.
  EXPECT_EQ(histogram->HistogramBar()->geometry(), QRect(5, 20, cx - 10, cy - 165));
  EXPECT_EQ(histogram->Histogram()->Image().size(), QSize(cx - 10, cy - 165));
  // The histogram page uses the same numbers for its labels as the stats page, so 1030 and 1036
  // must give the same texts here.
  EXPECT_EQ(histogram->Text(1030)->text(), "Done: 100.00%");
  EXPECT_EQ(histogram->Text(1036)->text(), "Pieces: 0 / 6 / 6, 32.00KB/piece");
  EXPECT_TRUE(histogram->Histogram()->Figures().drawn);
}

}  // namespace
}  // namespace zvtest
