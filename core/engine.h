// ZVEngine: brings the engine up and down for a front end (the command-line
// program, the desktop program), in the one order that keeps every engine
// thread away from freed objects.
//
// Start: the timed-callback queue, the preferences (published), the core
// (published, the preferences' host), then the configuration is loaded, which
// re-opens every stored torrent with its resume data.
//
// Shutdown (main thread), each wait bounded:
//   1. stop accepting work: the core refuses new torrents and listeners;
//   2. the final save, then saving is switched off, so the file still lists
//      every open torrent for the next start;
//   3. a shutdown worker (an engine thread) runs CloseAll while the main
//      thread keeps running posted work (a tracker's "stopped", sockets that
//      must be destroyed there) until the worker is done and the live hash
//      jobs, pieces and chunks are back at zero; then the remaining
//      connections are closed and the main thread keeps turning until the
//      network is quiet (SNetworkHooks, a few seconds at most);
//   4. both executors are drained and every engine thread has ended;
//   5. the timed-callback queue stops (dropping the callbacks it held);
//   6. the core and the preferences are unpublished and released.
//
// The front end drives the one-second engine tick (Tick) from its own timer
// on the main thread, and may give the engine the other layers' hooks
// (tracker, peers, selection, listening) before Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/core.h"
#include "core/prefs.h"
#include "foundation/refcount.h"
#include "foundation/timed_cb.h"
#include "torrent/save_location.h"
#include "torrent/torrent.h"

struct SEngineOptions {
  // The configuration folder; empty: $XDG_CONFIG_HOME/ZorvaneTorrent (see
  // core/config_file.h).
  std::string config_folder;
  // The front end's answers for new torrents (save location, oversize
  // question, file-error notices). Without one, new torrents cannot be set up;
  // stored torrents still re-open at their stored paths.
  CRefCountPtrT<ISaveLocation> location;
  // Read the configuration and re-open the stored torrents during Start.
  bool load_config = true;
  // CloseAll's pauses (ZVCore::SetCloseAllPause).
  int close_pause_ms = ZVCore::kCloseAllPauseMs;
  // Runs the main thread's pending events once, without blocking: a front end
  // with an event loop passes one that lets sockets turn during shutdown's
  // waits. Empty: only posted work runs there.
  std::function<void()> pump;
};

// The network's part of the engine tick and of shutdown (the peer layer's
// sockets, the trackers), given by whoever wires the network in. Each may be
// left empty.
struct SNetworkHooks {
  // The engine tick's socket sweep (handshake time-outs, deferred destruction).
  std::function<void()> sweep;
  // Shutdown, once every torrent is closed: close whatever connection is left.
  std::function<void()> close_all;
  // Shutdown then keeps the main thread turning until this holds (the
  // trackers' "stopped" are out, the sockets destroyed), for at most linger_ms.
  std::function<bool()> idle;
  int linger_ms = 0;
  // Start, once the configuration is loaded: apply the settings the network
  // follows (connection caps, peer policy).
  std::function<void(ZVPrefs& prefs)> configure;
};

// The process-wide preferences, read by engine threads.
CRefCountPtrT<ZVPrefs> CurrentPrefs();

class ZVEngine : public CRefCountT<> {
 public:
  static constexpr int kShutdownTimeoutMs = 30000;

  ZVEngine();
  ~ZVEngine() override;

  // The other layers' part of opening a torrent (make_network) and the
  // listeners. Before Start.
  void SetTorrentHooks(const STorrentEnv& hooks);
  void SetListenHooks(SListenHooks hooks);
  void SetNetworkHooks(SNetworkHooks hooks);

  // Main thread. False (logged) when the engine was started already.
  [[nodiscard]] bool Start(const SEngineOptions& options);
  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
  const SLoadResult& LoadResult() const { return m_load; }

  // Main thread; the steps at the top of this file. Idempotent. Returns false
  // when some wait ran out of time (what was left is logged).
  bool Shutdown(int timeout_ms = kShutdownTimeoutMs);
  // After Shutdown: how the final save went (Disabled when saving was off, as
  // with an unusable configuration), and why it failed (the path and the
  // system's reason). Only Written means the next start finds the torrents.
  ZVSaveStatus FinalSave() const { return m_finalSave; }
  const std::string& FinalSaveError() const { return m_finalSaveError; }
  const std::string& FinalSavePath() const { return m_finalSavePath; }

  // The one-second engine tick (the front end's timer).
  void Tick();

  // Opening a torrent with the engine's hooks: the .torrent at path (or the one
  // the resume dictionary names). Main thread.
  CRefCountPtrT<ZVTorrent> OpenTorrent(const std::string& path, const CBEncode* resume = nullptr);
  // Why the last opening's file set-up failed (ZVSetupResult::Ok when it did not).
  ZVSetupResult LastSetupResult() const { return m_lastSetup; }
  // Its path and reason in one line ("" when it did not fail).
  const std::string& LastSetupReason() const { return m_lastSetupReason; }
  STorrentEnv TorrentEnv();

  ZVCore& Core() const { return *m_core; }
  ZVPrefs& Prefs() const { return *m_prefs; }
  const CRefCountPtrT<CTimedCBQueue>& Queue() const { return m_queue; }

  // Engine objects still alive in the process: hash jobs, pieces, chunks.
  static int64_t LiveObjects();

 private:
  // One turn of the main thread: the front end's event pump, then posted work.
  void Pump();
  SEngineOptions m_options;
  STorrentEnv m_hooks;
  SListenHooks m_listenHooks;
  SNetworkHooks m_net;
  CRefCountPtrT<CTimedCBQueue> m_queue;
  CRefCountPtrT<ZVPrefs> m_prefs;
  CRefCountPtrT<ZVCore> m_core;
  SLoadResult m_load;
  ZVSetupResult m_lastSetup = ZVSetupResult::Ok;  // main thread
  std::string m_lastSetupReason;                  // main thread
  ZVSaveStatus m_finalSave = ZVSaveStatus::Disabled;
  std::string m_finalSaveError;
  std::string m_finalSavePath;
  std::atomic<bool> m_running{false};
  bool m_started = false;
  bool m_shutDown = false;
};
