// Fuzz target: arbitrary bytes from a remote peer into the receive state
// machine of a connected ZVSocket, over a socketpair, delivered in chunks of
// varying size. The first byte picks the set-up: whether a valid handshake
// comes first (so that the bytes reach the message states), the torrent's
// piece count, and whether the peer has outstanding requests for the blocks
// that arrive. Any crash, sanitizer report or broken invariant traps.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer/socket.h"
#include "peer/wire.h"
#include "platform/dispatcher.h"

namespace {

#define ZV_FUZZ_REFCOUNT                                        \
  int32_t AddRef() override { return CRefCountT<>::AddRef(); } \
  int32_t Release() override { return CRefCountT<>::Release(); }

class CFuzzChunk : public CRefCountT<>, public IWireChunk {
 public:
  ZV_FUZZ_REFCOUNT
  CFuzzChunk(uint32_t i, uint32_t b, uint32_t l, const IWirePeer* owner)
      : m_i(i), m_b(b), m_data(l), m_owner(owner) {}
  uint32_t PieceIndex() const override { return m_i; }
  uint32_t Begin() const override { return m_b; }
  uint32_t Length() const override { return static_cast<uint32_t>(m_data.size()); }
  std::span<uint8_t> Data() override { return m_data; }
  bool IsAssignedTo(const IWirePeer* peer) const override { return assigned && peer == m_owner; }
  void Touch(uint32_t) override {}
  bool assigned = true;

 private:
  uint32_t m_i, m_b;
  std::vector<uint8_t> m_data;
  const IWirePeer* m_owner;
};

class CFuzzPeer : public CRefCountT<>, public IWirePeer {
 public:
  ZV_FUZZ_REFCOUNT
  explicit CFuzzPeer(uint32_t pieces, bool requests) : m_pieces(pieces), m_requests(requests) {}
  bool AttachSocket(ZVSocket*) override { return true; }
  void DetachSocket(ZVSocket*, bool) override {}
  void ConnectFailed() override {}
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int PeerPort() const override { return 1; }
  void OnChoke(bool) override {}
  void OnInterest(bool) override {}
  void OnKeepAlive() override {}
  void OnBlockCompleted() override {}
  void CountMessage(uint8_t) override {}
  void OnHave(uint32_t index) override {
    if (index >= m_pieces) std::abort();  // must have been checked
  }
  void OnBitfield(std::span<const uint8_t> bits) override {
    if (bits.size() != (m_pieces + 7) / 8) std::abort();
  }
  void OnRequest(uint32_t index, uint32_t, uint32_t) override {
    if (index >= m_pieces) std::abort();
  }
  void OnCancel(uint32_t index, uint32_t, uint32_t) override {
    if (index >= m_pieces) std::abort();
  }
  CRefCountPtrT<IWireChunk> FindRequest(uint32_t i, uint32_t b, uint32_t l) override {
    if (i >= m_pieces) std::abort();
    if (!m_requests || l > 16384) return {};
    auto c = MakeRef<CFuzzChunk>(i, b, l, this);
    // Every third block finds its chunk taken away before its data is read.
    c->assigned = (++m_found % 3) != 0;
    return CRefCountPtrT<IWireChunk>(c.get());
  }
  bool OnBlock(const CRefCountPtrT<IWireChunk>&) override { return true; }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  uint32_t m_pieces;
  bool m_requests;
  int m_found = 0;
};

class CFuzzTorrent : public CRefCountT<>, public IWireTorrent {
 public:
  ZV_FUZZ_REFCOUNT
  CFuzzTorrent(uint32_t pieces, bool requests) : m_pieces(pieces), m_requests(requests) {
    for (int i = 0; i < 20; ++i) {
      m_hash[i] = static_cast<uint8_t>(i + 1);
      m_id[i] = static_cast<uint8_t>('a' + i);
    }
  }
  SInfoHash InfoHash() const override { return m_hash; }
  SPeerId PeerId() const override { return m_id; }
  std::string TorrentName() const override { return "fuzz"; }
  uint32_t PieceCount() const override { return m_pieces; }
  uint32_t PieceSize(uint32_t index) const override {
    return index + 1 == m_pieces ? 1000 : 32768;
  }
  bool IsClosed() const override { return false; }
  std::vector<uint8_t> VerifiedField() const override {
    std::vector<uint8_t> f((m_pieces + 7) / 8, 0);
    f[0] = 0x80;
    return f;
  }
  bool HasVerified(uint32_t index) const override { return index == 0; }
  bool AnyVerified() const override { return true; }
  SHandshakePeer AddPeerFromHandshake(const std::string&, const SPeerId&) override { return {}; }
  CRefCountPtrT<IWirePeer> CreatePeerForSocket(ZVSocket* s, const SPeerId&) override {
    auto p = MakeRef<CFuzzPeer>(m_pieces, m_requests);
    (void)p->AttachSocket(s);
    return CRefCountPtrT<IWirePeer>(p.get());
  }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  uint32_t m_pieces;
  bool m_requests;
  SInfoHash m_hash{};
  SPeerId m_id{};
};

class CFuzzDirectory : public CRefCountT<>, public ITorrentDirectory {
 public:
  ZV_FUZZ_REFCOUNT
  explicit CFuzzDirectory(CRefCountPtrT<CFuzzTorrent> t) : m_t(std::move(t)) {}
  CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& h) override {
    if (h == m_t->InfoHash()) return CRefCountPtrT<IWireTorrent>(m_t.get());
    return {};
  }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  CRefCountPtrT<CFuzzTorrent> m_t;
};

void Drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Socket notifiers need the application object of the main thread.
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const uint8_t chunking = data[1];
  data += 2;
  size -= 2;
  const bool handshake = (mode & 1) != 0;
  const bool requests = (mode & 2) != 0;
  // 1..64 pieces, so bit fields with and without spare bits come up.
  const uint32_t pieces = 1 + ((mode >> 2) & 63);

  auto torrent = MakeRef<CFuzzTorrent>(pieces, requests);
  auto dir = MakeRef<CFuzzDirectory>(torrent);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto sock = ZVSocket::CreateConnected(fds[0], CRefCountPtrT<ITorrentDirectory>(dir.get()), {}, {});
  if (!sock) {
    ::close(fds[1]);
    return 0;
  }
  std::string bytes;
  if (handshake) {
    bytes.push_back(19);
    bytes += "BitTorrent protocol";
    bytes.append(8, '\0');
    const SInfoHash h = torrent->InfoHash();
    bytes.append(reinterpret_cast<const char*>(h.data()), 20);
    bytes.append(20, 'R');
  }
  bytes.append(reinterpret_cast<const char*>(data), size);

  // Deliver in pieces of 1..chunking+1 bytes, varying with the data.
  size_t off = 0;
  size_t step = static_cast<size_t>(chunking) + 1;
  while (off < bytes.size() && sock->GetState() != ESocketState::Closed) {
    const size_t n = std::min(step, bytes.size() - off);
    if (::send(fds[1], bytes.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    off += n;
    sock->ReceiveNow();
    Drain(fds[1]);
    step = 1 + (step * 7 + static_cast<uint8_t>(bytes[off - 1])) % (static_cast<size_t>(chunking) + 1);
  }
  ::close(fds[1]);
  sock->ReceiveNow();
  sock->Close();
  sock.reset();
  ProcessPosted();
  ZVSocket::Sweep();
  if (ZVSocket::LiveCount() != 0) std::abort();
  return 0;
}
