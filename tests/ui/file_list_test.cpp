// The file list offscreen: the priority texts, the priority commands and the
// menu states as tables; the rows of a real ten-file torrent (a zero-length
// one among them) under Qt's model tester; which selection recomputation each
// command causes for how many selected files; the real selection's flags and
// weights after a change; "Open" and "Browse" through a recording opener.
#include "ui/file_list.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFileInfo>

#include "core/core.h"
#include "core/torrent_assembly.h"
#include "peer/torrent_peers.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/torrent_data.h"
#include "torrent/selection.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

using namespace ZVFileColumn;
using namespace ZVFileCommand;
namespace P = ZVFilePriority;

TEST(FilePriorityText, LevelWordAndGrowthBits) {
  const struct {
    uint32_t word;
    const char* text;
  } cases[] = {
      {0, "Paused"},
      {1, "Lowest"},
      {2, "Lower"},
      {3, "Low"},
      {4, "Normal"},
      {5, "High"},
      {6, "Higher"},
      {7, "Highest"},
      {8, "Huh?!?"},
      {0xFF, "Huh?!?"},
      {4 | P::kGrowFromStart, "Normal, BOF"},
      {7 | P::kGrowFromEnd, "Highest, EOF"},
      {0 | P::kFillGaps, "Paused, Gaps"},
      {5 | P::kGrowFromStart | P::kGrowFromEnd | P::kFillGaps, "High, BOF, EOF, Gaps"},
      {9 | P::kGrowFromEnd | P::kFillGaps, "Huh?!?, EOF, Gaps"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilePriorityText(c.word), c.text) << std::hex << c.word;
}

TEST(FilePriorityCommand, NewWordPerCommand) {
  const uint32_t all = P::kGrowFromStart | P::kGrowFromEnd | P::kFillGaps;
  const struct {
    uint32_t word;
    int command;
    bool want;
    uint32_t expected;
  } cases[] = {
      {4, 0, false, 0},
      {4 | P::kFillGaps, 7, false, 7 | P::kFillGaps},  // the level alone changes
      {4, kBeginning, true, 4 | P::kGrowFromStart},
      {4 | P::kGrowFromStart, kBeginning, false, 4},
      {4, kEnd, true, 4 | P::kGrowFromEnd},
      {4 | P::kFillGaps, kGaps, false, 4},
      {4 | P::kFillGaps, kGaps, true, 4 | P::kFillGaps},
      {2 | P::kGrowFromStart, kAll, false, 2 | all},
      {7 | all, kReset, false, 4},
      {4 | P::kFillGaps, kReset, false, 4},
      {4, kOpen, false, 4},
      {4, kBrowse, false, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyFilePriorityCommand(c.word, c.command, c.want), c.expected) << c.command << " on " << c.word;
  }
}

TEST(FileMenu, RadioOnTheLevelChecksOnTheGrowthBitsOpenOnlyWhenComplete) {
  const auto paused = FileMenuEntries({0 | P::kFillGaps, false});
  for (int level = 0; level <= 7; ++level) {
    const SMenuEntry* e = FindMenuEntry(paused, level);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, SMenuEntry::Kind::Radio);
    EXPECT_EQ(e->checked, level == 0) << level;
  }
  EXPECT_EQ(FindMenuEntry(paused, 0)->text, "Paused");
  EXPECT_EQ(FindMenuEntry(paused, 1)->text, "Lowest\t(1/10)");
  EXPECT_EQ(FindMenuEntry(paused, 7)->text, "Highest\t(10X)");
  EXPECT_FALSE(FindMenuEntry(paused, kBeginning)->checked);
  EXPECT_FALSE(FindMenuEntry(paused, kEnd)->checked);
  EXPECT_TRUE(FindMenuEntry(paused, kGaps)->checked);
  EXPECT_EQ(FindMenuEntry(paused, kBeginning)->text, "Begining of File\t(favourise forward growth)");
  EXPECT_FALSE(FindMenuEntry(paused, kOpen)->enabled);
  EXPECT_TRUE(FindMenuEntry(paused, kBrowse)->enabled);

  const auto done = FileMenuEntries({6 | P::kGrowFromStart | P::kGrowFromEnd, true});
  EXPECT_TRUE(FindMenuEntry(done, 6)->checked);
  EXPECT_FALSE(FindMenuEntry(done, 4)->checked);
  EXPECT_TRUE(FindMenuEntry(done, kBeginning)->checked);
  EXPECT_TRUE(FindMenuEntry(done, kEnd)->checked);
  EXPECT_FALSE(FindMenuEntry(done, kGaps)->checked);
  EXPECT_TRUE(FindMenuEntry(done, kOpen)->enabled);

  // The built menu carries the same states.
  std::vector<int> ran;
  std::unique_ptr<QMenu> menu(BuildMenu(done, [&](int id) { ran.push_back(id); }));
  QMenu* priority = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->menu() != nullptr) priority = a->menu();
  }
  ASSERT_NE(priority, nullptr);
  int checked = 0;
  for (QAction* a : priority->actions()) {
    if (a->isChecked()) ++checked;
    if (a->data().toInt() == kEnd && !a->isSeparator()) {
      EXPECT_TRUE(a->isCheckable());
      a->trigger();
    }
  }
  EXPECT_EQ(checked, 3);  // "Higher", BOF and EOF
  EXPECT_EQ(ran, std::vector<int>{kEnd});
}

