#include "core/engine.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "platform/dispatcher.h"
#include "platform/executor.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "torrent/chunk.h"
#include "torrent/file.h"
#include "torrent/piece.h"

namespace {

CRefCountGlobalT<ZVPrefs> g_prefs;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

CRefCountPtrT<ZVPrefs> CurrentPrefs() { return g_prefs.Get(); }

ZVEngine::ZVEngine() = default;

ZVEngine::~ZVEngine() {
  if (m_started && !m_shutDown) (void)Shutdown();
}

void ZVEngine::SetTorrentHooks(const STorrentEnv& hooks) { m_hooks.make_network = hooks.make_network; }

void ZVEngine::SetListenHooks(SListenHooks hooks) { m_listenHooks = std::move(hooks); }

void ZVEngine::SetNetworkHooks(SNetworkHooks hooks) { m_net = std::move(hooks); }

void ZVEngine::Pump() {
  if (m_options.pump) m_options.pump();
  (void)ProcessPosted();
}

int64_t ZVEngine::LiveObjects() {
  return static_cast<int64_t>(ZVTorrent::HashJobCount()) + ZVPiece::LiveCount() + ZVChunk::LiveCount();
}

bool ZVEngine::Start(const SEngineOptions& options) {
  if (m_started) {
    ZVLog(kLogGeneral, "ZVEngine::Start - The engine runs already.");
    return false;
  }
  m_started = true;
  // Every thread promise of the engine's objects is made against this thread.
  ZVSetMainThread();
  m_options = options;
  if (!m_options.location) m_options.location = MakeRef<ZVHeadlessLocation>(std::string());
  (void)ZVRaiseOpenFileLimit();

  m_queue = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Threaded);
  m_prefs = options.config_folder.empty() ? MakeRef<ZVPrefs>()
                                          : MakeRef<ZVPrefs>(ConfigPathsInFolder(options.config_folder));
  (void)g_prefs.Set(m_prefs);
  m_core = MakeRef<ZVCore>();
  (void)ZVCore::SetCurrent(m_core);
  m_core->SetPrefs(m_prefs);
  m_core->SetListenHooks(m_listenHooks);
  m_core->SetSocketSweep(m_net.sweep);
  m_core->SetCloseAllPause(options.close_pause_ms);
  // Stored torrents re-open through the same steps as a new one; each
  // registers itself, so the reference returned here is not kept.
  ZVEngine* self = this;
  m_core->SetReopenHook(
      [self](const std::string& file, const CBEncode& resume) { (void)self->OpenTorrent(file, &resume); });
  m_running.store(true, std::memory_order_release);

  if (options.load_config) {
    m_load = m_prefs->LoadPrefs();
  } else {
    m_prefs->SetSavingEnabled(false);
  }
  if (m_net.configure) m_net.configure(*m_prefs);
  return true;
}

STorrentEnv ZVEngine::TorrentEnv() {
  STorrentEnv env = m_hooks;
  if (!m_core) return env;
  env.registry = m_core.get();
  env.limit_defaults = &m_prefs->TorrentDefaults();
  env.limit_parent = m_core.get();
  env.stats_parent = m_core->StatsRef();
  env.queue = m_queue;
  CRefCountPtrT<ISaveLocation> location = m_options.location;
  CRefCountPtrT<ZVPrefs> prefs = m_prefs;
  CRefCountPtrT<CTimedCBQueue> queue = m_queue;
  ZVEngine* self = this;
  env.setup_files = [self, location, prefs, queue](ZVTorrent& torrent, const CBEncode* resume) {
    std::string last = prefs->LastTorrentPath();
    ZVSetupResult result = ZVSetupResult::Ok;
    std::string reason;
    const bool ok = SetupTorrentFiles(torrent, resume, location, &last, queue, &result, &reason);
    if (ok && !resume) prefs->SetLastTorrentPath(last);
    self->m_lastSetup = result;
    self->m_lastSetupReason = std::move(reason);
    return ok;
  };
  env.start_verification = [](CRefCountPtrT<ZVTorrent> torrent) {
    return EngineThreads().Start([torrent = std::move(torrent)] { torrent->StartHash(); });
  };
  return env;
}

