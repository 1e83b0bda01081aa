// The main window offscreen, over a real engine (no network) with scripted
// prompts: opening by drop, the tray, the status bar, the column layouts kept
// with the configuration, closing while an opening is in progress, About.
#include "ui/main_window.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include "core/core.h"
#include "support/torrent_data.h"
#include "ui/about_dialog.h"
#include "ui/config_pages.h"
#include "ui/pages.h"
#include "ui/sheet.h"
#include "ui/stats_page.h"
#include "ui/torrent_list.h"
#include "ui/torrent_sheet.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

// A small multi-file torrent made by mktorrent from a fresh folder "name".
std::string MakeSmallTorrent(WindowEngine& f, const std::string& name, uint64_t seed) {
  const std::string src = f.Path("src/" + name);
  // Seventy thousand bytes in 32768-byte pieces make three pieces. a.bin runs past the first
  // boundary and b.bin starts at offset 40000, inside the second piece, so one piece spans both
  // files. A failure returns an empty string, because the fatal gtest assertions need a void
  // function; callers assert on the path instead.
  if (!MakeTree(src, {{"a.bin", 40000}, {"b.bin", 30000}}, seed)) return {};
  const std::string out = f.Path(name + ".torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  if (!MakeTorrentMktorrent(src, out, opt)) return {};
  return out;
}

// The download folder the scripted save dialog picks (it exists, as a folder
// chosen in the real dialog does).
QString Dl(WindowEngine& f) {
  const QString dl = QString::fromStdString(f.Path("dl"));
  // mkpath also succeeds when the folder is already there, so a test can call Dl twice to script
  // two prompts with the same folder.
  QDir().mkpath(dl);
  return dl;
}

// Drops urls on the window as a file manager would.
void Drop(QWidget& window, const QList<QUrl>& urls) {
  // The events only borrow this object. It may live on the stack because sendEvent returns after
  // the window has handled the event.
  QMimeData mime;
  mime.setUrls(urls);
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // The enter event has to go first: QApplication hands a drop to the widget that accepted the
  // drag, so a drop sent alone would reach nobody.
  QCoreApplication::sendEvent(&window, &enter);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
}

// The window over f's engine, with the open and save calls counted.
struct CountedWindow {
  // Replaces whatever open and save hooks the caller passed and keeps the others, such as counters
  // or tray_available. The lambdas hold this, so a CountedWindow must stay where it was built.
  explicit CountedWindow(WindowEngine& f, ZVMainWindow::SHooks hooks = {}) {
    ZVEngine& engine = f.engine();
    hooks.open = [this, &engine](const std::string& path) {
      // Recorded before the engine runs, so broken files and cancelled openings count as attempts
      // too.
      opens.push_back(path);
      return engine.OpenTorrent(path);
    };
    hooks.save = [this, &engine] {
      // Counts the request to save, whatever SavePrefs then returns.
      ++saves;
      return engine.Prefs().SavePrefs();
    };
    window = std::make_unique<ZVMainWindow>(engine, f.prompts, std::move(hooks));
  }
  bool Idle(int timeout_ms = 10000) {
    // Both conditions are needed, since the opening in progress and the paths still waiting are
    // reported separately. The result is false on a timeout, and true at once when nothing was
    // queued.
    return PumpUntil([this] { return !window->OpenInProgress() && window->QueuedOpens() == 0; }, timeout_ms);
  }
  // Members are destroyed in reverse order. With the window declared last it goes first, while the
  // list and the counter its hooks write to still exist.
  std::vector<std::string> opens;
  int saves = 0;
  std::unique_ptr<ZVMainWindow> window;
};

TEST(MainWindow, CaptionTabsAndAboutButton) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CountedWindow w(f);
  EXPECT_EQ(w.window->windowTitle().toStdString(), "ZorvaneTorrent - D.e.m.o (demo build #06a)");
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs"}));
  EXPECT_EQ(w.window->Sheet()->ActivePage(), w.window->TorrentsPage());
  EXPECT_EQ(w.window->TrayIcon()->toolTip().toStdString(), "ZorvaneTorrent - D.e.m.o (demo build #06a)");
  EXPECT_EQ(w.window->AboutButton()->text().toStdString(), "&About ZorvaneTorrent...");
  ZVTorrentListModel& list = w.window->TorrentsPage()->List()->Model();
  // Fatal on a mismatch, because the header checks below use fixed column numbers up to 20, the
  // last of 21.
  ASSERT_EQ(list.columnCount(), 21);
  EXPECT_EQ(list.headerData(0, Qt::Horizontal).toString().toStdString(), "Torrent Name");
  EXPECT_EQ(list.headerData(7, Qt::Horizontal).toString().toStdString(), "Down BW");
  EXPECT_EQ(list.headerData(9, Qt::Horizontal).toString().toStdString(), "Time");
  EXPECT_EQ(list.headerData(20, Qt::Horizontal).toString().toStdString(), "Torrent File");

  // The config page comes and goes as the last tab; closing it while shown
  // shows the Torrents page again.
  w.window->OpenConfigPage();
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs", "Config"}));
  // A QPointer turns null when the page is deleted, so the check after the close can tell a
  // deleted page from one still waiting for its deferred delete.
  QPointer<ZVPPgConfigSheet> config;
  for (int i = 0; i < w.window->Sheet()->count(); ++i)
    if (auto* page = dynamic_cast<ZVPPgConfigSheet*>(w.window->Sheet()->widget(i))) config = page;
  ASSERT_TRUE(config);
  // Shows that the timer runs while the page is open; without this the later check for a stopped
  // timer would also pass if it had never started.
  EXPECT_TRUE(config->Ports()->Timer().isActive());
  w.window->CloseConfigPage();
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs"}));
  // The closed page waits for its deferred delete without a parent: it must
  // not go on reading the core, which may be gone by the time it fires.
  EXPECT_TRUE(!config || !config->Ports()->Timer().isActive());
  EXPECT_EQ(w.window->Sheet()->ActivePage(), w.window->TorrentsPage());
}

