// A torrent's sheet offscreen: button captions by state word (following the
// torrent from the start), Park / Close Tab / Cancel on real torrents of a
// running engine, the nested pages' order and timers, and the tab closing
// through the window from the page's own buttons.
#include "ui/torrent_sheet.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QTest>

#include "core/core.h"
#include "support/torrent_data.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

TEST(TorrentSheetCaptions, ByStateWord) {
  struct Case {
    uint32_t state;
    STorrentSheetCaptions captions;
  };
  const Case cases[] = {
      {0x11, {"Park", true, "Cancel"}},   {0x10, {"Park", true, "Cancel"}},      {0x13, {"Unpark", true, "Cancel"}},
      {0x12, {"Unpark", true, "Cancel"}}, {0x06, {"Un-Cancel", true, "Cancel"}}, {0x40, {"Park", false, "Finish"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TorrentSheetCaptions(c.state), c.captions) << "state " << c.state;
  }
}

std::string MakeSmallTorrent(WindowEngine& f, const std::string& name, uint64_t seed) {
  const std::string src = f.Path("src/" + name);
  if (!MakeTree(src, {{"a.bin", 40000}, {"b.bin", 30000}}, seed)) return {};
  const std::string out = f.Path(name + ".torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  if (!MakeTorrentMktorrent(src, out, opt)) return {};
  return out;
}

// Opens a small torrent saved in dl (empty: it downloads) or in src (its
// data is there: it finishes on its check).
CRefCountPtrT<ZVTorrent> Open(WindowEngine& f, const std::string& name, bool complete) {
  const std::string path = MakeSmallTorrent(f, name, 7);
  const QString folder = QString::fromStdString(f.Path(complete ? "src" : "dl"));
  QDir().mkpath(folder);
  f.prompts.folders.push_back(folder);
  return f.engine().OpenTorrent(path);
}

struct SheetCalls {
  std::vector<ZVTorrent*> closed_tabs;
  std::vector<ZVTorrent*> cancelled;
  ZVPPgTorrentSheet::SHooks Hooks(bool real_cancel = false) {
    ZVPPgTorrentSheet::SHooks hooks;
    hooks.close_tab = [this](ZVTorrent* t) { closed_tabs.push_back(t); };
    if (!real_cancel) hooks.cancel = [this](CRefCountPtrT<ZVTorrent> t) { cancelled.push_back(t.get()); };
    return hooks;
  }
};

TEST(TorrentSheet, ParkButtonFollowsTheStateFromTheStart) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> t = Open(f, "parked", false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->SetParked(true));
  SheetCalls calls;
  ZVPPgTorrentSheet sheet(t, calls.Hooks());
  EXPECT_EQ(sheet.Caption(), "parked");
  EXPECT_EQ(sheet.ParkButton()->text(), "Unpark") << "a parked torrent's tab says so before any press";
  sheet.ParkButton()->click();
  EXPECT_FALSE(t->IsParked());
  EXPECT_EQ(sheet.ParkButton()->text(), "Park");
  sheet.ParkButton()->click();
  EXPECT_TRUE(t->IsParked());
  EXPECT_EQ(sheet.ParkButton()->text(), "Unpark");
  // Parked elsewhere (the list): the caption follows within its second.
  ASSERT_TRUE(t->SetParked(false));
  EXPECT_TRUE(PumpUntil([&] { return sheet.ParkButton()->text() == "Park"; }, 3000));
}

TEST(TorrentSheet, AFinishedTorrentHasNoParkButtonAndFinishCloses) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> t = Open(f, "complete", true);
  ASSERT_TRUE(t);
  SheetCalls calls;
  ZVPPgTorrentSheet sheet(t, calls.Hooks(true));
  sheet.show();
  // It finishes on its check while the page is open: no press needed.
  ASSERT_TRUE(PumpUntil([&] { return t->IsFinished(); }, 10000));
  EXPECT_TRUE(PumpUntil([&] { return sheet.CancelButton()->text() == "Finish"; }, 3000));
  EXPECT_FALSE(sheet.ParkButton()->isVisible());
  sheet.ParkButton()->click();  // hidden, and refused even when pressed
  EXPECT_EQ(t->state(), ZVTorrentState::kFinished);

  sheet.CancelButton()->click();
  EXPECT_EQ(calls.closed_tabs, (std::vector<ZVTorrent*>{t.get()}));
  ASSERT_TRUE(PumpUntil([&] { return t->IsClosed() && f.engine().Core().TorrentCount() == 0; }, 10000));
}

