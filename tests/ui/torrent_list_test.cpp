// The torrent list offscreen: column texts, colours, sort keys and menu states
// as tables over made-up figures; the model under Qt's model tester; the
// commands against real torrents of a running engine (park, tabs, style,
// Cancel off the window's thread with one valid configuration left); the
// page's refresh timer.
#include "ui/torrent_list.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QTest>

#include <map>
#include <set>

#include "bencode/bencode.h"
#include "core/core.h"
#include "core/prefs.h"
#include "foundation/format.h"
#include "platform/executor.h"
#include "support/process.h"
#include "support/torrent_data.h"
#include "ui/pages.h"
#include "ui/sheet.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

using namespace ZVTorrentColumn;

// Restores the process-wide amount and rate forms.
struct StyleGuard {
  // Both values are read when the guard is constructed, so it has to be declared before a test's
  // first style setter. The destructor also runs when a failed ASSERT returns early, which keeps a
  // changed style out of later tests.
  int bw = GetBwStyle(), completion = GetCompletionStyle();
  ~StyleGuard() {
    SetBwStyle(bw);
    SetCompletionStyle(completion);
  }
};

// Baseline for the table tests, which copy it and change single fields. Data and total amounts
// differ in each pair (1024 and 1536 sent, 2048 and 4096 received), so a column that mixes them up
// shows a wrong text. The two sent rates stay at their defaults, and the expected upload rate is
// 0B/s.
STorrentFigures SampleFigures() {
  STorrentFigures f;
  f.name = QString::fromUtf8(
      "D\xC3\xA9"
      "bian netinst");
  f.torrent_path = "/home/u/Downloads/debian.torrent";
  f.total_size = 1048576;
  // Each byte gets its own value and the largest, 19 * 13 = 247 (F7), still fits in a byte. The
  // expected hash text therefore runs from 00 0D 1A to F7 and exposes swapped or dropped bytes.
  for (int i = 0; i < 20; ++i) f.info_hash[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13);
  // Exactly 20 characters, the length the loop copies; a shorter literal would be read past its
  // end.
  const char* id = "-ZVDemo-abcdefghijkl";
  for (int i = 0; i < 20; ++i) f.peer_id[static_cast<size_t>(i)] = static_cast<uint8_t>(id[i]);
  f.sent_data = 1024;
  f.sent_total = 1536;
  f.received_data = 2048;
  f.received_total = 4096;
  f.junk_bytes = 16384;
  f.junk_chunks = 3;
  f.junk_pieces = 1;
  f.left = 524288;
  f.received_data_rate = 2048;
  f.received_total_rate = 3072;
  f.announced_rate = 1024;
  f.peers = 3;
  f.connections = 2;
  // One full copy plus 1 of 3 pieces above the minimum gives "1 + 33.333%" in the copies column.
  // One verified piece of 3 gives the same fraction in the completed column.
  f.min_availability = 1;
  f.above_min = 1;
  f.pieces = 3;
  f.verified = 1;
  f.state = ZVTorrentState::kRunningNew;
  f.has_tracker = true;
  f.tracker_status = "Received 3 peers";
  return f;
}

// The size is asserted first because the checks after it index the list by column constant.
TEST(TorrentColumns, HeadersInTheirOrder) {
  const QStringList headers = TorrentColumnHeaders();
  ASSERT_EQ(headers.size(), kCount);
  EXPECT_EQ(headers[kUpBw], "Up BW");
  EXPECT_EQ(headers[kTime], "Time");
  EXPECT_EQ(headers[kEta], "ETA");
  EXPECT_EQ(headers[kPieces], "Pieces");
  EXPECT_EQ(headers[kTorrentFile], "Torrent File");
}

TEST(TorrentColumns, EveryColumnsTextForAFakeTorrent) {
  StyleGuard guard;
  SetBwStyle(0);
  SetCompletionStyle(0);
  const QStringList t = TorrentColumnTexts(SampleFigures(), 0);
  // Keyed by column, so the order of the entries does not matter and a failure names its column.
  // Columns with an empty text are listed too; a column left out of the map would go unchecked.
  const std::map<int, QString> expected = {
      {kName, QString::fromUtf8("D\xC3\xA9"
                                "bian netinst")},
      {kSize, "1.000MB"},
      {kUp, "1.00KB (1.50KB)"},
      {kDown, "2.00KB (4.00KB)"},
      {kJunked, "16.00KB (3c, 1p)"},
      {kLeft, "512.00KB"},
      {kUpBw, "0B/s (0B/s)"},
      {kDownBw, "2.00KB/s (3.00KB/s)"},
      {kPeerBw, "1.00KB/s"},
      {kTime, ""},
      {kEta, ""},
      {kPeers, "3 (2)"},
      {kCopies, "1 + 33.333%"},
      {kCompleted, "33.333%"},
      {kShare, ""},
      {kPieces, ""},
      {kClientId, "-ZVDemo-abcdefghijkl"},
      {kInfoHash, "000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7"},
      {kStatus, ""},
      {kTrackerResult, "Received 3 peers"},
      {kTorrentFile, "debian.torrent"},
  };
  // Must stop the test on a mismatch, since the loop indexes t with column numbers.
  ASSERT_EQ(t.size(), kCount);
  for (const auto& [column, text] : expected) EXPECT_EQ(t[column], text) << "column " << column;
}