// At the size the window starts at, a torrent's Stats page shows all four
// groups, down to the Info group's last line (at 900x480 it was cut after
// "Name").
TEST(MainWindow, DefaultSizeShowsTheWholeStatsPage) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  f.prompts.folders = {Dl(f)};
  const std::string path = MakeSmallTorrent(f, "stats", 7);
  ASSERT_FALSE(path.empty());
  CountedWindow w(f);
  // Opened straight through the engine and not through the window's queue, so the test asks for
  // the tab itself below.
  CRefCountPtrT<ZVTorrent> torrent = f.engine().OpenTorrent(path);
  ASSERT_TRUE(torrent);
  w.window->show();
  w.window->ShowTorrentTab(torrent);
  // Lets the pending layout work run, so that the sizes and positions read below are the final
  // ones.
  QApplication::processEvents();
  EXPECT_EQ(w.window->size(), QSize(ZVMainWindow::kDefaultWidth, ZVMainWindow::kDefaultHeight));
  auto* sheet = dynamic_cast<ZVPPgTorrentSheet*>(w.window->FindTorrentTab(torrent.get()));
  ASSERT_NE(sheet, nullptr);
  auto* stats = dynamic_cast<ZVPPgTorrentStats*>(sheet->Page(0));
  ASSERT_NE(stats, nullptr);
  ASSERT_TRUE(stats->isVisible());
  for (int id : {1048, 1049, 1050, 1051}) {
    SCOPED_TRACE(id);
    ASSERT_NE(stats->Text(id), nullptr);
    // QRect::bottom() is top plus height minus one, so the last row inside a page 400 pixels high
    // is 399. A label ending on that row still fits.
    EXPECT_LE(stats->Text(id)->geometry().bottom(), stats->height() - 1);
  }
  torrent->Close();
}