TEST(FileSort, KeysAndDirections) {
  SFileFigures a, b;
  a.name = "alpha";
  b.name = "Beta";
  a.path = "./x/";
  b.path = "./Y/";
  a.size = 10;
  b.size = 20;
  a.start = 100;
  b.start = 0;
  a.piece_span = 4;
  a.verified = 2;    // half
  b.piece_span = 0;  // zero-length: complete
  a.priority = 7;
  b.priority = 5 | P::kFillGaps | P::kGrowFromEnd;
  EXPECT_LT(CompareFileFigures(a, b, kName), 0);  // case-insensitive: a before B
  EXPECT_LT(CompareFileFigures(a, b, kPath), 0);
  EXPECT_GT(CompareFileFigures(a, b, kSize), 0);  // larger first
  EXPECT_LT(CompareFileFigures(a, b, kStart), 0);
  EXPECT_GT(CompareFileFigures(a, b, kCompleted), 0);  // the complete one first
  EXPECT_GT(CompareFileFigures(a, b, kPieces), 0);
  EXPECT_LT(CompareFileFigures(a, b, kPriority), 0);  // level 7 before 5; growth bits ignored
  b.priority = 7 | P::kFillGaps;
  EXPECT_EQ(CompareFileFigures(a, b, kPriority), 0);
  EXPECT_EQ(FileRowColour(0), QColor(255, 255, 255));
  EXPECT_EQ(FileRowColour(1), QColor(239, 239, 255));
}

// ---- A real torrent ---------------------------------------------------------------