// A torrent of usual size while it runs, in the "Both" forms: every column
// of the new list is wide enough to show its text whole (before, most
// columns were as wide as their headers and read "1..." or "...").
TEST(TorrentColumns, NewListShowsUsualTextsWhole) {
  StyleGuard guard;
  SetBwStyle(0);
  SetCompletionStyle(0);
  STorrentFigures f = SampleFigures();
  f.total_size = 734003200;  // 700 MiB
  // The shifts are done in int: 500 << 20 is 524288000 and fits, but 2048 << 20 would overflow a
  // 32-bit int before reaching the field.
  f.received_data = f.received_total = 500 << 20;
  f.sent_total = 731 << 20;
  f.sent_data = 699 << 20;
  f.junk_bytes = 1000 << 10;
  f.junk_chunks = 1234;
  f.junk_pieces = 56;
  f.left = 200 << 20;
  f.sent_data_rate = f.sent_total_rate = 987 << 10;
  f.received_data_rate = 87 << 20;
  f.received_total_rate = 88 << 20;
  f.announced_rate = 123 << 20;
  f.peers = 120;
  f.connections = 40;
  f.min_availability = 12;
  f.above_min = 2;
  f.pieces = 3;
  f.verified = 2;
  f.tracker_status = "50 new, 10 updated, 100 dropped.";
  f.torrent_path = "/home/u/Downloads/debian-12.torrent";
  // Empty hooks are enough here: no rows are loaded, only the header's section widths and the
  // list's font are measured.
  ZVTorrentListCtrl list({});
  list.resize(900, 300);
  const QStringList texts = TorrentColumnTexts(f, 2);
  ASSERT_EQ(texts.size(), kCount);
  for (int c = 0; c < kCount; ++c) {
    // An empty text says nothing about the width needed. This also skips Pieces, which has its own
    // check after the loop.
    if (texts[c].isEmpty()) continue;
    SCOPED_TRACE(texts[c].toStdString());
    // The section must hold the text's advance in the list's own font plus 8 pixels, so the check
    // follows whatever font the platform supplies.
    EXPECT_GE(list.horizontalHeader()->sectionSize(c), list.fontMetrics().horizontalAdvance(texts[c]) + 8)
        << "column " << c;
  }
  // Pieces has no text to measure, so a fixed minimum stands in. It has to stay well above 20
  // pixels, a width at which the cell is painted plain, without its bar.
  EXPECT_GE(list.horizontalHeader()->sectionSize(kPieces), 60) << "the bar";
}

TEST(TorrentColumns, StylesChangeTheAmountRateCompletionAndClientIdForms) {
  StyleGuard guard;
  // The three styles are independent settings; each row of the table moves them together only to
  // save cases. The client id style is passed as an argument, while the other two are
  // process-wide.
  struct Case {
    int bw, completion;
    uint32_t id_style;
    QString up, down_bw, completed, client;
  };
  // Style 0 shows data with the total in brackets, 1 the data alone, 2 the total alone: 1024 and
  // 1536 bytes sent read "1.00KB (1.50KB)", "1.00KB" and "1.50KB". Completion goes from percentage
  // to count to both, and the client id from raw characters to hex (2D is '-', 5A is 'Z') to a
  // client name.
  const Case cases[] = {
      {0, 0, 0, "1.00KB (1.50KB)", "2.00KB/s (3.00KB/s)", "33.333%", "-ZVDemo-abcdefghijkl"},
      {1, 1, 1, "1.00KB", "2.00KB/s", "1 / 3", "2D5A5644656D6F2D6162636465666768696A6B6C"},
      {2, 2, 2, "1.50KB", "3.00KB/s", "33.333% (1 / 3)", "ZorvaneTorrent D.e.m.o"},
  };
  for (const Case& c : cases) {
    SetBwStyle(c.bw);
    SetCompletionStyle(c.completion);
    const QStringList t = TorrentColumnTexts(SampleFigures(), c.id_style);
    EXPECT_EQ(t[kUp], c.up) << "style " << c.bw;
    EXPECT_EQ(t[kDownBw], c.down_bw) << "style " << c.bw;
    EXPECT_EQ(t[kCompleted], c.completed) << "style " << c.completion;
    EXPECT_EQ(t[kClientId], c.client) << "style " << c.id_style;
  }
  // Without a tracker the result column is empty whatever text is left.
  STorrentFigures none = SampleFigures();
  // tracker_status keeps its sample text, so only the flag can empty the column.
  none.has_tracker = false;
  EXPECT_EQ(TorrentColumnTexts(none, 0)[kTrackerResult], "");
}