TEST(MainWindow, DropOfValidBrokenValidOpensAllThreeAndSavesTwice) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string first = MakeSmallTorrent(f, "first", 1);
  const std::string third = MakeSmallTorrent(f, "third", 3);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(third.empty());
  const std::string broken = f.Path("broken.torrent");
  // Well-formed bencoding with an announce text and an info dictionary, but that dictionary holds
  // only a name, with no piece length and no hashes. The file can be decoded and still describes
  // no torrent.
  ASSERT_TRUE(WriteFile(broken, "d8:announce3:abc4:infod4:name1:xee"));
  // Two answers for three files: the broken one has to fail before it asks for a folder, which the
  // count of two folder prompts below confirms.
  f.prompts.folders = {Dl(f), Dl(f)};

  CountedWindow w(f);
  Drop(*w.window,
       {QUrl::fromLocalFile(QString::fromStdString(first)), QUrl::fromLocalFile(QString::fromStdString(broken)),
        QUrl::fromLocalFile(QString::fromStdString(third))});
  ASSERT_TRUE(w.Idle());

  // The broken file in the middle was tried in its turn and did not stop the one after it. Only
  // the two successful openings led to a save.
  EXPECT_EQ(w.opens, (std::vector<std::string>{first, broken, third}));
  EXPECT_EQ(w.saves, 2);
  EXPECT_EQ(f.engine().Core().TorrentCount(), 2u);
  ASSERT_EQ(f.prompts.Of("warning").size(), 1u);
  EXPECT_TRUE(f.prompts.Of("warning")[0].text.contains(QString::fromStdString(broken)));
  EXPECT_EQ(f.prompts.Of("folder").size(), 2u);
  EXPECT_EQ(f.prompts.Of("folder")[0].title.toStdString(), "Save Torrent \"first\"");
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs", "first", "third"}));
  EXPECT_TRUE(QFileInfo(QString::fromStdString(f.Path("dl/first"))).isDir());
}

TEST(MainWindow, DropsThatAreNotTorrentFilesAskNothing) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string torrent = MakeSmallTorrent(f, "once", 7);
  ASSERT_FALSE(torrent.empty());
  f.prompts.folders = {Dl(f)};
  CountedWindow w(f);
  Drop(*w.window, {QUrl::fromLocalFile(QString::fromStdString(torrent))});
  ASSERT_TRUE(w.Idle());
  ASSERT_EQ(f.engine().Core().TorrentCount(), 1u);
  // Taken after the first opening, so each case below is compared with a window that already has
  // one torrent tab.
  const QStringList tabs = w.window->TabCaptions();

  struct Case {
    const char* name;
    QList<QUrl> urls;
  };
  const Case cases[] = {
      {"a folder", {QUrl::fromLocalFile(QString::fromStdString(f.Path("src")))}},
      {"a web address", {QUrl("http://127.0.0.1:1/x.torrent")}},
      {"the torrent that is open already", {QUrl::fromLocalFile(QString::fromStdString(torrent))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prompt log keeps growing through the test, so each case compares it with its own
    // starting length. The first opening has already added a folder prompt.
    const size_t calls = f.prompts.calls.size();
    const int saves = w.saves;
    Drop(*w.window, c.urls);
    ASSERT_TRUE(w.Idle());
    EXPECT_EQ(f.prompts.calls.size(), calls);  // no dialog, no warning
    EXPECT_EQ(w.saves, saves);
    EXPECT_EQ(f.engine().Core().TorrentCount(), 1u);
    EXPECT_EQ(w.window->TabCaptions(), tabs);
  }
}

TEST(MainWindow, CancelledSaveFolderWarnsNothingAndOpensNothing) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string torrent = MakeSmallTorrent(f, "cancelled", 9);
  ASSERT_FALSE(torrent.empty());
  // An empty optional is the scripted form of pressing Cancel in the folder dialog.
  f.prompts.folders = {std::nullopt};
  CountedWindow w(f);
  w.window->QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(w.Idle());
  // The engine was asked to open the file, and the cancel came from inside that call. So this
  // attempt failed like a broken file does, yet it must show no warning.
  EXPECT_EQ(w.opens.size(), 1u);
  EXPECT_EQ(w.saves, 0);
  EXPECT_TRUE(f.prompts.Of("warning").empty());
  EXPECT_EQ(f.engine().Core().TorrentCount(), 0u);
}