// An engine with one ten-file torrent open (the last file empty), its files
// not downloaded yet.
struct TenFiles {
  // network: with the torrent's peer side (on a loopback address of its own).
  static WindowEngine::Options EngineOptions(bool network) {
    WindowEngine::Options o;
    if (!network) return o;
    o.network = true;
    o.bind_address = NextLoopbackAddress();
    o.port_min = FreePort(o.bind_address.c_str());
    o.port_max = o.port_min + 5;
    return o;
  }
  explicit TenFiles(bool network = false) : f({}, EngineOptions(network)) {
    if (!f.started()) return;
    const std::string src = f.Path("src/ten");
    std::vector<TreeFile> tree;
    for (int i = 0; i < 9; ++i) tree.push_back({"d" + std::to_string(i % 2) + "/f" + std::to_string(i), 100000});
    tree.push_back({"z-empty", 0});
    if (!MakeTree(src, tree, 7)) return;
    const std::string out = f.Path("ten.torrent");
    TorrentOptions opt;
    opt.piece_length = 32768;
    opt.announce = {"http://127.0.0.1:1/announce"};
    if (!MakeTorrentMktorrent(src, out, opt)) return;
    const QString dl = QString::fromStdString(f.Path("dl"));
    QDir().mkpath(dl);
    f.prompts.folders.push_back(dl);
    torrent = f.engine().OpenTorrent(out);
    if (!torrent || !torrent->files()) return;
    files = torrent->files()->Files();
  }
  // A list whose selection calls are recorded (record) or the real ones.
  std::unique_ptr<ZVFileListCtrl> List(bool record) {
    SFileListHooks hooks;
    if (record) {
      hooks.update_file_piece_flags = [this](uint32_t file) { calls.push_back("file " + std::to_string(file)); };
      hooks.update_piece_flags = [this] { calls.push_back("all"); };
      hooks.update_weights = [this] { calls.push_back("weights"); };
    }
    hooks.open_url = [this](const QUrl& url) {
      opened.push_back(url.toLocalFile().toStdString());
      return open_result;
    };
    return std::make_unique<ZVFileListCtrl>(torrent, hooks);
  }
  void Select(ZVFileListCtrl& list, const std::vector<int>& file_positions, int mark) {
    QItemSelectionModel* sel = list.selectionModel();
    sel->clearSelection();
    for (int p : file_positions) {
      const int row = list.Model().RowOf(files[static_cast<size_t>(p)].get());
      sel->select(list.Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    const int row = list.Model().RowOf(files[static_cast<size_t>(mark)].get());
    sel->setCurrentIndex(list.Model().index(row, 0), QItemSelectionModel::NoUpdate);
  }

  WindowEngine f;
  CRefCountPtrT<ZVTorrent> torrent;
  std::vector<CRefCountPtrT<ZVFile>> files;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  bool open_result = true;
};

TEST(FileListCtrl, RowsOfTheTorrentsFilesInOrder) {
  TenFiles t;
  ASSERT_EQ(t.files.size(), 10u);
  auto list = t.List(true);
  QAbstractItemModelTester tester(&list->Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  const ZVFileListModel& m = list->Model();
  ASSERT_EQ(m.RowCount(), 10);
  EXPECT_EQ(m.headerData(kName, Qt::Horizontal).toString(), "File Name");
  EXPECT_EQ(m.headerData(kPieces, Qt::Horizontal).toString(), "Pieces");
  for (int r = 0; r < 10; ++r) {
    const ZVFile& file = *m.ObjectAt(r);
    EXPECT_EQ(&file, t.files[static_cast<size_t>(r)].get());
    EXPECT_EQ(m.TextAt(r, kName).toStdString(), file.Name());
    EXPECT_EQ(m.TextAt(r, kStart), QString::number(file.Layout().first_piece));
    EXPECT_EQ(m.TextAt(r, kPriority), "Normal");
  }
  // mktorrent lists files by path: d0/f0, d0/f2, ... d1/f1, ... z-empty.
  EXPECT_EQ(m.TextAt(0, kName), "f0");
  EXPECT_EQ(m.TextAt(0, kPath), "./d0/");
  EXPECT_EQ(m.TextAt(0, kSize), "97.66KB");
  EXPECT_EQ(m.TextAt(0, kCompleted), "0.00%");
  // The empty file has no piece to wait for.
  EXPECT_EQ(m.TextAt(9, kName), "z-empty");
  EXPECT_EQ(m.TextAt(9, kPath), "./");
  EXPECT_EQ(m.TextAt(9, kSize), "0B");
  EXPECT_EQ(m.TextAt(9, kCompleted), "100.00%");
  EXPECT_TRUE(m.SnapshotAt(9).complete);
  EXPECT_FALSE(m.SnapshotAt(0).complete);
  EXPECT_EQ(m.data(m.index(1, 0), Qt::BackgroundRole).value<QColor>(), QColor(239, 239, 255));

  // Each file's bar, one pixel per piece, nothing verified yet; the empty
  // file has none and its cell stays plain.
  const QImage bar = m.data(m.index(0, kPieces), kBarImageRole).value<QImage>();
  ASSERT_FALSE(bar.isNull());
  EXPECT_EQ(static_cast<uint32_t>(bar.width()), t.files[0]->Layout().piece_span);
  EXPECT_EQ(bar.pixelColor(0, 0), QColor(240, 240, 240));
  EXPECT_FALSE(m.data(m.index(9, kPieces), kBarImageRole).isValid());
  EXPECT_FALSE(m.FindBar(t.files[9].get()));
  EXPECT_FALSE(m.data(m.index(0, kName), kBarImageRole).isValid());

  // A priority word changed elsewhere shows at the next refresh; the name
  // column never changes.
  t.files[3]->SetPriority(3 | P::kGrowFromEnd);
  list->Refresh();
  EXPECT_EQ(m.TextAt(3, kPriority), "Low, EOF");
  // Sorting by priority: level 3 goes last (higher first).
  list->Model().SortBy(kPriority);
  EXPECT_EQ(m.ObjectAt(9).get(), t.files[3].get());
}

TEST(FileListCtrl, EachCommandsSelectionCallsByHowManyFilesAreSelected) {
  TenFiles t;
  ASSERT_EQ(t.files.size(), 10u);
  const uint32_t gaps = P::kFillGaps;
  const struct {
    std::vector<int> selected;
    int mark;
    std::vector<uint32_t> before;  // by file position; missing ones are 4
    int command;
    std::vector<std::string> calls;
    std::vector<uint32_t> after;
  } cases[] = {
      // One of ten: only that file's pieces, then the weights.
      {{2}, 2, {}, 5, {"file 2", "weights"}, {4, 4, 5}},
      // Two of ten is not fewer than a quarter of them (10 / 4 = 2): the whole torrent.
      {{1, 2}, 1, {}, 6, {"all", "weights"}, {4, 6, 6}},
      // Six of ten: one recomputation for the whole torrent.
      {{0, 1, 2, 3, 4, 5}, 0, {}, 5, {"all", "weights"}, {5, 5, 5, 5, 5, 5, 4}},
      // A file already at the level: nothing to recompute but the weights.
      {{2}, 2, {4, 4, 5}, 5, {"weights"}, {4, 4, 5}},
      // "Fill Gaps" when the mark has it clears it on every selected file.
      {{0, 1}, 0, {4 | gaps, 4}, kGaps, {"all", "weights"}, {4, 4}},
      {{0}, 0, {4 | gaps}, kGaps, {"file 0", "weights"}, {4}},
      // ... and sets it when the mark has not.
      {{0}, 0, {4}, kGaps, {"file 0", "weights"}, {4 | gaps}},
      // "All" adds the missing bits only.
      {{0},
       0,
       {4 | P::kGrowFromStart},
       kAll,
       {"file 0", "weights"},
       {4 | P::kGrowFromStart | P::kGrowFromEnd | gaps}},
      // "Reset": level 7 with every bit back to plain "Normal"; a level-4
      // file with only "Fill Gaps" is updated too.
      {{0}, 0, {7 | P::kGrowFromStart | P::kGrowFromEnd | gaps}, kReset, {"file 0", "weights"}, {4}},
      {{3}, 3, {4, 4, 4, 4 | gaps}, kReset, {"file 3", "weights"}, {4, 4, 4, 4}},
      // "Open" and "Browse" never touch priorities.
      {{0}, 0, {}, kBrowse, {}, {4}},
      // An unknown command does nothing.
      {{0}, 0, {}, 99, {}, {4}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < t.files.size(); ++i) t.files[i]->SetPriority(i < c.before.size() ? c.before[i] : 4);
    auto list = t.List(true);
    t.Select(*list, c.selected, c.mark);
    t.calls.clear();
    list->OnCommand(c.command);
    EXPECT_EQ(t.calls, c.calls) << "command " << c.command << " on " << c.selected.size() << " files";
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(t.files[i]->Priority(), c.after[i]) << "command " << c.command << ", file " << i;
    }
    // The list shows the new words at once.
    for (size_t i = 0; i < c.after.size(); ++i) {
      const int row = list->Model().RowOf(t.files[i].get());
      EXPECT_EQ(list->Model().TextAt(row, kPriority), FilePriorityText(c.after[i]));
    }
  }
}

TEST(FileListCtrl, WithoutSelectionNothingHappensAndNoMenuOpens) {
  TenFiles t;
  ASSERT_EQ(t.files.size(), 10u);
  auto list = t.List(true);
  list->OnCommand(0);
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(t.files[0]->Priority(), 4u);
  EXPECT_FALSE(list->Marked());
}

TEST(FileListCtrl, APriorityChangeReachesTheTorrentsFlagsAndWeights) {
  TenFiles t(true);
  ASSERT_EQ(t.files.size(), 10u);
  const auto assembly = ZVTorrentAssembly::Of(*t.torrent);
  ASSERT_TRUE(assembly && assembly->Peers());
  ZVPieceSelection& sel = assembly->Peers()->Selection();
  auto list = t.List(false);
  // f4 (the fifth file, in d0/): its pieces that no other file shares.
  const SLayoutFile& layout = t.files[4]->Layout();
  const uint32_t lo = layout.first_piece + 1, hi = layout.last_piece - 1;
  ASSERT_LE(lo, hi);
  ASSERT_EQ(sel.Flags().Get(lo) & 0xFF, 4);
  ASSERT_EQ(sel.Weights().Get(lo), 100);

  t.Select(*list, {4}, 4);
  list->OnCommand(0);  // "Paused"
  for (uint32_t p = lo; p <= hi; ++p) {
    EXPECT_EQ(sel.Flags().Get(p) & 0xFF, 0) << p;
    EXPECT_EQ(sel.Weights().Get(p), 0) << p;
  }
  // The other files keep theirs.
  EXPECT_EQ(sel.Weights().Get(0), 100);

  // Six files at once take the whole-torrent way: the same result.
  t.Select(*list, {4, 5, 6, 7, 8, 0}, 4);
  list->OnCommand(7);  // "Highest"
  for (uint32_t p = lo; p <= hi; ++p) EXPECT_EQ(sel.Flags().Get(p) & 0xFF, 7) << p;
  EXPECT_EQ(sel.Weights().Get(lo), 1000);
  EXPECT_EQ(sel.Flags().Get(t.files[1]->Layout().first_piece + 1) & 0xFF, 4);
}

TEST(FileListCtrl, OpenAFinishedFileBrowseOtherwiseAndOnFailure) {
  TenFiles t;
  ASSERT_EQ(t.files.size(), 10u);
  auto list = t.List(true);
  const std::string empty = t.files[9]->FullPath();  // complete: no pieces
  const std::string partial = t.files[0]->FullPath();
  const std::string empty_dir = QFileInfo(QString::fromStdString(empty)).absolutePath().toStdString();
  const std::string partial_dir = QFileInfo(QString::fromStdString(partial)).absolutePath().toStdString();
  ASSERT_NE(empty_dir, partial_dir);

  t.Select(*list, {9}, 9);
  list->OnCommand(kOpen);
  EXPECT_EQ(t.opened, std::vector<std::string>{empty});
  t.opened.clear();
  list->OpenMarked();  // the double click
  EXPECT_EQ(t.opened, std::vector<std::string>{empty});

  t.opened.clear();
  t.open_result = false;  // the desktop cannot open it: its folder instead
  list->OnCommand(kOpen);
  EXPECT_EQ(t.opened, (std::vector<std::string>{empty, empty_dir}));

  t.opened.clear();
  t.open_result = true;
  t.Select(*list, {0}, 0);
  list->OpenMarked();  // not complete: its folder
  EXPECT_EQ(t.opened, std::vector<std::string>{partial_dir});
  t.opened.clear();
  list->OnCommand(kBrowse);
  EXPECT_EQ(t.opened, std::vector<std::string>{partial_dir});
  EXPECT_TRUE(t.calls.empty());
}

}  // namespace
}  // namespace zvtest
