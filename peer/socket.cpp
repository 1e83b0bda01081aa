#include "peer/socket.h"

#include <cinttypes>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "peer/messages.h"
#include "platform/dispatcher.h"
#include "platform/errors.h"
#include "platform/tick.h"

namespace {

// Close() reads what is still waiting, but not without end.
constexpr int kMaxDrainReads = 256;

// Every socket in the process. Lock order: liveLock before sweepLock; nothing
// is released (no Release()) while either is held.
struct SRegistry {
  std::mutex liveLock;
  std::unordered_map<uint32_t, ZVSocket*> live;  // by connection number
  std::unordered_map<std::string, int> perAddress;
  std::mutex sweepLock;
  // (deadline, connection number), in creation order; every deadline is the
  // creation tick plus the same time-out, so the list is sorted by deadline.
  std::deque<std::pair<uint32_t, uint32_t>> timeouts;
  std::vector<ZVSocket*> pending;  // count reached 0, waiting for the sweep
  std::atomic<bool> sweeping{false};
  std::atomic<int32_t> liveCount{0};
  std::atomic<int32_t> handshaking{0};
  std::atomic<int> capHandshaking{SSocketCaps{}.handshaking};
  std::atomic<int> capPerAddress{SSocketCaps{}.perAddress};
  std::atomic<uint32_t> nextNumber{1};
};

// Never destroyed: sockets may be released while static objects go away.
SRegistry& Registry() {
  static SRegistry* registry = new SRegistry;
  return *registry;
}

}  // namespace