TEST(MainWindow, OversizedFileIsTruncatedOnlyWhenTheUserSaysYes) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string data = f.Path("src/single.bin");
  ASSERT_TRUE(MakeRandomFile(data, 100000, 41));
  const std::string torrent = f.Path("single.torrent");
  TorrentOptions opt;
  opt.piece_length = 32768;
  opt.announce = {"http://127.0.0.1:1/announce"};
  ASSERT_TRUE(MakeTorrentMktorrent(data, torrent, opt));
  const QString target = Dl(f) + "/single.bin";
  // The torrent describes 100000 bytes and the file on disk has 100010, which is where the 10
  // bytes in the question's text come from.
  ASSERT_TRUE(WriteFile(target.toStdString(), std::string(100010, 'x')));
  CountedWindow w(f);

  // A single-file torrent asks for a file name, not a folder, so the answer goes into files. The
  // false that follows is the No to the truncation question.
  f.prompts.files = {target};
  f.prompts.answers = {false};
  w.window->QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(w.Idle());
  ASSERT_EQ(f.prompts.Of("file").size(), 1u);
  EXPECT_EQ(f.prompts.Of("file")[0].title.toStdString(), "Save Torrent \"single.bin\"");
  ASSERT_EQ(f.prompts.Of("question").size(), 1u);
  EXPECT_EQ(f.prompts.Of("question")[0].title.toStdString(), "Humm...");
  EXPECT_TRUE(f.prompts.Of("question")[0].text.contains("is 10 bytes larger than expected"));
  // A fresh QFileInfo is built for each check, because one object may keep the size it read
  // earlier.
  EXPECT_EQ(QFileInfo(target).size(), 100010);
  EXPECT_EQ(f.engine().Core().TorrentCount(), 0u);
  EXPECT_TRUE(f.prompts.Of("warning").empty());  // No was the user's own answer

  // The first attempt used up its scripted answers, so the second needs its own. After the Yes the
  // file shrinks to 100000 bytes, and the single save counted at the end belongs to this attempt.
  f.prompts.files = {target};
  f.prompts.answers = {true};
  w.window->QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(f.engine().Core().TorrentCount(), 1u);
  EXPECT_EQ(QFileInfo(target).size(), 100000);
  EXPECT_EQ(w.saves, 1);
}

TEST(MainWindow, CloseDuringAnOpeningWaitsForIt) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string a = MakeSmallTorrent(f, "during", 11);
  const std::string b = MakeSmallTorrent(f, "queued", 12);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // One folder for two queued torrents is enough: the close during the first dialog must keep the
  // second from ever asking.
  f.prompts.folders = {Dl(f)};
  CountedWindow w(f);
  QSignalSpy requested(w.window.get(), &ZVMainWindow::shutdownRequested);
  // Starts as true so that the check fails if the dialog hook never runs. Only the hook, finding
  // no signal yet, can make it false.
  bool requested_inside = true;
  // While the save dialog is open the user closes the window (the window
  // manager's close arrives through the dialog's nested loop).
  f.prompts.during_folder = [&] {
    w.window->close();
    requested_inside = !requested.isEmpty();
  };
  w.window->QueueOpen(QString::fromStdString(a));
  w.window->QueueOpen(QString::fromStdString(b));
  ASSERT_TRUE(w.Idle());
  EXPECT_FALSE(requested_inside);
  EXPECT_EQ(requested.size(), 1);
  // The opening in progress completed; the queued one was dropped.
  EXPECT_EQ(w.opens, (std::vector<std::string>{a}));
  EXPECT_EQ(f.engine().Core().TorrentCount(), 1u);
  // Once shutting down, nothing more is queued.
  w.window->PrepareForShutdown();
  w.window->QueueOpen(QString::fromStdString(b));
  // Read without running the event loop in between, so a path that had been accepted would still
  // be counted here.
  EXPECT_EQ(w.window->QueuedOpens(), 0);
}