CRefCountPtrT<ZVTorrent> ZVEngine::OpenTorrent(const std::string& path, const CBEncode* resume) {
  ZV_ASSERT_MAIN_THREAD();
  if (!IsRunning()) return {};
  m_lastSetup = ZVSetupResult::Ok;
  m_lastSetupReason.clear();
  return ::OpenTorrent(path, resume, TorrentEnv());
}

void ZVEngine::Tick() {
  ZV_ASSERT_MAIN_THREAD();
  if (m_core && IsRunning()) m_core->EngineTick();
}

bool ZVEngine::Shutdown(int timeout_ms) {
  ZV_ASSERT_MAIN_THREAD();
  if (!m_started || m_shutDown) return true;
  m_shutDown = true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool clean = true;

  // 1. No new torrents, no new listeners.
  m_core->BeginShutdown();

  // 2. The final save lists every open torrent; nothing is saved after it.
  //    With background writes it (or a front end's own final save) is
  //    written before the torrents close, the loop turning meanwhile: a busy
  //    disk can take seconds to sync, and the previous file stays whole
  //    until the new one replaces it.
  m_finalSave = m_prefs->SavePrefs();
  m_prefs->SetSavingEnabled(false);
  while (m_prefs->WritesPending()) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_prefs->SetBackgroundWrites(false);
  if (m_finalSave == ZVSaveStatus::Queued) m_finalSave = m_prefs->LastWriteStatus();
  m_finalSavePath = m_prefs->ConfigPath();
  if (m_finalSave == ZVSaveStatus::Failed) m_finalSaveError = m_prefs->LastSaveError();

  // 3. CloseAll on a shutdown worker, while this thread carries out what the
  //    closing posts to it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  CRefCountPtrT<ZVCore> core = m_core;
  if (!EngineThreads().Start([core, done] {
        core->CloseAll();
        done->store(true, std::memory_order_release);
      })) {
    core->CloseAll();
    done->store(true, std::memory_order_release);
  }
  while (!(done->load(std::memory_order_acquire) && LiveObjects() == 0)) {
    Pump();
    if (RemainingMs(deadline) == 0) {
      ZVLog(kLogGeneral, "ZVEngine::Shutdown - Gave up waiting: %d hash jobs, %d pieces, %d chunks still alive.",
            ZVTorrent::HashJobCount(), ZVPiece::LiveCount(), ZVChunk::LiveCount());
      clean = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // 3b. What is left of the network: the connections no torrent closed, then
  //     the trackers' "stopped" and the sockets' destruction on this thread.
  if (done->load(std::memory_order_acquire)) {
    if (m_net.close_all) m_net.close_all();
    const Clock::time_point linger = std::min(deadline, Clock::now() + std::chrono::milliseconds(m_net.linger_ms));
    while (m_net.idle && !m_net.idle()) {
      Pump();
      if (m_net.sweep) m_net.sweep();
      if (RemainingMs(linger) == 0) {
        ZVLog(kLogGeneral, "ZVEngine::Shutdown - The network was still busy after %d ms; going on.",
              m_net.linger_ms);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // 4. Every queued item and every engine thread has finished. The main
  //    thread keeps turning while it waits, so a front end stays responsive
  //    (a desktop's Kill button among it) when one of them is stuck.
  const auto drained = [&](const std::function<bool(int)>& idle_within) {
    while (!idle_within(5)) {
      if (RemainingMs(deadline) == 0) return false;
      Pump();
    }
    return true;
  };
  clean &= drained([](int ms) { return HashExecutor().Drain(ms); });
  clean &= drained([](int ms) { return WorkExecutor().Drain(ms); });
  clean &= drained([](int ms) { return EngineThreads().WaitIdle(ms); });

  // 5. No more timed callbacks; a run queued just before is drained too.
  m_queue->Stop();
  clean &= WorkExecutor().Drain(RemainingMs(deadline));
  (void)ProcessPosted();

  // 6. Unpublish and release.
  m_running.store(false, std::memory_order_release);
  m_core->SetReopenHook({});
  m_core->SetListenHooks({});
  m_core->SetSocketSweep({});
  m_core->SetPrefs(nullptr);
  (void)ZVCore::SetCurrent(nullptr);
  (void)g_prefs.Set(nullptr);
  core.reset();
  m_core.reset();
  m_prefs.reset();
  m_queue.reset();
  (void)ProcessPosted();
  if (!clean) ZVLog(kLogGeneral, "ZVEngine::Shutdown - Shut down with work left over.");
  ZVClearMainThread();
  return clean;
}