std::string EscapePeerBytes(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

ZVSocket::ZVSocket(bool incoming, CRefCountPtrT<ITorrentDirectory> directory, CRefCountPtrT<IWireTorrent> torrent,
                   CRefCountPtrT<IWirePeer> peer)
    : m_number(Registry().nextNumber.fetch_add(1, std::memory_order_relaxed)),
      m_incoming(incoming),
      m_directory(std::move(directory)),
      m_torrent(std::move(torrent)),
      m_peer(std::move(peer)) {}

ZVSocket::~ZVSocket() {
  SRegistry& r = Registry();
  if (m_registered) {
    {
      std::lock_guard<std::mutex> guard(r.liveLock);
      r.live.erase(m_number);
      if (m_addressCounted) {
        auto it = r.perAddress.find(m_address);
        if (it != r.perAddress.end() && --it->second <= 0) r.perAddress.erase(it);
      }
    }
    r.liveCount.fetch_sub(1, std::memory_order_relaxed);
  }
  LeaveHandshake();
}

void ZVSocket::Register() {
  SRegistry& r = Registry();
  {
    std::lock_guard<std::mutex> guard(r.liveLock);
    r.live[m_number] = this;
    ++r.perAddress[m_address];
    m_addressCounted = true;
  }
  {
    std::lock_guard<std::mutex> guard(r.sweepLock);
    r.timeouts.emplace_back(ZVGetTick() + kHandshakeTimeoutMs, m_number);
  }
  r.liveCount.fetch_add(1, std::memory_order_relaxed);
  r.handshaking.fetch_add(1, std::memory_order_relaxed);
  m_inHandshakeCount = true;
  m_registered = true;
  AddRef();  // the open connection's own reference, dropped by Close()
}

void ZVSocket::LeaveHandshake() {
  if (!m_inHandshakeCount) return;
  m_inHandshakeCount = false;
  Registry().handshaking.fetch_sub(1, std::memory_order_relaxed);
}

bool ZVSocket::CanOpen(const std::string& address, bool incoming) {
  SRegistry& r = Registry();
  const int handshaking = r.handshaking.load(std::memory_order_relaxed);
  if (handshaking >= r.capHandshaking.load(std::memory_order_relaxed)) {
    ZVLog(kLogSocket, "ZVSocket::ZVSocket - Refusing %s %s, %i connections are still in their handshake.",
          incoming ? "connection from" : "to connect to", address.c_str(), handshaking);
    return false;
  }
  int same = 0;
  {
    std::lock_guard<std::mutex> guard(r.liveLock);
    auto it = r.perAddress.find(address);
    if (it != r.perAddress.end()) same = it->second;
  }
  if (same >= r.capPerAddress.load(std::memory_order_relaxed)) {
    ZVLog(kLogSocket, "ZVSocket::ZVSocket - Refusing %s %s, %i connections with that address already.",
          incoming ? "connection from" : "to connect to", address.c_str(), same);
    return false;
  }
  return true;
}

void ZVSocket::SetCaps(SSocketCaps caps) {
  Registry().capHandshaking.store(caps.handshaking);
  Registry().capPerAddress.store(caps.perAddress);
}

SSocketCaps ZVSocket::Caps() {
  return SSocketCaps{Registry().capHandshaking.load(), Registry().capPerAddress.load()};
}

int32_t ZVSocket::LiveCount() { return Registry().liveCount.load(std::memory_order_relaxed); }
int32_t ZVSocket::HandshakingCount() { return Registry().handshaking.load(std::memory_order_relaxed); }

CRefCountPtrT<ZVSocket> ZVSocket::CreateAccepted(CAsyncSocket& listener, CRefCountPtrT<ITorrentDirectory> directory,
                                                 int* error) {
  if (error) *error = 0;
  CRefCountPtrT<ZVSocket> s(new ZVSocket(true, std::move(directory), {}, {}));
  s->FinalConstruct();
  const int err = listener.Accept(*s);
  if (err != 0) {
    if (error) *error = err;
    return {};  // never registered: destroyed here, on the main thread
  }
  s->m_address = s->RemoteAddress();
  s->m_port = s->RemotePort();
  if (!CanOpen(s->m_address, true)) {
    s->CAsyncSocket::Close();
    return {};
  }
  (void)s->SetNoDelay(true);
  s->Register();
  ZVLog(kLogSocket, "ZVSocket::ZVSocket Connected to %s:%i", s->m_address.c_str(), s->m_port);
  return s;
}

CRefCountPtrT<ZVSocket> ZVSocket::CreateOutgoing(CRefCountPtrT<IWireTorrent> torrent, CRefCountPtrT<IWirePeer> peer,
                                                 const std::string& address, uint16_t port) {
  if (!torrent || !IsMainThread()) return {};
  if (!CanOpen(address, false)) return {};
  CRefCountPtrT<ZVSocket> s(new ZVSocket(false, {}, torrent, peer));
  s->FinalConstruct();
  s->m_address = address;
  s->m_port = port;
  const int err = s->Connect(address, port);
  if (err != ZV_EWOULDBLOCK) {
    // Nothing was started, so no notification follows: the peer learns of the
    // failure here, or it would wait for a connection that never comes.
    ZVLog(kLogConnectFailed, "ZVSocket::OnConnect#%i - %s:%i, %s", static_cast<int>(s->m_number), address.c_str(),
          port, FormatSystemError(static_cast<unsigned>(err)).c_str());
    {
      std::lock_guard<std::mutex> guard(s->m_peerLock);
      s->m_peer.reset();
    }
    if (peer) peer->ConnectFailed();
    s->SetState(ESocketState::Closed);
    s->CAsyncSocket::Close();
    return {};
  }
  (void)s->SetNoDelay(true);
  s->Register();
  if (peer && !peer->AttachSocket(s.get())) {
    {
      std::lock_guard<std::mutex> guard(s->m_peerLock);
      s->m_peer.reset();
    }
    s->Close();
    return {};
  }
  return s;
}

CRefCountPtrT<ZVSocket> ZVSocket::CreateConnected(int fd, CRefCountPtrT<ITorrentDirectory> directory,
                                                  CRefCountPtrT<IWireTorrent> torrent,
                                                  CRefCountPtrT<IWirePeer> peer) {
  if (!IsMainThread()) return {};
  const bool incoming = !torrent;
  CRefCountPtrT<ZVSocket> s(new ZVSocket(incoming, std::move(directory), torrent, peer));
  s->FinalConstruct();
  if (s->Attach(fd) != 0) return {};
  s->m_address = s->RemoteAddress().empty() ? std::string("127.0.0.1") : s->RemoteAddress();
  s->m_port = s->RemotePort();
  if (!CanOpen(s->m_address, incoming)) {
    s->CAsyncSocket::Close();
    return {};
  }
  s->Register();
  if (peer && !peer->AttachSocket(s.get())) {
    {
      std::lock_guard<std::mutex> guard(s->m_peerLock);
      s->m_peer.reset();
    }
    s->Close();
    return {};
  }
  if (incoming) {
    ZVLog(kLogSocket, "ZVSocket::ZVSocket Connected to %s:%i", s->m_address.c_str(), s->m_port);
  } else {
    s->OnConnect(0);
  }
  return s;
}

int32_t ZVSocket::FinalRelease() {
  if (!m_registered) {
    // Dropped by its factory before it was ever opened for the engine: no
    // notification can be queued for it, and factories run on the main thread.
    delete this;
    return 0;
  }
  if (m_deletePending.exchange(true, std::memory_order_acq_rel)) {
    ZVLog(kLogSocket, "ZVSocket::FinalRelease#%i - released again after its last reference.",
          static_cast<int>(m_number));
    return 0;
  }
  SRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.sweepLock);
  r.pending.push_back(this);
  return 0;
}