TEST(MainWindow, CloseWithNothingOpeningAsksForShutdownAtOnce) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CountedWindow w(f);
  // Shown first, since the visibility check at the end would mean nothing for a window that was
  // never on screen.
  w.window->show();
  QSignalSpy requested(w.window.get(), &ZVMainWindow::shutdownRequested);
  w.window->close();
  // No events are processed after close(), so the request must be emitted within that call and not
  // by a later timer.
  EXPECT_EQ(requested.size(), 1);
  // The window stays until its owner shuts down.
  EXPECT_TRUE(w.window->isVisible());
}

TEST(MainWindow, PrepareForShutdownSavesOnceThenSwitchesSavingOff) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string torrent = MakeSmallTorrent(f, "kept", 13);
  ASSERT_FALSE(torrent.empty());
  f.prompts.folders = {Dl(f)};
  CountedWindow w(f);
  w.window->show();
  w.window->QueueOpen(QString::fromStdString(torrent));
  ASSERT_TRUE(w.Idle());
  // Torrents, Logs and the torrent's own tab. With the third tab present, the two captions
  // expected later show that the shutdown removed it.
  ASSERT_EQ(w.window->TabCaptions().size(), 3);
  // The opening has already saved once, so the shutdown's own save is measured from here.
  const int saves = w.saves;
  w.window->PrepareForShutdown();
  EXPECT_EQ(w.saves, saves + 1);
  EXPECT_FALSE(f.engine().Prefs().SavingEnabled());
  EXPECT_FALSE(w.window->TrayIcon()->isVisible());
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs"}));
  EXPECT_FALSE(w.window->isVisible());
  w.window->PrepareForShutdown();
  // The second call must not reach the save hook at all, as the hook would count it even with
  // saving switched off.
  EXPECT_EQ(w.saves, saves + 1);
  // The saved file lists the torrent for the next start.
  const std::string saved = ReadFile(f.config_folder() + "/ZorvaneTorrent.cfg");
  // Searches for the full path of the .torrent file, so the configuration has to hold it in plain
  // form.
  EXPECT_NE(saved.find(torrent), std::string::npos);
}

TEST(MainWindow, TrayDoubleClickRestoresAndOtherClicksDoNothing) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  ZVMainWindow::SHooks hooks;
  // Answers for the platform, so the result does not depend on the machine running the test having
  // a tray.
  hooks.tray_available = [] { return true; };
  CountedWindow w(f, hooks);
  w.window->show();
  w.window->showMinimized();
  // Hiding may take a few turns of the event loop after the minimise, so the test waits up to two
  // seconds for it.
  ASSERT_TRUE(PumpUntil([&] { return !w.window->isVisible(); }, 2000)) << "minimising did not hide the window";
  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
    emit w.window->TrayIcon()->activated(reason);
    // Gives a restore that was only posted the chance to happen, so that it would be caught by the
    // check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.window->isVisible()) << "reason " << reason;
  }
  emit w.window->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(w.window->isVisible());
  // A minimised window can count as visible in Qt, so visibility alone would not prove the
  // restore.
  EXPECT_FALSE(w.window->isMinimized());
}

TEST(MainWindow, MinimisingWithoutATrayKeepsTheWindowReachable) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  ZVMainWindow::SHooks hooks;
  hooks.tray_available = [] { return false; };
  CountedWindow w(f, hooks);
  w.window->show();
  w.window->showMinimized();
  // There is no condition to wait for when nothing should happen, so a fixed number of turns gives
  // a delayed hide time to show up.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(w.window->isVisible());
}

TEST(MainWindow, ShowAndRaiseBringsAHiddenWindowBack) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CountedWindow w(f);
  w.window->hide();
  w.window->ShowAndRaise();
  EXPECT_TRUE(w.window->isVisible());
  w.window->PrepareForShutdown();
  // After the shutdown has begun, a late request to show the window must leave it hidden.
  w.window->ShowAndRaise();
  EXPECT_FALSE(w.window->isVisible());
}