TEST(TorrentSheet, CloseTabLeavesTheTorrentAndCancelGoesThroughTheHook) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> t = Open(f, "running", false);
  ASSERT_TRUE(t);
  SheetCalls calls;
  ZVPPgTorrentSheet sheet(t, calls.Hooks());
  sheet.CloseButton()->click();
  EXPECT_EQ(calls.closed_tabs, (std::vector<ZVTorrent*>{t.get()}));
  EXPECT_FALSE(t->IsClosed());
  EXPECT_TRUE(calls.cancelled.empty());
  sheet.CancelButton()->click();
  EXPECT_EQ(calls.cancelled, (std::vector<ZVTorrent*>{t.get()}));
  EXPECT_EQ(calls.closed_tabs.size(), 2u);
}

TEST(TorrentSheet, NestedPagesAndTheirTimers) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> t = Open(f, "pages", false);
  ASSERT_TRUE(t);
  SheetCalls calls;
  ZVSheet main;
  auto* sheet = new ZVPPgTorrentSheet(t, calls.Hooks());
  auto* other = new ZVPlaceholderPage("Torrents", "");
  main.AddPage(other);
  main.AddPage(sheet);
  main.ActivatePage(sheet);
  main.resize(800, 500);
  main.show();
  QApplication::processEvents();

  ZVSheet* pages = sheet->Pages();
  QStringList captions;
  for (int i = 0; i < pages->PageCount(); ++i) captions << pages->PageAt(i)->Caption();
  EXPECT_EQ(captions, (QStringList{"Stats", "Peers", "Files", "Pieces", "Histogram"}));
  EXPECT_EQ(pages->ActivePage(), sheet->Page(0)) << "Stats ends shown";
  // The shown Stats page refreshes every 5 s; the others wait to be shown.
  EXPECT_TRUE(sheet->Page(0)->Timer().isActive());
  EXPECT_EQ(sheet->Page(0)->Timer().interval(), 5000);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(sheet->Page(i)->Timer().isActive()) << i;

  ZVPPgTorrentDetail* peers = sheet->Page(1);
  ZVPPgTorrentDetail* files = sheet->Page(2);
  ZVPPgTorrentDetail* pieces = sheet->Page(3);
  EXPECT_EQ(peers->Timer().interval(), 5000);
  EXPECT_EQ(files->Timer().interval(), 5000);
  EXPECT_EQ(pieces->Timer().interval(), 2000);

  pages->ActivatePage(files);
  EXPECT_TRUE(files->Timer().isActive());
  const int peers_before = peers->Refreshes();
  pages->ActivatePage(peers);
  EXPECT_FALSE(files->Timer().isActive());
  EXPECT_TRUE(peers->Timer().isActive());
  EXPECT_EQ(peers->Refreshes(), peers_before + 1) << "shown: refreshed at once";

  // Another main tab hides the sheet, but its shown nested page keeps its timer.
  main.ActivatePage(other);
  EXPECT_TRUE(peers->Timer().isActive());

  // The buttons' places along the bottom.
  main.ActivatePage(sheet);
  QApplication::processEvents();
  const int cx = sheet->width(), cy = sheet->height();
  EXPECT_EQ(sheet->ParkButton()->geometry(), QRect(5, cy - 20, 95, 20));
  EXPECT_EQ(sheet->CloseButton()->geometry(), QRect(115, cy - 20, 95, 20));
  EXPECT_EQ(sheet->CancelButton()->geometry(), QRect(cx - 100, cy - 20, 95, 20));
  EXPECT_EQ(pages->geometry(), QRect(2, 2, cx - 4, cy - 25));
}

TEST(TorrentSheet, ItsOwnButtonsCloseTheTabInTheWindow) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CRefCountPtrT<ZVTorrent> t = Open(f, "windowed", false);
  ASSERT_TRUE(t);
  ZVMainWindow window(f.engine(), f.prompts);
  window.show();
  window.ShowTorrentTab(t);
  auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.FindTorrentTab(t.get()));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(window.Sheet()->ActivePage(), sheet);
  QPointer<ZVPPgTorrentSheet> alive(sheet);
  QTest::mouseClick(sheet->CloseButton(), Qt::LeftButton);
  EXPECT_EQ(window.TabCaptions(), (QStringList{"Torrents", "Logs"}));
  EXPECT_EQ(window.Sheet()->ActivePage(), window.Sheet()->PageAt(0));
  // Deferred deletions run when control is back in an event loop.
  ASSERT_TRUE(PumpUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull();
      },
      3000))
      << "the closed page is deleted afterwards";
  EXPECT_FALSE(t->IsClosed());

  // Reopened: a fresh sheet with Stats shown; its Cancel closes the torrent.
  window.ShowTorrentTab(t);
  sheet = dynamic_cast<ZVPPgTorrentSheet*>(window.FindTorrentTab(t.get()));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->Pages()->ActivePage(), sheet->Page(0));
  QTest::mouseClick(sheet->CancelButton(), Qt::LeftButton);
  EXPECT_EQ(window.FindTorrentTab(t.get()), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return t->IsClosed() && f.engine().Core().TorrentCount() == 0; }, 10000));
  window.PrepareForShutdown();
}

}  // namespace
}  // namespace zvtest