void ZVSocket::Sweep() {
  ZV_ASSERT_MAIN_THREAD();
  if (!IsMainThread()) return;
  SRegistry& r = Registry();
  bool expected = false;
  if (!r.sweeping.compare_exchange_strong(expected, true)) return;

  const uint32_t now = ZVGetTick();
  std::deque<std::pair<uint32_t, uint32_t>> entries;
  std::vector<ZVSocket*> doomed;
  {
    std::lock_guard<std::mutex> guard(r.sweepLock);
    entries.swap(r.timeouts);
    doomed.swap(r.pending);
  }
  // Look the sockets up by number: an entry never refers to a socket that has
  // been destroyed, or to a new socket at a freed socket's address. Entries of
  // sockets that are gone or past their handshake are dropped; the others
  // stay until they are due.
  struct SFound {
    CRefCountPtrT<ZVSocket> socket;
    std::pair<uint32_t, uint32_t> entry;
  };
  std::vector<SFound> found;
  {
    std::lock_guard<std::mutex> guard(r.liveLock);
    for (const auto& entry : entries) {
      auto it = r.live.find(entry.second);
      if (it != r.live.end() && it->second->AddRefIfAlive())
        found.push_back({CRefCountPtrT<ZVSocket>::Adopt(it->second), entry});
    }
  }
  std::deque<std::pair<uint32_t, uint32_t>> keep;
  for (SFound& f : found) {
    ZVSocket* s = f.socket.get();
    const auto state = static_cast<int>(s->GetState());
    if (state < 1 || state > 6) continue;
    if (!ZVTickDue(f.entry.first, now)) {
      keep.push_back(f.entry);
      continue;
    }
    ZVLog(kLogSocket, "ZVSocket::Sweep - %s:%i did not complete its handshake in time.", s->m_address.c_str(),
          s->m_port);
    s->Close();
  }
  if (!keep.empty()) {
    std::lock_guard<std::mutex> guard(r.sweepLock);
    r.timeouts.insert(r.timeouts.begin(), keep.begin(), keep.end());
  }
  found.clear();  // may add to the pending set: destroyed at the next sweep
  for (ZVSocket* s : doomed) delete s;
  r.sweeping.store(false);
}

void ZVSocket::CloseAll() {
  ZV_ASSERT_MAIN_THREAD();
  if (!IsMainThread()) return;
  SRegistry& r = Registry();
  std::vector<CRefCountPtrT<ZVSocket>> open;
  {
    std::lock_guard<std::mutex> guard(r.liveLock);
    for (auto& [number, s] : r.live)
      if (s->AddRefIfAlive()) open.push_back(CRefCountPtrT<ZVSocket>::Adopt(s));
  }
  for (auto& s : open) s->Close();
}

CRefCountPtrT<IWireTorrent> ZVSocket::Torrent() const {
  // Written only on the main thread before the handshake completes; other
  // threads read it after IsWireReady().
  return m_torrent;
}

