/*
 * Keeps the set of running torrents and passes calls on to the listener hooks, the statistics and
 * the preferences. One pattern runs through it: copy a hook or pointer under m_lock, let go, then
 * call it, because such calls can come back into the core and the mutex is not recursive. Adding
 * or removing a torrent ends in a save, which in turn asks the core for writers of the torrents
 * still in the set. Shutdown sets a flag, releases the listeners, then detaches and closes the
 * torrents.
 */
#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/log.h"
#include "foundation/thread_check.h"

namespace {
CRefCountGlobalT<ZVCore> g_core;
}  // namespace

ZVCore::ZVCore() : m_stats(MakeRef<ZVStats>()) {}

ZVCore::~ZVCore() = default;

CRefCountPtrT<ZVCore> ZVCore::Current() { return g_core.Get(); }

CRefCountPtrT<ZVCore> ZVCore::SetCurrent(CRefCountPtrT<ZVCore> core) { return g_core.Set(std::move(core)); }

void ZVCore::SetPrefs(CRefCountPtrT<ZVPrefs> prefs) {
  CRefCountPtrT<ZVPrefs> old;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    old = std::exchange(m_prefs, prefs);
  }
  // The same preferences set twice are not detached: SetHost(nullptr) would cut the default sets
  // loose from this core's limits, and setting the host again does not reconnect them.
  if (old && old != prefs) old->SetHost(nullptr);
  if (prefs) prefs->SetHost(this);
}

CRefCountPtrT<ZVPrefs> ZVCore::Prefs() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_prefs;
}

void ZVCore::SetListenHooks(SListenHooks hooks) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_listen = std::move(hooks);
}

void ZVCore::SetReopenHook(std::function<void(const std::string&, const CBEncode&)> reopen) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reopen = std::move(reopen);
}

void ZVCore::SetSocketSweep(std::function<void()> sweep) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sweep = std::move(sweep);
}

// Call it with m_lock free: Prefs() takes the lock, and a save on the main thread takes it again
// through OpenTorrents.
void ZVCore::Save() {
  if (CRefCountPtrT<ZVPrefs> prefs = Prefs()) (void)prefs->SavePrefs();
}

// ---------------------------------------------------------------------------
// Torrents

CRefCountPtrT<ZVTorrent> ZVCore::FindTorrent(const SInfoHash& info_hash) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& t : m_torrents) {
    if (t->info_hash() == info_hash) return t;
  }
  return {};
}

bool ZVCore::AddTorrent(const CRefCountPtrT<ZVTorrent>& torrent) {
  if (!torrent || torrent->IsClosed()) return false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (IsShuttingDown()) return false;
    for (const auto& t : m_torrents) {
      if (t == torrent || t->info_hash() == torrent->info_hash()) return false;
    }
    m_torrents.insert(torrent);
  }
  // Also when the ports page closed every listener.
  if (!m_listening.load(std::memory_order_acquire) || ListenPort() == 0) (void)StartListening();
  Save();
  return true;
}

void ZVCore::RemoveTorrent(ZVTorrent* torrent) {
  CRefCountPtrT<ZVTorrent> removed;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_torrents.begin(), m_torrents.end(),
                           [torrent](const CRefCountPtrT<ZVTorrent>& t) { return t.get() == torrent; });
    if (it == m_torrents.end()) return;
    // Without this copy, erase could drop the last reference and run the torrent's destructor with
    // m_lock held.
    removed = *it;
    m_torrents.erase(it);
  }
  Save();
}

std::vector<CRefCountPtrT<ZVTorrent>> ZVCore::Torrents() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return {m_torrents.begin(), m_torrents.end()};
}

size_t ZVCore::TorrentCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_torrents.size();
}

// ---------------------------------------------------------------------------
// Listening

bool ZVCore::StartListening() {
  std::function<bool()> start;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (IsShuttingDown()) return false;
    start = m_listen.start;
  }
  if (!start || !start()) return false;
  // Tells CloseAll that there is something to stop; a failed start leaves the flag as it was.
  m_listening.store(true, std::memory_order_release);
  return true;
}