TEST(MainWindow, StatusTextsFromCounters) {
  struct Case {
    SStatusCounters counters;
    std::array<const char*, 4> texts;
  };
  // Units step at powers of 1024, with two decimals for KB and three for MB: 1023 stays in bytes,
  // 1024 becomes 1.00KB, 1050000 / 1048576 gives 1.001MB and 1500000 gives 1.431MB. The rate in
  // brackets is the second figure of its pair.
  const Case cases[] = {
      {{}, {"0 Pieces, 0 Sockets", "UP:0B/s (0B/s)", "DN:0B/s (0B/s)", "Junk: 0B"}},
      {{3, 7, 2048, 3072, 1048576, 1050000, 1536},
       {"3 Pieces, 7 Sockets", "UP:2.00KB/s (3.00KB/s)", "DN:1.000MB/s (1.001MB/s)", "Junk: 1.50KB"}},
      {{120, 45, 0, 100, 1023, 1024, 1500000},
       {"120 Pieces, 45 Sockets", "UP:0B/s (100B/s)", "DN:1023B/s (1.00KB/s)", "Junk: 1.431MB"}},
  };
  WindowEngine f;
  ASSERT_TRUE(f.started());
  SStatusCounters injected;
  ZVMainWindow::SHooks hooks;
  // Captured by reference, so changing injected is enough for the next tick to show new figures.
  // It is declared before the window and so outlives it.
  hooks.counters = [&] { return injected; };
  CountedWindow w(f, hooks);
  for (const Case& c : cases) {
    injected = c.counters;
    w.window->OnTick();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(w.window->StatusPart(i)->text().toStdString(), c.texts[static_cast<size_t>(i)]);
  }
  // The rate style preference does not change the status bar.
  f.engine().Prefs().SetBwStyle(1);
  // The second case has rates other than zero, so a change of style would be visible in the text.
  injected = cases[1].counters;
  w.window->OnTick();
  EXPECT_EQ(w.window->StatusPart(1)->text().toStdString(), "UP:2.00KB/s (3.00KB/s)");
  f.engine().Prefs().SetBwStyle(0);
}

TEST(MainWindow, StatusBarFollowsTheEngineTick) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CountedWindow w(f);
  const uint32_t ticks = f.engine().Core().TickCount();
  w.window->OnTick();
  EXPECT_EQ(f.engine().Core().TickCount(), ticks + 1);
  // With no counters hook the window reads the live core, so the expected text is built from the
  // same reading instead of fixed numbers.
  EXPECT_EQ(w.window->StatusPart(0)->text(), StatusTexts(LiveStatusCounters(f.engine().Core()))[0]);
}