CRefCountPtrT<IWirePeer> ZVSocket::Peer() const {
  std::lock_guard<std::mutex> guard(m_peerLock);
  return m_peer;
}

void ZVSocket::Disconnect() {
  CRefCountPtrT<IWirePeer> old;
  {
    std::lock_guard<std::mutex> guard(m_peerLock);
    old = std::move(m_peer);
  }
  old.reset();  // released outside the lock
  Close();
}

void ZVSocket::Close() {
  if (!IsMainThread()) {
    // With a reference, so the socket is still there when the request runs. A
    // count of 0 means the open-connection reference is gone: closed already.
    if (!m_closePosted.exchange(true) && AddRefIfAlive()) {
      auto self = CRefCountPtrT<ZVSocket>::Adopt(this);
      PostToMain([self] { self->Close(); });
    }
    return;
  }
  const ESocketState was = m_reader.MarkClosed();
  if (was == ESocketState::Closed) return;
  m_wireReady.store(false, std::memory_order_release);
  LeaveHandshake();

  CRefCountPtrT<IWirePeer> peer;
  {
    std::lock_guard<std::mutex> guard(m_peerLock);
    peer = std::move(m_peer);
  }
  // Whether the handshake ever completed, not the state it stopped in: after
  // any whole message the state is Idle again, which lies below Length.
  if (peer) peer->DetachSocket(this, m_handshakeDone.load(std::memory_order_acquire));

  // Whatever is still waiting is of no use any more: read it (so the remote
  // sees an orderly close rather than a reset) and count it as junk, with
  // what the reader holds (the part of a field already received, and the
  // rest of a read it stopped parsing when the connection ended).
  int64_t junk = m_reader.HeldBytes();
  uint8_t buf[4096];
  for (int i = 0; i < kMaxDrainReads; ++i) {
    const long n = Receive(std::span<uint8_t>(buf, sizeof buf));
    if (n <= 0) break;
    m_received += n;
    junk += n;
  }
  m_reader.Reset();
  if (!m_inReceive) std::vector<uint8_t>().swap(m_rx);
  if (junk != 0) {
    if (peer)
      peer->AddJunk(junk);
    else
      AddJunk(junk);
  }
  // The last traffic goes where the junk went.
  const int64_t sent = m_sent.exchange(0);
  const int64_t received = std::exchange(m_received, 0);
  if (sent != 0 || received != 0) {
    if (peer)
      peer->AddTraffic(sent, received);
    else if (m_torrent)
      m_torrent->AddTraffic(sent, received);
    else if (m_directory)
      m_directory->AddTraffic(sent, received);
  }
  peer.reset();
  CAsyncSocket::Close();
  if (m_addressCounted) {
    SRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.liveLock);
    auto it = r.perAddress.find(m_address);
    if (it != r.perAddress.end() && --it->second <= 0) r.perAddress.erase(it);
    m_addressCounted = false;
  }
  if (m_registered) Release();  // the open connection's own reference
}

void ZVSocket::AddJunk(int64_t bytes) {
  if (bytes == 0) return;
  if (auto peer = Peer())
    peer->AddJunk(bytes);
  else if (m_torrent)
    m_torrent->AddJunk(bytes);
  else if (m_directory)
    m_directory->AddJunk(bytes);
}

void ZVSocket::FlushStatistics() {
  const int64_t sent = m_sent.exchange(0);
  const int64_t received = std::exchange(m_received, 0);
  if (sent == 0 && received == 0) return;
  if (auto peer = Peer())
    peer->AddTraffic(sent, received);
  else if (m_torrent)
    m_torrent->AddTraffic(sent, received);
  else if (m_directory)
    m_directory->AddTraffic(sent, received);
}

void ZVSocket::OnConnect(int err) {
  ZV_ASSERT_MAIN_THREAD();
  CRefCountPtrT<ZVSocket> hold(this);
  if (err != 0) {
    ZVLog(kLogConnectFailed, "ZVSocket::OnConnect#%i - %s:%i, %s", static_cast<int>(m_number), m_address.c_str(),
          m_port, FormatSystemError(static_cast<unsigned>(err)).c_str());
    if (auto peer = Peer()) peer->ConnectFailed();
    Close();
    return;
  }
  ZVLog(kLogConnected, "ZVSocket::OnConnect#%i - %s:%i", static_cast<int>(m_number), m_address.c_str(), m_port);
  if (!m_incoming) (void)SendShake();
}