uint16_t ZVCore::GetListenPort() {
  std::function<uint16_t()> port;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    port = m_listen.port;
  }
  if (!port) return 0;
  uint16_t p = port();
  // Asked again only after a successful start: 0 first, then say 12100. During shutdown
  // StartListening refuses and the answer stays 0.
  if (p == 0 && StartListening()) p = port();
  return p;
}

uint16_t ZVCore::ListenPort() const {
  std::function<uint16_t()> port;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    port = m_listen.port;
  }
  return port ? port() : 0;
}

bool ZVCore::OpenListener() {
  std::function<bool()> open;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (IsShuttingDown()) return false;
    open = m_listen.open;
  }
  if (!open || !open()) return false;
  // Set here too, so CloseAll releases a listener opened this way when StartListening never ran.
  m_listening.store(true, std::memory_order_release);
  return true;
}

bool ZVCore::StopListening(uint16_t port) {
  std::function<bool(uint16_t)> stop;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stop = m_listen.stop_port;
  }
  // m_listening stays true even when this closes the last listener, which is why AddTorrent also
  // looks at ListenPort().
  return stop && stop(port);
}

std::vector<CRefCountPtrT<ZVListener>> ZVCore::Listeners() const {
  std::function<std::vector<CRefCountPtrT<ZVListener>>()> list;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    list = m_listen.listeners;
  }
  return list ? list() : std::vector<CRefCountPtrT<ZVListener>>();
}

// ---------------------------------------------------------------------------
// Shutdown

void ZVCore::BeginShutdown() {
  // Under the set's lock: an AddTorrent that already holds it finishes first,
  // and every later one sees the flag.
  std::lock_guard<std::mutex> lock(m_lock);
  m_closing.store(true, std::memory_order_release);
}

void ZVCore::CloseAll() {
  BeginShutdown();
  std::function<void()> stop;
  std::set<CRefCountPtrT<ZVTorrent>> torrents;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The exchange hands the stop hook to a single caller, so a second CloseAll neither stops nor
    // waits again.
    if (m_listening.exchange(false, std::memory_order_acq_rel)) stop = m_listen.stop;
    torrents.swap(m_torrents);
  }
  const int pause = m_closePauseMs.load(std::memory_order_relaxed);
  if (stop) {
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  if (torrents.empty()) return;
  // The set is detached first, so no Close finds itself in the core and asks
  // for a save: the configuration written before shutdown still lists them all.
  for (const auto& t : torrents) t->Close();
  // Drops this function's references before the pause, so torrents held by nothing else are
  // destroyed ahead of it.
  torrents.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

// ---------------------------------------------------------------------------
// Engine tick

void ZVCore::EngineTick() {
  ZV_ASSERT_MAIN_THREAD();
  // exchange returns the old value: a nested tick sees true and leaves, without clearing the flag
  // the outer tick still needs.
  if (m_inTick.exchange(true, std::memory_order_acq_rel)) return;
  std::function<void()> sweep;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sweep = m_sweep;
  }
  if (sweep) sweep();
  m_stats->Sample();
  m_ticks.fetch_add(1, std::memory_order_relaxed);
  m_inTick.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Preferences host

void ZVCore::ReopenTorrent(const std::string& torrentFile, const CBEncode& resume) {
  std::function<void(const std::string&, const CBEncode&)> reopen;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    reopen = m_reopen;
  }
  // Opening the torrent leads to AddTorrent, which takes m_lock, so the hook runs from a copy with
  // the lock released.
  if (reopen) reopen(torrentFile, resume);
}

std::vector<ZVResumeWriter> ZVCore::OpenTorrents() {
  std::vector<ZVResumeWriter> writers;
  for (CRefCountPtrT<ZVTorrent>& t : Torrents()) {
    // t is moved out of the copied vector, not out of the set. Each writer holds its own
    // reference, so a torrent closed before its turn is still there to write.
    writers.emplace_back([t = std::move(t)](CBEncode& dict) { t->WriteResume(dict); });
  }
  return writers;
}