TEST(TorrentRowColour, ByMinimumAvailabilityParityAndTrackerProcessed) {
  // m is the minimum availability. Up to 3 the row is a red that pales as m grows, and odd rows
  // add 16 to green and blue: m 1 gives 112 on even rows and 128 on odd ones. From 4 up it is
  // white or, on odd rows, 239 grey. A pending row keeps red and green and loses its blue, so
  // (255, 128, 128) becomes (255, 128, 0).
  struct Case {
    int32_t m;
    int row;
    bool pending;
    QColor colour;
  };
  const Case cases[] = {
      {0, 0, false, {255, 0, 0}},     {0, 1, false, {255, 16, 16}},    {1, 0, false, {255, 112, 112}},
      {1, 1, false, {255, 128, 128}}, {2, 2, false, {255, 168, 168}},  {2, 3, false, {255, 184, 184}},
      {3, 0, false, {255, 196, 196}}, {3, 1, false, {255, 212, 212}},  {4, 0, false, {255, 255, 255}},
      {4, 1, false, {239, 239, 239}}, {40, 6, false, {255, 255, 255}}, {4, 0, true, {255, 255, 0}},
      {7, 1, true, {239, 239, 0}},    {0, 0, true, {255, 0, 0}},       {1, 1, true, {255, 128, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TorrentRowColour(c.m, c.row, c.pending), c.colour)
        << "m " << c.m << " row " << c.row << " pending " << c.pending;
  }
}

TEST(TorrentSort, KeysAndDirections) {
  // For each column: a pair of figures where a comes first when ascending.
  struct Case {
    int column;
    std::function<void(STorrentFigures& a, STorrentFigures& b)> make;
  };
  // Ascending does not mean smallest first: amounts, rates, peers and availability put the larger
  // value first, while names, file names and the two ids put the smaller first.
  const Case cases[] = {
      {kName,
       [](auto& a, auto& b) {
         // Letter case must not count: by character code "Banana" would come before "apple".
         a.name = "apple";
         b.name = "Banana";
       }},
      {kTorrentFile,
       [](auto& a, auto& b) {
         a.torrent_path = "/x/A.torrent";
         b.torrent_path = "/x/b.torrent";
       }},
      {kSize,
       [](auto& a, auto& b) {
         a.total_size = 9;
         b.total_size = 2;
       }},
      {kUp,
       [](auto& a, auto& b) {
         a.sent_total = 9;
         b.sent_total = 2;
         // The data amounts point the other way from the totals, so the pair only passes if the
         // total is the key.
         a.sent_data = 0;
         b.sent_data = 5;
       }},
      {kDown,
       [](auto& a, auto& b) {
         a.received_total = 9;
         b.received_total = 2;
       }},
      {kLeft,
       [](auto& a, auto& b) {
         a.left = 9;
         b.left = 2;
       }},
      {kUpBw,
       [](auto& a, auto& b) {
         a.sent_total_rate = 9;
         b.sent_total_rate = 2;
       }},
      {kDownBw,
       [](auto& a, auto& b) {
         a.received_total_rate = 9;
         b.received_total_rate = 2;
       }},
      {kPeerBw,
       [](auto& a, auto& b) {
         a.announced_rate = 9;
         b.announced_rate = 2;
       }},
      {kPeers,
       [](auto& a, auto& b) {
         a.peers = 9;
         b.peers = 2;
       }},
      {kCopies,
       [](auto& a, auto& b) {
         a.min_availability = 5;
         b.min_availability = 1;
       }},
      {kPieces,
       [](auto& a, auto& b) {
         // The bar has no value of its own to sort by; the column uses the minimum availability,
         // as the copies column does.
         a.min_availability = 5;
         b.min_availability = 1;
       }},
      // 2 of 4 comes before 3 of 10, though 3 > 2.
      {kCompleted,
       [](auto& a, auto& b) {
         // The key is the completed fraction, 2 / 4 = 0.5 against 3 / 10 = 0.3, and the larger
         // fraction comes first.
         a.checked_and_verified = 2;
         a.pieces = 4;
         b.checked_and_verified = 3;
         b.pieces = 10;
       }},
      {kClientId,
       [](auto& a, auto& b) {
         // Bytes compare as unsigned; as signed values 0xF0 would be negative and sort before
         // 0x10.
         a.peer_id[0] = 0x10;
         b.peer_id[0] = 0xF0;
       }},
      {kInfoHash,
       [](auto& a, auto& b) {
         // Only the last byte differs from the sample, in the same way for neither side, so the
         // comparison has to reach all 20 bytes. 0x80 again needs an unsigned comparison.
         a.info_hash[19] = 1;
         b.info_hash[19] = 0x80;
       }},
  };
  for (const Case& c : cases) {
    STorrentFigures a = SampleFigures(), b = SampleFigures();
    c.make(a, b);
    // Swapping the arguments must flip the sign, and a row must equal itself. A sort built on a
    // comparison without these properties has no defined order.
    EXPECT_LT(CompareTorrentFigures(a, b, c.column), 0) << "column " << c.column;
    EXPECT_GT(CompareTorrentFigures(b, a, c.column), 0) << "column " << c.column;
    EXPECT_EQ(CompareTorrentFigures(a, a, c.column), 0) << "column " << c.column;
  }
  // The columns without a key compare equal whatever differs.
  STorrentFigures a = SampleFigures(), b = SampleFigures();
  b.name = "zzz";
  b.total_size = 1;
  b.tracker_status = "other";
  // b differs in name, size and tracker text, so a zero also shows that these columns do not fall
  // back on the name or another key.
  for (int column : {kJunked, kTime, kEta, kShare, kStatus, kTrackerResult}) {
    EXPECT_EQ(CompareTorrentFigures(a, b, column), 0) << "column " << column;
  }
}

TEST(TorrentMenu, EnabledItemsByTheMarksState) {
  using namespace ZVTorrentCommand;
  struct Case {
    const char* what;
    // Filled by position: a torrent is marked, it is parked, it is finished, it has a tab, then
    // the rate style. The first four are all bool, so reordering the fields would still compile
    // and silently change the meaning of the cases.
    STorrentMenuState state;
    QString park_text;
    // Holds just the commands a case cares about; entries missing from the map are not checked for
    // it.
    std::map<int, bool> enabled;
  };
  const Case cases[] = {
      {"no selection",
       {false, false, false, false, 0},
       "Park",
       {{kPark, false},
        {kOpenTab, false},
        {kCloseTab, false},
        {kGlobalPreferences, true},
        {kDetails, false},
        {kCancel, false}}},
      {"running",
       {true, false, false, false, 0},
       "Park",
       {{kPark, true},
        {kOpenTab, true},
        {kCloseTab, false},
        {kGlobalPreferences, true},
        {kDetails, true},
        {kCancel, true}}},
      {"parked with a tab",
       {true, true, false, true, 1},
       "Unpark",
       {{kPark, true}, {kOpenTab, false}, {kCloseTab, true}, {kDetails, true}, {kCancel, true}}},
      {"finished", {true, false, true, false, 2}, "Park", {{kPark, false}, {kOpenTab, true}, {kCancel, true}}},
  };
  for (const Case& c : cases) {
    const std::vector<SMenuEntry> entries = TorrentMenuEntries(c.state);
    // Nine top-level entries, counting the two separators with empty texts. The style choices are
    // not among them, as they sit in the submenu under the last entry.
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries[0].text, c.park_text) << c.what;
    for (const auto& [id, on] : c.enabled) {
      // Looked up by command id rather than by position; for the style ids the lookup also has to
      // reach into the submenu.
      const SMenuEntry* entry = FindMenuEntry(entries, id);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->enabled, on) << c.what << ": " << entry->text.toStdString();
    }
    for (int style = 0; style < 3; ++style) {
      // Relies on the three style commands having consecutive ids in the order of the style
      // values: kStyleBoth + 1 is the entry for style 1. Exactly the one matching bw_style may be
      // checked.
      EXPECT_EQ(FindMenuEntry(entries, kStyleBoth + style)->checked, style == c.state.bw_style) << c.what;
    }
  }
  const std::vector<SMenuEntry> entries = TorrentMenuEntries({});
  std::vector<QString> texts;
  for (const SMenuEntry& e : entries) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<QString>{"Park", "Open Torrent Tab", "Close Torrent Tab", "Global Preferences",
                                         "Details", "", "Cancel", "", "Speed/Rate Style"}));
}