void ZVSocket::OnClose(int err) {
  ZV_ASSERT_MAIN_THREAD();
  CRefCountPtrT<ZVSocket> hold(this);
  if (err != 0) {
    ZVLog(kLogSocket, "ZVSocket::OnClose - %s:%i, %s", m_address.c_str(), m_port,
          FormatSystemError(static_cast<unsigned>(err)).c_str());
  } else {
    ZVLog(kLogSocket, "ZVSocket::OnClose - Terminating socket for %s:%i", m_address.c_str(), m_port);
  }
  Close();
}

void ZVSocket::OnReceive(int err) {
  ZV_ASSERT_MAIN_THREAD();
  if (GetState() == ESocketState::Closed) return;
  CRefCountPtrT<ZVSocket> hold(this);
  if (err != 0)
    ZVLog(kLogSocket, "ZVSocket::OnReceive %s:%i, %s", m_address.c_str(), m_port,
          FormatSystemError(static_cast<unsigned>(err)).c_str());
  if (m_rx.size() != kReceiveBuffer) m_rx.resize(kReceiveBuffer);
  m_inReceive = true;
  long last = 0;
  size_t total = 0;
  while (total < kMaxReceivePerNotification && GetState() != ESocketState::Closed) {
    last = Receive(std::span<uint8_t>(m_rx.data(), m_rx.size()));
    if (last <= 0) break;
    const auto n = static_cast<size_t>(last);
    m_received += last;
    total += n;
    // The reader parses all of it (or the connection has ended): nothing is
    // left in the buffer for a later notification to find.
    (void)m_reader.Feed(std::span<const uint8_t>(m_rx.data(), n));
    // A short read emptied the socket; another would only say so.
    if (n < m_rx.size()) break;
  }
  m_inReceive = false;
  m_reader.ReportEvents();
  FlushStatistics();
  if (last < 0 && last != -ZV_EWOULDBLOCK && GetState() != ESocketState::Closed) Close();
  if (GetState() == ESocketState::Closed) std::vector<uint8_t>().swap(m_rx);
}

bool ZVSocket::OnHandshakeInfoHash(const SInfoHash& hash) {
  ZV_ASSERT_MAIN_THREAD();
  if (m_incoming) {
    CRefCountPtrT<IWireTorrent> torrent;
    if (m_directory) torrent = m_directory->FindTorrent(hash);
    if (!torrent || torrent->IsClosed()) {
      ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested unknown torrent %s.", m_address.c_str(), m_port,
            HexBytes(hash).c_str());
      Close();
      return false;
    }
    m_torrent = torrent;
  } else if (!m_torrent || m_torrent->IsClosed()) {
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested unknown torrent %s.", m_address.c_str(), m_port,
          HexBytes(hash).c_str());
    Close();
    return false;
  } else if (hash != m_torrent->InfoHash()) {
    // We dialled this peer for one torrent; its answer names another. The
    // connection was set up (and its peer sized) for ours, so it ends here.
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i answered with another torrent %s for %s.", m_address.c_str(),
          m_port, HexBytes(hash).c_str(), m_torrent->TorrentName().c_str());
    Close();
    return false;
  }
  // The remote of an accepted connection speaks first; ours follows as soon
  // as we know it asks for a torrent we have.
  if (m_incoming) (void)SendShake();
  return true;
}

bool ZVSocket::OnHandshakePeerId(const SPeerId& id) {
  ZV_ASSERT_MAIN_THREAD();
  m_remotePeerId = id;
  return CompleteHandshake();
}

