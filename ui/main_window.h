// ZVMainWindow: the desktop program's one top-level window, over a running
// engine. A sheet of pages ("Torrents", "Logs", "Config" while it is open,
// then one tab per opened torrent), the status bar of four parts rebuilt by
// the one-second engine tick, the tray icon, dropped .torrent files, the
// column layouts of the list views (kept in the preferences, saved with the
// configuration) and the About button in the tab bar's corner.
//
// Opening torrents: every path (dropped, handed over by a second instance,
// given on the command line) is queued and opened one at a time; the save
// dialogs of an opening run a nested event loop, during which further paths
// only join the queue. A close request while an opening is in progress waits
// for it, then shutdownRequested() is emitted; whoever owns the engine shuts
// it down. The window never shuts the engine down itself.
//
// Main thread only; the window reads engine counters and statistics without
// taking engine locks.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "core/column_layout.h"
#include "core/engine.h"
#include "core/prefs.h"
#include "foundation/refcount.h"
#include "torrent/torrent.h"
#include "ui/prompts.h"

class CLogStore;
class QLabel;
class QToolButton;
class ZVSheet;
class ZVPage;
class ZVPPgTorrents;
class ZVPPgTorrentSheet;
class ZVLayoutBinding;

// What the status bar shows, read once a second.
struct SStatusCounters {
  int32_t pieces = 0;   // live pieces
  int32_t sockets = 0;  // live peer sockets
  int64_t sent_data_rate = 0;
  int64_t sent_total_rate = 0;
  int64_t received_data_rate = 0;
  int64_t received_total_rate = 0;
  int64_t junk = 0;  // junk bytes
};
// The live counters and the core's statistics.
SStatusCounters LiveStatusCounters(const ZVCore& core);
// The same for the engine's core, safe before Start and after Shutdown (the
// live counts with zero rates then). The window's default reading.
SStatusCounters EngineStatusCounters(const ZVEngine& engine);
// The four texts of the status bar. The rate pairs always show both rates,
// whatever the rate style preference says.
std::array<QString, 4> StatusTexts(const SStatusCounters& counters);

class ZVMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* kCaption = "ZorvaneTorrent - D.e.m.o (demo build #06a)";
  static constexpr const char* kAboutText = "&About ZorvaneTorrent...";
  static constexpr int kTickMs = 1000;
  // The tray's tooltip is the caption cut to this many characters.
  static constexpr int kTooltipMax = 127;
  // The size a window starts at (a window manager may give another).
  static constexpr int kDefaultWidth = 900;
  static constexpr int kDefaultHeight = 560;

  // What the window calls to reach the engine and the desktop; each empty
  // member takes the real one. Tests replace some to count or to fake.
  struct SHooks {
    // Opens the torrent at path (an absolute path): the engine's OpenTorrent.
    std::function<CRefCountPtrT<ZVTorrent>(const std::string& path)> open;
    // Saves the configuration: the preferences' SavePrefs.
    std::function<ZVSaveStatus()> save;
    // The status bar's figures: LiveStatusCounters.
    std::function<SStatusCounters()> counters;
    // Whether a tray exists to hide into: a system tray is available and the
    // icon is shown.
    std::function<bool()> tray_available;
    // Opens a web address (the About dialog's button).
    std::function<void(const QUrl&)> open_url;
    // The log store the "Logs" tab shows, asked for once; it must outlive the
    // window. Empty (or null): the window keeps an empty one of its own.
    std::function<CLogStore*()> logs;
  };

  ZVMainWindow(ZVEngine& engine, IPrompts& prompts, SHooks hooks = {}, QWidget* parent = nullptr);
  ~ZVMainWindow() override;

  // Queues a .torrent path (relative paths are taken from the current folder)
  // and starts opening when nothing is being opened. Refused once the window
  // is shutting down.
  void QueueOpen(const QString& path);
  // A second instance asked for the window: alert, show, raise.
  void ShowAndRaise();
  // The first close: the configuration is saved, saving is switched off (so
  // the torrents closed during shutdown stay listed), the tray icon goes, the
  // torrent tabs close and the window hides. Later calls do nothing.
  void PrepareForShutdown();

  bool OpenInProgress() const { return m_opening; }
  int QueuedOpens() const { return static_cast<int>(m_queue.size()); }
  bool ShuttingDown() const { return m_prepared; }

  // The one-second tick: the engine's tick (skipped when one is still running,
  // as through a dialog's nested loop), then the status bar and the pages.
  void OnTick();

  // Tabs of opened torrents (by the torrent object's address).
  ZVPage* FindTorrentTab(ZVTorrent* torrent) const;
  ZVPage* OpenTorrentTab(const CRefCountPtrT<ZVTorrent>& torrent);
  void ShowTorrentTab(const CRefCountPtrT<ZVTorrent>& torrent);
  bool CloseTorrentTab(ZVTorrent* torrent);
  // The configuration page, last tab while it is open.
  void OpenConfigPage();
  void CloseConfigPage();

  // Runs the About dialog modally.
  void ShowAbout();

  ZVSheet* Sheet() const { return m_sheet; }
  ZVPPgTorrents* TorrentsPage() const { return m_torrents; }
  QSystemTrayIcon* TrayIcon() const { return m_tray; }
  QToolButton* AboutButton() const { return m_aboutButton; }
  QLabel* StatusPart(int i) const { return m_status[static_cast<size_t>(i)]; }
  // The tab captions in sheet order.
  QStringList TabCaptions() const;

 signals:
  // The user closed the window (after any opening in progress has finished).
  void shutdownRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void RunOpens();
  void OpenOne(const QString& path);
  void ReportOpenFailure(const QString& path);
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
  bool HasTray() const;
  void RefreshPages();

  ZVEngine& m_engine;
  IPrompts& m_prompts;
  SHooks m_hooks;

  ZVSheet* m_sheet = nullptr;
  ZVPPgTorrents* m_torrents = nullptr;
  std::unique_ptr<CLogStore> m_ownLogs;
  ZVPage* m_logs = nullptr;
  QPointer<ZVPage> m_config;
  QToolButton* m_aboutButton = nullptr;
  std::array<QLabel*, 4> m_status{};
  QSystemTrayIcon* m_tray = nullptr;
  QTimer m_tick;

  std::map<ZVTorrent*, std::pair<CRefCountPtrT<ZVTorrent>, ZVPPgTorrentSheet*>> m_tabs;
  ZVLayoutBinding* m_torrentLayout = nullptr;

  std::deque<QString> m_queue;
  bool m_opening = false;
  bool m_closePending = false;
  bool m_inTick = false;    // the engine tick's re-entry flag
  bool m_prepared = false;  // PrepareForShutdown ran (the first-close flag cleared)
};