// Torrent objects that are never opened stand in as row keys; their figures
// come from the table.
struct FakeRows {
  // The map is keyed by bare pointer and owns nothing. The references in torrents keep the objects
  // alive, so the addresses stay valid and unique for as long as the rows are used.
  std::map<ZVTorrent*, STorrentFigures> figures;
  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  CRefCountPtrT<ZVTorrent> Add(const QString& name, int64_t size) {
    auto t = MakeRef<ZVTorrent>();
    STorrentFigures f = SampleFigures();
    f.name = name;
    f.total_size = size;
    figures[t.get()] = f;
    torrents.push_back(t);
    return t;
  }
  // Reads the names in displayed order, which is how the tests observe sorting.
  std::vector<QString> Names(const ZVTorrentListModel& model) const {
    std::vector<QString> names;
    for (int r = 0; r < model.RowCount(); ++r) names.push_back(model.SnapshotAt(r).name);
    return names;
  }
};

TEST(TorrentListModel, HeaderClicksSortBySizeThenName) {
  FakeRows rows;
  rows.Add("beta", 200);
  rows.Add("Alpha", 100);
  rows.Add("gamma", 300);
  ZVTorrentListModel model;
  // Attached while the model is still empty, so it also watches the first insertions. In Fatal
  // mode a model signal that does not match the row counts ends the run instead of merely logging.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.reader = [&](ZVTorrent& t, const STorrentFigures*) { return rows.figures.at(&t); };
  model.Refresh(rows.torrents);
  // The first click on a column sorts ascending, and for sizes that puts the largest first: 300,
  // 200, 100.
  model.SortBy(kSize);
  EXPECT_EQ(rows.Names(model), (std::vector<QString>{"gamma", "beta", "Alpha"}));
  model.SortBy(kSize);
  EXPECT_EQ(rows.Names(model), (std::vector<QString>{"Alpha", "beta", "gamma"}));
  // A different column starts ascending again; the reversed direction left over from the size
  // column is not carried across.
  model.SortBy(kName);
  EXPECT_EQ(rows.Names(model), (std::vector<QString>{"Alpha", "beta", "gamma"}));
  model.SortBy(kName);
  EXPECT_EQ(rows.Names(model), (std::vector<QString>{"gamma", "beta", "Alpha"}));

  // A closing torrent loses its row at the next refresh, and the row's
  // removal is reported (its tab is closed).
  std::vector<ZVTorrent*> removed;
  model.removed = [&](const CRefCountPtrT<ZVTorrent>& t) { removed.push_back(t.get()); };
  // The closed bit is added to the running state, and the torrent is still in the list passed to
  // Refresh. The model must drop the row because of the bit, not because the torrent went missing.
  rows.figures[rows.torrents[0].get()].state |= ZVTorrentState::kClosed;
  model.Refresh(rows.torrents);
  // The remaining rows keep the descending name order chosen before the refresh.
  EXPECT_EQ(rows.Names(model), (std::vector<QString>{"gamma", "Alpha"}));
  EXPECT_EQ(removed, (std::vector<ZVTorrent*>{rows.torrents[0].get()}));
}

