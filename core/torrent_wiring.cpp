#include "core/torrent_wiring.h"

#include <algorithm>

#include <utility>

#include "core/torrent_assembly.h"
#include "foundation/log.h"
#include "peer/engine_hooks.h"
#include "peer/socket.h"
#include "platform/dispatcher.h"
#include "platform/socket.h"

ZVEngineWiring::ZVEngineWiring(SWiringOptions options) : m_options(std::move(options)) {}

ZVEngineWiring::~ZVEngineWiring() = default;

int32_t ZVEngineWiring::LiveTrackers() { return ZVTorrentAssembly::LiveTrackers(); }

STorrentNetwork ZVEngineWiring::Assemble(ZVTorrent& torrent, const CBEncode& doc) {
  CRefCountPtrT<ZVEngineWiring> self(this);
  SAssemblyListen listen;
  listen.announced_port = [self] { return self->AnnouncedPort(); };
  listen.is_self = [self](const STrackerPeer& peer) { return self->IsSelf(peer); };
  return ZVTorrentAssembly::Create(torrent, doc, std::move(listen))->Network();
}

std::string ZVEngineWiring::ListenAddress() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_address;
}

bool ZVEngineWiring::IsSelf(const STrackerPeer& peer) const {
  const uint16_t port = ListenPort();
  if (port == 0 || peer.port != port) return false;
  const std::string address = ListenAddress();
  if (peer.address == address) return true;
  // Listening on every address: the tracker saw us on whichever address our
  // announce left from; on loopback that is one of 127.0.0.0/8.
  const bool any = address.empty() || address == "0.0.0.0";
  return any && peer.address.rfind("127.", 0) == 0 && ZVGetDefaultBindAddress().empty();
}

bool ZVEngineWiring::StartListening() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_listeners.empty()) return true;
  }
  return OpenListener();
}

bool ZVEngineWiring::OpenListener() {
  // Sockets live on the main thread; a port asked for elsewhere waits for the
  // next opening there.
  if (!IsMainThread()) return false;
  int low = m_options.port_min;
  int high = m_options.port_max;
  if (low <= 0 && high <= 0) {
    CRefCountPtrT<ZVPrefs> prefs = CurrentPrefs();
    low = prefs ? static_cast<int>(prefs->PortRangeMin()) : ZVListener::kDefaultPortMin;
    high = prefs ? static_cast<int>(prefs->PortRangeMax()) : ZVListener::kDefaultPortMax;
  }
  if (high < low) high = low;
  // Accepted connections find their torrent in the core's set; the core is
  // looked up at each handshake, so the listener never holds it. Traffic of
  // connections that never found a torrent counts towards the whole
  // program's totals.
  CRefCountPtrT<ITorrentDirectory> directory = MakeTorrentDirectory(
      [](const SInfoHash& info_hash) -> CRefCountPtrT<IWireTorrent> {
        CRefCountPtrT<ZVCore> core = ZVCore::Current();
        CRefCountPtrT<ZVTorrent> torrent = core ? core->FindTorrent(info_hash) : CRefCountPtrT<ZVTorrent>();
        CRefCountPtrT<ZVTorrentAssembly> assembly = torrent ? ZVTorrentAssembly::Of(*torrent) : nullptr;
        return assembly ? CRefCountPtrT<IWireTorrent>(assembly->Peers().get()) : CRefCountPtrT<IWireTorrent>();
      },
      [] {
        CRefCountPtrT<ZVCore> core = ZVCore::Current();
        return core ? CRefCountPtrT<ZVStatsShort>(core->StatsRef().get()) : CRefCountPtrT<ZVStatsShort>();
      });
  CRefCountPtrT<ZVListener> listener = ZVListener::CreateListener(low, high, directory, m_options.bind_address);
  if (!listener) {
    ZVLog(kLogGeneral, "ZVEngineWiring - No port of %d-%d could be opened for listening.", low, high);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_listeners.push_back(listener);
  PublishFirstLocked();
  return true;
}

void ZVEngineWiring::PublishFirstLocked() {
  // The first listener is the one trackers are told of.
  if (m_listeners.empty()) {
    m_port.store(0, std::memory_order_release);
    return;
  }
  const ZVListener& first = *m_listeners.front();
  m_address = first.GetAddress();
  m_port.store(first.GetPort(), std::memory_order_release);
  m_announced.store(first.GetPort(), std::memory_order_release);
}

bool ZVEngineWiring::StopListening(uint16_t port) {
  CRefCountPtrT<ZVListener> listener;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(),
                           [port](const CRefCountPtrT<ZVListener>& l) { return l->GetPort() == port; });
    if (it == m_listeners.end()) return false;
    listener = std::move(*it);
    m_listeners.erase(it);
    PublishFirstLocked();
  }
  listener.reset();  // outside the lock: its release may post the socket's close
  return true;
}

std::vector<CRefCountPtrT<ZVListener>> ZVEngineWiring::Listeners() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_listeners;
}

void ZVEngineWiring::StopListening() {
  // The last reference may go on the shutdown worker: the listener's own
  // release posts its destruction (and the socket's close) to the main thread.
  std::vector<CRefCountPtrT<ZVListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    listeners.swap(m_listeners);
    m_port.store(0, std::memory_order_release);
  }
  listeners.clear();
}

void ZVEngineWiring::Configure(ZVPrefs& prefs) {
  SSocketCaps caps = ZVSocket::Caps();
  caps.handshaking = prefs.CoreLimits().PendingLimit() + kHandshakeAllowance;
  ZVSocket::SetCaps(caps);
  ZVSetPeerPolicy({prefs.AllowDuplicateIp(), prefs.PeerIdStyle()});
}

void ZVEngineWiring::Install(ZVEngine& engine) {
  CRefCountPtrT<ZVEngineWiring> self(this);
  STorrentEnv hooks;
  hooks.make_network = [self](ZVTorrent& torrent, const CBEncode& doc) { return self->Assemble(torrent, doc); };
  engine.SetTorrentHooks(hooks);

  SListenHooks listen;
  listen.start = [self] { return self->StartListening(); };
  listen.port = [self] { return self->ListenPort(); };
  listen.stop = [self] { self->StopListening(); };
  listen.open = [self] { return self->OpenListener(); };
  listen.stop_port = [self](uint16_t port) { return self->StopListening(port); };
  listen.listeners = [self] { return self->Listeners(); };
  engine.SetListenHooks(std::move(listen));

  SNetworkHooks net;
  net.sweep = [] { ZVSocket::Sweep(); };
  net.close_all = [] {
    ZVSocket::CloseAll();
    ZVSocket::Sweep();
  };
  net.idle = [] { return LiveTrackers() == 0 && ZVSocket::LiveCount() == 0; };
  net.linger_ms = kShutdownLingerMs;
  net.configure = [](ZVPrefs& prefs) { Configure(prefs); };
  engine.SetNetworkHooks(std::move(net));
}