bool ZVSocket::CompleteHandshake() {
  const std::string id_hex = HexBytes(m_remotePeerId);
  CRefCountPtrT<IWireTorrent> torrent = m_torrent;
  if (m_remotePeerId == torrent->PeerId()) {
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i received own peer ID %s.", m_address.c_str(), m_port,
          id_hex.c_str());
    Close();
    return false;
  }
  if (torrent->IsClosed()) {
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested a cancelled torrent %s.", m_address.c_str(), m_port,
          HexBytes(torrent->InfoHash()).c_str());
    Close();
    return false;
  }
  CRefCountPtrT<IWirePeer> peer = Peer();
  bool new_address = false;
  if (!peer) {
    IWireTorrent::SHandshakePeer found = torrent->AddPeerFromHandshake(m_address, m_remotePeerId);
    peer = std::move(found.peer);
    new_address = found.newAddress;
  }

  // The handshake is complete from here on. The bit field must be the first
  // message after it, so it is queued before any peer can reach this socket
  // (a peer queues its HAVEs and requests as soon as it is attached).
  LeaveHandshake();
  if (torrent->AnyVerified()) {
    const std::vector<uint8_t> field = torrent->VerifiedField();
    ZVLog(kLogSocket, "ZVSocket::SendField %s:%i, %s", m_address.c_str(), m_port, torrent->TorrentName().c_str());
    (void)QueueMessage(BuildBitfield(field));
  }
  m_handshakeDone.store(true, std::memory_order_release);
  m_wireReady.store(true, std::memory_order_release);

  if (peer) {
    if (!peer->AttachSocket(this)) {
      ZVLog(kLogSocket, "ZVSocket::OnReceive - PeerID %s (%s:%i) is already connected from %s:%i.", id_hex.c_str(),
            m_address.c_str(), m_port, peer->PeerAddress().c_str(), peer->PeerPort());
      {
        std::lock_guard<std::mutex> guard(m_peerLock);
        m_peer.reset();
      }
      peer.reset();
      Close();
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(m_peerLock);
      m_peer = peer;
    }
    ZVLog(kLogSocket, "ZVSocket::OnReceive - PeerID %s (%s:%i) connected for %s.", id_hex.c_str(),
          m_address.c_str(), m_port, torrent->TorrentName().c_str());
  } else {
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s PeerID %s (%s:%i) connected for %s.", new_address ? "New" : "",
          id_hex.c_str(), m_address.c_str(), m_port, torrent->TorrentName().c_str());
    peer = torrent->CreatePeerForSocket(this, m_remotePeerId);
    if (!peer) {
      Close();
      return false;
    }
    std::lock_guard<std::mutex> guard(m_peerLock);
    m_peer = peer;
  }
  return GetState() != ESocketState::Closed;  // the peer may have closed it meanwhile
}

bool ZVSocket::SendShake() {
  CRefCountPtrT<IWireTorrent> torrent = m_torrent;
  if (!torrent) return false;
  ZVLog(kLogSocket, "ZVSocket::SendShake %s:%i", m_address.c_str(), m_port);
  std::vector<uint8_t> shake(kHandshakeLength, 0);
  shake[0] = 19;
  std::memcpy(shake.data() + 1, kProtocolName, 19);
  // Bytes 20..27 stay zero: we speak no extension, and advertising one invites
  // messages we do not parse.
  const SInfoHash hash = torrent->InfoHash();
  const SPeerId id = torrent->PeerId();
  std::memcpy(shake.data() + 28, hash.data(), 20);
  std::memcpy(shake.data() + 48, id.data(), 20);
  return QueueMessage(shake);
}

bool ZVSocket::QueueMessage(const std::vector<uint8_t>& message) {
  if (Send(std::span<const uint8_t>(message.data(), message.size())) != 0) return false;
  m_sent.fetch_add(static_cast<int64_t>(message.size()), std::memory_order_relaxed);
  return true;
}

std::string ZVSocket::GetStatusText() const { return m_reader.StatusText(); }

// ---------------------------------------------------------------------------
// Send operations of ZVSocket. Any thread: the torrent and the address are
// fixed once the handshake is complete, which every one of them checks first.

std::string ZVSocket::NameForLog() const { return m_torrent ? m_torrent->TorrentName() : std::string(); }

uint32_t ZVSocket::FieldBytes() const { return m_torrent ? (m_torrent->PieceCount() + 7) / 8 : 0; }