TEST(TorrentListModel, ClientIdIsRewrittenOnlyWhenTheStyleChanged) {
  FakeRows rows;
  auto t = rows.Add("one", 1);
  uint32_t style = 0;
  ZVTorrentListModel model;
  model.reader = [&](ZVTorrent& x, const STorrentFigures*) { return rows.figures.at(&x); };
  // Captures style by reference, so the assignment further down is seen at the next refresh
  // without setting the hook again.
  model.peer_id_style = [&] { return style; };
  model.Refresh(rows.torrents);
  EXPECT_EQ(model.TextAt(0, kClientId), "-ZVDemo-abcdefghijkl");
  // The name and size stay as inserted; the figures of every refresh follow.
  rows.figures[t.get()].name = "renamed";
  rows.figures[t.get()].peers = 7;
  model.Refresh(rows.torrents);
  EXPECT_EQ(model.TextAt(0, kName), "one");
  // Only peers changed; the 2 in brackets is still the sample's connection count.
  EXPECT_EQ(model.TextAt(0, kPeers), "7 (2)");
  style = 1;
  model.Refresh(rows.torrents);
  EXPECT_EQ(model.TextAt(0, kClientId), "2D5A5644656D6F2D6162636465666768696A6B6C");
}

// ---- Against a running engine ---------------------------------------------------