TEST(MainWindow, DefaultStatusReadingAfterTheEngineShutDown) {
  // The program shuts the engine down while the window still ticks (the wait
  // dialog's loop runs on): the default reading must not reach for the core.
  WindowEngine f;
  ASSERT_TRUE(f.started());
  // Keeps the engine object alive whatever the fixture's shutdown releases, so the window's
  // reference and the IsRunning() check stay valid.
  CRefCountPtrT<ZVEngine> engine(&f.engine());
  CountedWindow w(f);
  ASSERT_TRUE(f.Shutdown());
  ASSERT_FALSE(engine->IsRunning());
  w.window->OnTick();
  const std::array<const char*, 4> texts = {"0 Pieces, 0 Sockets", "UP:0B/s (0B/s)", "DN:0B/s (0B/s)", "Junk: 0B"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(w.window->StatusPart(i)->text().toStdString(), texts[static_cast<size_t>(i)]);
}

TEST(MainWindow, ATickArrivingDuringTheTickSkipsTheEngineTick) {
  // The engine tick's sweep runs a nested tick, as a dialog's nested event
  // loop inside the tick would.
  int sweeps = 0;
  // Null until the window is built, because the sweep belongs to the engine, which exists earlier.
  ZVMainWindow* window = nullptr;
  WindowEngine::Options options;
  options.sweep = [&] {
    ++sweeps;
    // Nesting only on the first sweep bounds the recursion: if the nested tick did reach the
    // engine, the count would stop at 2 and the test would fail instead of recursing without end.
    if (window != nullptr && sweeps == 1) window->OnTick();
  };
  WindowEngine f({}, options);
  ASSERT_TRUE(f.started());
  SStatusCounters injected;
  injected.pieces = 5;
  ZVMainWindow::SHooks hooks;
  hooks.counters = [&] { return injected; };
  CountedWindow w(f, hooks);
  window = w.window.get();
  w.window->OnTick();
  EXPECT_EQ(sweeps, 1);
  // The nested tick still refreshed the status bar.
  EXPECT_EQ(w.window->StatusPart(0)->text().toStdString(), "5 Pieces, 0 Sockets");
  // Proves that the guard is released when the outer tick ends. This sweep is number 2, so it
  // starts no nested tick.
  w.window->OnTick();
  EXPECT_EQ(sweeps, 2);
}

TEST(MainWindow, PathsQueuedDuringADialogWaitForTheOpeningInProgress) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  const std::string a = MakeSmallTorrent(f, "outer", 31);
  const std::string b = MakeSmallTorrent(f, "inner", 32);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Unlike in the close test, both torrents are to open here, so each needs a folder.
  f.prompts.folders = {Dl(f), Dl(f)};
  CountedWindow w(f);
  size_t opens_inside = 0;
  bool once = false;
  f.prompts.during_folder = [&] {
    // The second torrent's dialog runs this hook too; without the flag it would queue the same
    // path again.
    if (once) return;
    once = true;
    // A hand-over arrives while the first save dialog is open.
    w.window->QueueOpen(QString::fromStdString(b));
    // Gives the window several chances to start the queued path too early. opens_inside must still
    // be 1, the outer opening alone.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    opens_inside = w.opens.size();
  };
  w.window->QueueOpen(QString::fromStdString(a));
  ASSERT_TRUE(w.Idle());
  EXPECT_EQ(opens_inside, 1u);
  EXPECT_EQ(w.opens, (std::vector<std::string>{a, b}));
  EXPECT_EQ(f.engine().Core().TorrentCount(), 2u);
  EXPECT_EQ(w.window->TabCaptions(), (QStringList{"Torrents", "Logs", "outer", "inner"}));
}

TEST(MainWindow, AboutDialogTextsAndWebButton) {
  std::vector<QUrl> opened;
  // The callback takes the place of opening the address, so the click can be checked without
  // starting a browser.
  ZVAboutDialog dialog(nullptr, [&](const QUrl& url) { opened.push_back(url); });
  EXPECT_EQ(dialog.windowTitle().toStdString(), "About ZorvaneTorrent");
  auto* text = dialog.findChild<QLabel*>("aboutText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text().toStdString(), "ZorvaneTorrent v0.2.0.0 - Demo");
  EXPECT_TRUE(dialog.OkButton()->isDefault());
  dialog.WebButton()->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString().toStdString(), ZVAboutDialog::kProjectUrl);
  // Shown without a nested loop, so the click on OK can be followed by plain checks that it hid
  // the dialog and set the result.
  dialog.show();
  dialog.OkButton()->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(MainWindow, AboutButtonOpensTheAboutDialog) {
  WindowEngine f;
  ASSERT_TRUE(f.started());
  CountedWindow w(f);
  w.window->show();
  QString seen;
  // The dialog is modal: look at it from inside its loop, then close it.
  QTimer::singleShot(0, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* about = qobject_cast<QDialog*>(top); about && about->isVisible()) {
        seen = about->windowTitle();
        // Ends the dialog's loop. Without it the click below would not return and the test would
        // hang.
        about->accept();
      }
    }
  });
  // The look-in must be scheduled before this line, since click() returns only once the modal
  // dialog has closed. If no dialog was found, seen stays empty and the check fails.
  w.window->AboutButton()->click();
  EXPECT_EQ(seen.toStdString(), "About ZorvaneTorrent");
}

}  // namespace
}  // namespace zvtest
