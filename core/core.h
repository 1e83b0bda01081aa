// ZVCore: the engine's root object. It holds the running torrents, reaches the
// listening sockets through the peer layer's hooks, carries the global limits
// (the top of the slot hierarchy) and the global transfer statistics, and is the
// preferences' host: it re-opens stored torrents and lists the open ones for a
// save.
//
// Torrents enter only through AddTorrent (every successful opening) and leave
// through their own Close or CloseAll. Once shutdown has begun (BeginShutdown,
// or CloseAll) the core takes no torrent and opens no listener any more.
//
// Threads: the torrent set is guarded by one mutex, held for each change, each
// copy and each search, and never while calling a torrent, a hook or the
// preferences. AddTorrent runs on the main thread (torrent opening); FindTorrent
// also runs there (handshakes); RemoveTorrent comes from Close on any thread;
// CloseAll runs on the shutdown worker. EngineTick is the main thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/prefs.h"
#include "foundation/refcount.h"
#include "peer/listener.h"
#include "torrent/limits.h"
#include "torrent/stats.h"
#include "torrent/torrent.h"

// What the core asks of the peer layer's listeners. Each may be left empty (no
// listening). start: open a listener on the configured port range, true when
// one is listening; port: the first listener's port, 0 without one; stop:
// release every listener (from the shutdown worker: posts the sockets'
// destruction to the main thread).
// open: one more listener (the ports page's "Open new port"); stop_port: close
// the listener on a port; listeners: the open ones, first first.
struct SListenHooks {
  std::function<bool()> start;
  std::function<uint16_t()> port;
  std::function<void()> stop;
  std::function<bool()> open;
  std::function<bool(uint16_t port)> stop_port;
  std::function<std::vector<CRefCountPtrT<ZVListener>>()> listeners;
};

class ZVCore : public CRefCountT<>, public ZVPrefsConn, public ITorrentRegistry, public IPrefsHost {
 public:
  // CloseAll's pauses around closing the torrents (listeners first, then the
  // torrents' own wind-down).
  static constexpr int kCloseAllPauseMs = 100;
  // A front end without listeners or peers (or one that waits for the live
  // counters itself) may shorten them.
  void SetCloseAllPause(int ms) { m_closePauseMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }

  ZVCore();
  ~ZVCore() override;

  // Release() of the count and Release(slot) of the limits are both meant.
  using CRefCountT<>::AddRef;
  using CRefCountT<>::Release;
  using ZVPrefsConn::Release;

  // The process-wide core, read by engine threads (handshakes, trackers).
  static CRefCountPtrT<ZVCore> Current();
  static CRefCountPtrT<ZVCore> SetCurrent(CRefCountPtrT<ZVCore> core);

  // ---- Wiring (before use, main thread) ------------------------------------
  // The preferences to save through; the core becomes their host. Null detaches.
  void SetPrefs(CRefCountPtrT<ZVPrefs> prefs);
  CRefCountPtrT<ZVPrefs> Prefs() const;
  void SetListenHooks(SListenHooks hooks);
  // Opens one stored torrent (LoadPrefs): OpenTorrent with the engine's hooks.
  void SetReopenHook(std::function<void(const std::string& file, const CBEncode& resume)> reopen);
  // The socket sweep of the engine tick (handshake time-outs, deferred socket
  // destruction), filled by the peer layer.
  void SetSocketSweep(std::function<void()> sweep);

  // ---- Torrents --------------------------------------------------------------
  // The torrent whose info hash equals info_hash, or null.
  CRefCountPtrT<ZVTorrent> FindTorrent(const SInfoHash& info_hash) override;
  // Adds a running torrent: refused when it is closed, when a torrent with the
  // same info hash is in the set (checked and inserted under one lock) or once
  // shutdown has begun. The first torrent starts listening; the configuration
  // is saved.
  [[nodiscard]] bool AddTorrent(const CRefCountPtrT<ZVTorrent>& torrent) override;
  // From a torrent's Close: erases it and saves when it was in the set.
  void RemoveTorrent(ZVTorrent* torrent) override;
  // A copy of the set, in its order (by object address).
  std::vector<CRefCountPtrT<ZVTorrent>> Torrents() const;
  size_t TorrentCount() const;

  // ---- Listening -------------------------------------------------------------
  bool StartListening();
  // The first listener's port; tries to start listening when there is none.
  // 0 without a listener (and always 0 once shutdown has begun and none is open).
  uint16_t GetListenPort();
  // The first listener's port, 0 without one; never starts listening.
  uint16_t ListenPort() const;
  // Opens one more listener on the port range (main thread). False when no
  // port of the range is free, or once shutdown has begun.
  bool OpenListener();
  // Closes the listener on port; false when none has it.
  bool StopListening(uint16_t port);
  // A copy of the listener list, the first listener first.
  std::vector<CRefCountPtrT<ZVListener>> Listeners() const;

  // ---- Shutdown --------------------------------------------------------------
  // From now on AddTorrent and StartListening refuse. Idempotent.
  void BeginShutdown();
  bool IsShuttingDown() const { return m_closing.load(std::memory_order_acquire); }
  // Releases the listeners, detaches the whole torrent set and closes every
  // torrent in set order. Begins shutdown. Idempotent (a second call finds an
  // empty core and returns at once).
  void CloseAll();

  // ---- The one-second engine tick (main thread) ------------------------------
  // The socket sweep, then the global statistics sample. A tick that arrives
  // while one is running (a nested event loop) is skipped.
  void EngineTick();
  ZVStats& Stats() const { return *m_stats; }
  const CRefCountPtrT<ZVStats>& StatsRef() const { return m_stats; }
  uint32_t TickCount() const { return m_ticks.load(std::memory_order_relaxed); }

  // ---- IPrefsHost ------------------------------------------------------------
  ZVPrefsConn& CoreLimits() override { return *this; }
  void ReopenTorrent(const std::string& torrentFile, const CBEncode& resume) override;
  std::vector<ZVResumeWriter> OpenTorrents() override;

 private:
  void Save();

  mutable std::mutex m_lock;  // the torrent set and the hooks below
  std::set<CRefCountPtrT<ZVTorrent>> m_torrents;
  SListenHooks m_listen;
  std::function<void(const std::string&, const CBEncode&)> m_reopen;
  std::function<void()> m_sweep;
  CRefCountPtrT<ZVPrefs> m_prefs;

  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_listening{false};
  std::atomic<bool> m_inTick{false};
  std::atomic<uint32_t> m_ticks{0};
  std::atomic<int> m_closePauseMs{kCloseAllPauseMs};
  const CRefCountPtrT<ZVStats> m_stats;
};