std::string MakeSmallTorrent(WindowEngine& f, const std::string& name, uint64_t seed) {
  // Returns the path of the new torrent file, or an empty string if writing the data or making the
  // torrent fails. The data stays under src/ in the engine's folder, where a test can later point
  // the save prompt to have it found complete.
  const std::string src = f.Path("src/" + name);
  // 70000 bytes in pieces of 32768 make three pieces, the last one short. Divided by 1024 that is
  // the 68.36KB shown in the size column.
  if (!MakeTree(src, {{"a.bin", 40000}, {"b.bin", 30000}}, seed)) return {};
  const std::string out = f.Path(name + ".torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  if (!MakeTorrentMktorrent(src, out, opt)) return {};
  return out;
}

// An engine with n small torrents open, and a list over it whose tab calls are
// recorded.
struct EngineList {
  explicit EngineList(int n) {
    // list stays null and torrents empty in this case, so a test has to assert the torrent count,
    // or started() when it asks for none, before it touches the list.
    if (!f.started()) return;
    const QString dl = QString::fromStdString(f.Path("dl"));
    QDir().mkpath(dl);
    for (int i = 0; i < n; ++i) {
      // A separate seed for each torrent gives different data and with it different info hashes,
      // so they count as different torrents.
      const std::string path = MakeSmallTorrent(f, "t" + std::to_string(i), 100 + static_cast<uint64_t>(i));
      // Opening a torrent of several files asks for a folder, so the answer is queued before the
      // call that uses it.
      f.prompts.folders.push_back(dl);
      if (auto t = f.engine().OpenTorrent(path)) torrents.push_back(t);
    }
    STorrentListHooks hooks;
    // The hooks capture this, so the object has to stay where it was built while the list exists.
    hooks.torrents = [this] { return f.engine().Core().Torrents(); };
    hooks.prefs = [this] { return &f.engine().Prefs(); };
    hooks.has_tab = [this](ZVTorrent* t) { return tabs.count(t) != 0; };
    // Opening and showing both add to tabs, but only showing sets shown. That lets a test tell a
    // tab opened in the background from the one brought to the front.
    hooks.open_tab = [this](const CRefCountPtrT<ZVTorrent>& t) {
      calls.push_back("open");
      tabs.insert(t.get());
    };
    hooks.show_tab = [this](const CRefCountPtrT<ZVTorrent>& t) {
      calls.push_back("show");
      tabs.insert(t.get());
      shown = t.get();
    };
    hooks.close_tab = [this](ZVTorrent* t) {
      calls.push_back("close");
      tabs.erase(t);
    };
    hooks.open_config = [this] { calls.push_back("config"); };
    list = std::make_unique<ZVTorrentListCtrl>(hooks);
    // Loads the rows right away; without them RowOf would find nothing to select.
    list->Refresh();
  }
  // Looked up at each use, because sorting and refreshing can move a torrent to another row. It
  // gives -1 for a torrent without a row.
  int RowOf(const CRefCountPtrT<ZVTorrent>& t) { return list->Model().RowOf(t.get()); }
  void Select(const std::vector<CRefCountPtrT<ZVTorrent>>& which, const CRefCountPtrT<ZVTorrent>& current) {
    QItemSelectionModel* sel = list->selectionModel();
    sel->clearSelection();
    for (const auto& t : which) {
      sel->select(list->Model().index(RowOf(t), 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The current row is the mark the menu goes by. NoUpdate moves it without touching the
    // selection just built, so the mark and the selected set can be chosen separately.
    sel->setCurrentIndex(list->Model().index(RowOf(current), 0), QItemSelectionModel::NoUpdate);
  }

  // Declared first and so destroyed last: the list, whose hooks reach into the engine, and the
  // torrent references are gone before the engine is.
  WindowEngine f;
  std::vector<CRefCountPtrT<ZVTorrent>> torrents;
  std::set<ZVTorrent*> tabs;
  std::vector<std::string> calls;
  ZVTorrent* shown = nullptr;
  std::unique_ptr<ZVTorrentListCtrl> list;
};

TEST(TorrentListCtrl, RowsOfTheRunningTorrents) {
  EngineList e(2);
  ASSERT_EQ(e.torrents.size(), 2u);
  ASSERT_EQ(e.list->Model().RowCount(), 2);
  const int row = e.RowOf(e.torrents[1]);
  ASSERT_GE(row, 0);
  const ZVTorrentListModel& model = e.list->Model();
  EXPECT_EQ(model.TextAt(row, kName), "t1");
  EXPECT_EQ(model.TextAt(row, kSize), "68.36KB");
  EXPECT_EQ(model.TextAt(row, kTorrentFile), "t1.torrent");
  // The hash is compared in upper case, the form the column uses.
  EXPECT_EQ(model.TextAt(row, kInfoHash), QString::fromStdString(e.torrents[1]->meta().InfoHashHex()).toUpper());
  EXPECT_EQ(model.TextAt(row, kPeers), "0 (0)");
  // Whether the announce has already produced a result depends on timing, so the text itself is
  // not fixed, only that it needs a tracker.
  EXPECT_TRUE(model.TextAt(row, kTrackerResult).isEmpty() || model.SnapshotAt(row).has_tracker);
}

TEST(TorrentListCtrl, PiecesColumnPaintsTheRowsAvailabilityBar) {
  EngineList e(1);
  ASSERT_EQ(e.torrents.size(), 1u);
  const CRefCountPtrT<ZVTorrent>& t = e.torrents[0];
  // No data on disk: every piece is checked, none verified, nobody has any.
  ASSERT_TRUE(PumpUntil([&] { return t->CheckedCount() == t->piece_count(); }, 10000));
  const CRefCountPtrT<ZVWidgetAvail> bar = e.list->FindAvailBar(t.get());
  ASSERT_TRUE(bar);
  e.list->resize(900, 200);
  e.list->setColumnWidth(kPieces, 60);
  e.list->show();
  // The columns before it are wide enough for their texts: brought into view.
  e.list->scrollTo(e.list->Model().index(e.RowOf(t), kPieces));
  QApplication::processEvents();
  const QRect cell = e.list->visualRect(e.list->Model().index(e.RowOf(t), kPieces));
  ASSERT_GE(cell.height(), 16);
  // Grabs the viewport rather than the whole widget, as visualRect gives viewport coordinates; the
  // header would shift them otherwise.
  QImage shot = e.list->viewport()->grab().toImage();
  // Each column: the checked-but-missing background, one red pixel of
  // availability 0 at the bottom.
  const QRgb top = shot.pixel(cell.left() + 30, cell.top() + 1);
  const QRgb bottom = shot.pixel(cell.left() + 30, cell.bottom());
  EXPECT_EQ(top, qRgb(255, 160, 160));
  EXPECT_EQ(bottom, qRgb(255, 0, 0));
  // The bar's image holds one pixel for each piece, three here, whatever the width of the cell it
  // is drawn into.
  EXPECT_EQ(bar->Image().width(), static_cast<int>(t->piece_count()));

  // Narrower than 21 pixels the cell is a plain one: the row's background
  // from top to bottom.
  e.list->setColumnWidth(kPieces, 20);
  e.list->scrollTo(e.list->Model().index(e.RowOf(t), kPieces));
  QApplication::processEvents();
  const QRect narrow = e.list->visualRect(e.list->Model().index(e.RowOf(t), kPieces));
  shot = e.list->viewport()->grab().toImage();
  EXPECT_EQ(shot.pixel(narrow.left() + 10, narrow.bottom() - 1), shot.pixel(narrow.left() + 10, narrow.top() + 1));
  EXPECT_NE(shot.pixel(narrow.left() + 10, narrow.top() + 1), qRgb(255, 160, 160));

  // The row's bar goes with its row.
  t->Close();
  e.list->Refresh();
  EXPECT_FALSE(e.list->FindAvailBar(t.get()));
}

TEST(TorrentListCtrl, ParkFollowsTheMark) {
  EngineList e(3);
  ASSERT_EQ(e.torrents.size(), 3u);
  const auto& a = e.torrents[0];
  const auto& b = e.torrents[1];
  const auto& c = e.torrents[2];
  ASSERT_TRUE(b->SetParked(true));
  e.Select({a, b, c}, b);  // the mark is parked: all three are unparked
  EXPECT_EQ(e.list->MenuEntries()[0].text, "Unpark");
  // The command gives every selected torrent the opposite of the mark's state. Flipping each one
  // by itself would park a and c here.
  e.list->OnCommand(ZVTorrentCommand::kPark);
  EXPECT_FALSE(a->IsParked());
  EXPECT_FALSE(b->IsParked());
  EXPECT_FALSE(c->IsParked());
  // Parking a makes the selection mixed again: it must stay parked while the other two join it.
  ASSERT_TRUE(a->SetParked(true));
  e.Select({a, b, c}, c);  // the mark is running: all three are parked
  EXPECT_EQ(e.list->MenuEntries()[0].text, "Park");
  e.list->OnCommand(ZVTorrentCommand::kPark);
  EXPECT_TRUE(a->IsParked());
  EXPECT_TRUE(b->IsParked());
  EXPECT_TRUE(c->IsParked());
}

TEST(TorrentListCtrl, AFinishedTorrentCannotBeParked) {
  EngineList e(0);
  ASSERT_TRUE(e.f.started());
  // Saved where its data already lies, the torrent finishes on its check.
  const std::string path = MakeSmallTorrent(e.f, "done", 5);
  // Names the parent folder: the torrent's own name, "done", is added to it and leads to the files
  // already written.
  e.f.prompts.folders.push_back(QString::fromStdString(e.f.Path("src")));
  CRefCountPtrT<ZVTorrent> t = e.f.engine().OpenTorrent(path);
  ASSERT_TRUE(t);
  ASSERT_TRUE(PumpUntil([&] { return t->IsFinished(); }, 10000));
  e.list->Refresh();
  e.Select({t}, t);
  EXPECT_FALSE(FindMenuEntry(e.list->MenuEntries(), ZVTorrentCommand::kPark)->enabled);
  // Issued although the menu entry is disabled, to show that the command handler refuses by itself
  // and does not depend on the menu.
  e.list->OnCommand(ZVTorrentCommand::kPark);
  EXPECT_FALSE(t->IsParked());
  EXPECT_EQ(t->state(), ZVTorrentState::kFinished);
}

TEST(TorrentListCtrl, TabCommandsAndTheStyleSubmenu) {
  // Needed because the style command changes the process-wide rate form as well as the preference.
  StyleGuard guard;
  EngineList e(2);
  ASSERT_EQ(e.torrents.size(), 2u);
  const auto& a = e.torrents[0];
  const auto& b = e.torrents[1];
  e.Select({a, b}, b);
  e.list->OnCommand(ZVTorrentCommand::kOpenTab);
  // One call for each torrent: a is opened in the background, while b, the mark, is shown, which
  // also opens it.
  EXPECT_EQ(e.calls, (std::vector<std::string>{"open", "show"}));
  EXPECT_EQ(e.shown, b.get()) << "the mark's tab is the one shown";
  EXPECT_EQ(e.tabs.size(), 2u);
  EXPECT_FALSE(FindMenuEntry(e.list->MenuEntries(), ZVTorrentCommand::kOpenTab)->enabled);
  EXPECT_TRUE(FindMenuEntry(e.list->MenuEntries(), ZVTorrentCommand::kCloseTab)->enabled);
  e.list->OnCommand(ZVTorrentCommand::kCloseTab);
  EXPECT_TRUE(e.tabs.empty());
  // Drops the recorded close calls so that the next comparison sees only the two commands after
  // it.
  e.calls.clear();
  e.list->OnCommand(ZVTorrentCommand::kGlobalPreferences);
  e.list->OnCommand(ZVTorrentCommand::kDetails);
  EXPECT_EQ(e.calls, (std::vector<std::string>{"config", "show"}));

  // "Data": the preference changes and the list is rewritten at once.
  ZVPrefs& prefs = e.f.engine().Prefs();
  prefs.SetBwStyle(0);
  e.list->Refresh();
  const int row = e.RowOf(a);
  EXPECT_EQ(e.list->Model().TextAt(row, kUp), "0B (0B)");
  e.list->OnCommand(ZVTorrentCommand::kStyleData);
  EXPECT_EQ(prefs.BwStyle(), 1u);
  // No Refresh is called between the command and this line, so the new form has to come from the
  // command itself.
  EXPECT_EQ(e.list->Model().TextAt(row, kUp), "0B");
  EXPECT_TRUE(FindMenuEntry(e.list->MenuEntries(), ZVTorrentCommand::kStyleData)->checked);
}

TEST(TorrentListCtrl, DoubleClickShowsTheTabAndTheRightButtonOpensTheMenu) {
  EngineList e(2);
  ASSERT_EQ(e.torrents.size(), 2u);
  ZVTorrentListCtrl& list = *e.list;
  list.resize(900, 300);
  list.show();
  QApplication::processEvents();
  const int row = e.RowOf(e.torrents[1]);
  const QPoint at = list.visualRect(list.Model().index(row, 0)).center();
  // The click makes this cell the pressed one. Qt's item views handle a double click on any other
  // cell as a plain press and report no double click.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_EQ(e.shown, e.torrents[1].get());

  // The menu of the state at that moment, with the mark's entries enabled.
  emit list.customContextMenuRequested(at);
  QMenu* menu = list.findChild<QMenu*>();
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("-") : a->text());
  EXPECT_EQ(texts, (QStringList{"Park", "Open Torrent Tab", "Close Torrent Tab", "Global Preferences", "Details",
                                "-", "Cancel", "-", "Speed/Rate Style"}));
  EXPECT_FALSE(menu->actions()[1]->isEnabled()) << "its tab is open";
  EXPECT_TRUE(menu->actions()[2]->isEnabled());
  menu->actions()[2]->trigger();  // "Close Torrent Tab" through the menu
  EXPECT_TRUE(e.tabs.empty());
  menu->close();
}

TEST(TorrentListCtrl, ThreeCancelsAtOnceLeaveOneValidConfigurationWithoutThem) {
  EngineList e(3);
  ASSERT_EQ(e.torrents.size(), 3u);
  ZVEngine& engine = e.f.engine();
  // Saves once with all three torrents open, so that a file without them afterwards can only come
  // from a later save.
  ASSERT_EQ(engine.Prefs().SavePrefs(), ZVSaveStatus::Written);
  e.Select(e.torrents, e.torrents[0]);
  // Put straight into the set instead of using the open command; only the closing is under test.
  for (const auto& t : e.torrents) e.tabs.insert(t.get());

  e.list->OnCommand(ZVTorrentCommand::kCancel);
  // The tabs close at once, on the window's thread; the torrents close on
  // the work executor.
  EXPECT_TRUE(e.tabs.empty());
  // An empty core alone is not enough: work still pending on the executor could yet write the
  // configuration. Results posted back to this thread are drained after that.
  ASSERT_TRUE(PumpUntil([&] { return engine.Core().TorrentCount() == 0 && WorkExecutor().Pending() == 0; }, 10000));
  ASSERT_TRUE(PumpUntil([&] { return ProcessPosted() == 0; }, 5000));
  for (const auto& t : e.torrents) EXPECT_TRUE(t->IsClosed());

  const std::string bytes = ReadFile(engine.Prefs().ConfigPath());
  std::unique_ptr<CBEncode> doc = CBEncode::Parse(std::string_view(bytes));
  ASSERT_TRUE(doc);
  // A separate object with empty paths loads the saved document, so the running engine's
  // preferences are left alone.
  ZVPrefs reader{SConfigPaths{}};
  EXPECT_EQ(reader.LoadFromDocument(*doc), 0u) << "the saved configuration still lists a cancelled torrent";
  // Guards against an empty but well-formed document, which would pass the check for zero torrents
  // too.
  EXPECT_NE(bytes.find("Global"), std::string::npos);
  // No temporary file is left beside it.
  const QStringList left = QDir(QString::fromStdString(engine.Prefs().Paths().folder)).entryList(QDir::Files);
  EXPECT_EQ(left, QStringList{"ZorvaneTorrent.cfg"});

  // The rows go at the next refresh.
  e.list->Refresh();
  EXPECT_EQ(e.list->Model().RowCount(), 0);
}

TEST(TorrentsPage, RefreshesEvery3SecondsOnlyWhileShown) {
  EngineList e(1);
  ASSERT_EQ(e.torrents.size(), 1u);
  // The page gets hooks of its own without the tab calls, which nothing in this test triggers.
  STorrentListHooks hooks;
  hooks.torrents = [&] { return e.f.engine().Core().Torrents(); };
  hooks.prefs = [&] { return &e.f.engine().Prefs(); };
  int configs = 0;
  hooks.open_config = [&] { ++configs; };
  ZVSheet sheet;
  auto* page = new ZVPPgTorrents(hooks, nullptr);
  auto* other = new ZVPlaceholderPage("Logs", "");
  sheet.AddPage(page);
  sheet.AddPage(other);
  sheet.resize(800, 400);
  sheet.show();
  QApplication::processEvents();
  EXPECT_TRUE(page->Timer().isActive());
  EXPECT_EQ(page->Timer().interval(), 3000);
  // The row is there long before the first 3000 ms interval ends, so it cannot come from the
  // timer.
  EXPECT_EQ(page->List()->Model().RowCount(), 1) << "shown: refreshed at once";
  sheet.ActivatePage(other);
  EXPECT_FALSE(page->Timer().isActive());
  sheet.ActivatePage(page);
  EXPECT_TRUE(page->Timer().isActive());
  page->ConfigButton()->click();
  EXPECT_EQ(configs, 1);
  // The bottom row: the list above, the button at the right.
  EXPECT_EQ(page->List()->geometry(), QRect(0, 0, page->width(), page->height() - 25));
  EXPECT_EQ(page->ConfigButton()->geometry(), QRect(page->width() - 80, page->height() - 22, 70, 20));
}

}  // namespace
}  // namespace zvtest