bool ZVSocket::SendChoked(bool choked) {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocket, "ZVSocket::SendChoked %s:%i, %sChoked", m_address.c_str(), m_port, choked ? "" : "Un-");
  return QueueMessage(BuildSimpleMessage(choked ? EMessageId::Choke : EMessageId::Unchoke));
}

bool ZVSocket::SendInterest(bool interested) {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocket, "ZVSocket::SendInterest %s:%i, %sInterested", m_address.c_str(), m_port,
        interested ? "" : "Not-");
  return QueueMessage(BuildSimpleMessage(interested ? EMessageId::Interested : EMessageId::NotInterested));
}

bool ZVSocket::SendField(std::span<const uint8_t> field) {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocket, "ZVSocket::SendField %s:%i, %s", m_address.c_str(), m_port, NameForLog().c_str());
  return QueueMessage(BuildBitfield(field));
}

bool ZVSocket::SendHave(std::span<const uint32_t> indexes) {
  if (!IsWireReady() || indexes.empty()) return false;
  if (ZVLogActive()) {
    std::string list;
    for (size_t i = indexes.size(); i-- > 0;) {
      if (!list.empty()) list += ", ";
      list += std::to_string(indexes[i]);
    }
    ZVLog(kLogSocket, "ZVSocket::SendHave %s:%i, %i pieces (%s)", m_address.c_str(), m_port,
          static_cast<int>(indexes.size()), list.c_str());
  }
  return QueueMessage(BuildHaves(indexes));
}

bool ZVSocket::CheckRequest(const IWireChunk& chunk) {
  const SBlock block = chunk.Block();
  const uint32_t length = block.length;
  if (length == 0 || length > kMaxRequestLength) {
    ZVLog(kLogSocket, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i refused: a request is at most %i bytes.",
          m_address.c_str(), m_port, NameForLog().c_str(), static_cast<int>(block.piece.value),
          static_cast<int>(block.begin), static_cast<int>(length), static_cast<int>(kMaxRequestLength));
    return false;
  }
  // One line per request: the torrent's name is copied only when a sink reads it.
  if (ZVLogActive()) {
    ZVLog(kLogSocketDetail, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
          NameForLog().c_str(), static_cast<int>(block.piece.value), static_cast<int>(block.begin),
          static_cast<int>(length), static_cast<const void*>(&chunk));
  }
  return true;
}

bool ZVSocket::SendRequest(const CRefCountPtrT<IWireChunk>& chunk) {
  if (!chunk || !IsWireReady() || !CheckRequest(*chunk)) return false;
  return QueueMessage(BuildRequest(EMessageId::Request, chunk->Block()));
}

bool ZVSocket::SendRequests(std::span<const CRefCountPtrT<IWireChunk>> chunks) {
  if (!IsWireReady()) return false;
  std::vector<uint8_t> batch;
  batch.reserve(17 * chunks.size());
  for (const auto& chunk : chunks) {
    if (!chunk || !CheckRequest(*chunk)) continue;
    AppendRequest(batch, EMessageId::Request, chunk->Block());
  }
  return !batch.empty() && QueueMessage(batch);
}

bool ZVSocket::SendCancel(const CRefCountPtrT<IWireChunk>& chunk) {
  if (!chunk || !IsWireReady()) return false;
  if (m_reader.ChunkInTransfer() == chunk.get()) {
    ZVLog(kLogSocket, "ZVSocket::SendCancel - Chunk timed out during transfer, not bothering to Cancel.");
    return false;
  }
  const SBlock block = chunk->Block();
  ZVLog(kLogSocket, "ZVSocket::SendCancel %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
        NameForLog().c_str(), static_cast<int>(block.piece.value), static_cast<int>(block.begin),
        static_cast<int>(block.length), static_cast<const void*>(chunk.get()));
  return QueueMessage(BuildRequest(EMessageId::Cancel, block));
}

bool ZVSocket::SendKeepAlive() {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocketDetail, "ZVSocket::SendKeepAlive %s:%i, %s", m_address.c_str(), m_port, NameForLog().c_str());
  return QueueMessage(BuildKeepAlive());
}
