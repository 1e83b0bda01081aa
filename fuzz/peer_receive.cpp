// Fuzz target: arbitrary bytes from a remote peer into the wire reader, cut
// into reads of varying size, with no socket in between. The first byte picks
// the set-up: whether a valid handshake comes first (so that the bytes reach
// the message states), the torrent's piece count, and whether the peer has
// outstanding requests for the blocks that arrive. Any crash, sanitizer
// report or broken invariant traps: a read not consumed whole by an open
// connection, a handler called after the connection ended, a bad index or
// field length reaching the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer/wire.h"
#include "peer/wire_reader.h"

namespace {

#define ZV_FUZZ_REFCOUNT                                       \
  int32_t AddRef() override { return CRefCountT<>::AddRef(); } \
  int32_t Release() override { return CRefCountT<>::Release(); }

class CFuzzChunk : public CRefCountT<>, public IWireChunk {
 public:
  ZV_FUZZ_REFCOUNT
  CFuzzChunk(const SBlock& block, const IWirePeer* owner) : m_block(block), m_data(block.length), m_owner(owner) {}
  SBlock Block() const override { return m_block; }
  std::span<uint8_t> Data() override { return m_data; }
  bool IsAssignedTo(const IWirePeer* peer) const override { return assigned && peer == m_owner; }
  void Touch(uint32_t) override {}
  bool assigned = true;

 private:
  SBlock m_block;
  std::vector<uint8_t> m_data;
  const IWirePeer* m_owner;
};

class CFuzzPeer : public CRefCountT<>, public IWirePeer {
 public:
  ZV_FUZZ_REFCOUNT
  CFuzzPeer(uint32_t pieces, bool requests, const bool* closed)
      : m_pieces(pieces), m_requests(requests), m_closed(closed) {}
  bool AttachSocket(ZVSocket*) override { return true; }
  void DetachSocket(ZVSocket*, bool) override {}
  void ConnectFailed() override {}
  std::string PeerAddress() const override { return "127.0.0.1"; }
  int PeerPort() const override { return 1; }
  void OnChoke(bool) override { Live(); }
  void OnInterest(bool) override { Live(); }
  void OnKeepAlive() override { Live(); }
  void OnBlockCompleted() override { Live(); }
  void CountMessage(uint8_t) override { Live(); }
  void OnHave(SPieceIndex piece) override {
    Live();
    if (piece.value >= m_pieces) std::abort();  // must have been checked
  }
  void OnBitfield(std::span<const uint8_t> bits) override {
    Live();
    if (bits.size() != (m_pieces + 7) / 8) std::abort();
  }
  void OnRequest(const SBlock& block) override {
    Live();
    if (block.piece.value >= m_pieces) std::abort();
  }
  void OnCancel(const SBlock& block) override {
    Live();
    if (block.piece.value >= m_pieces) std::abort();
  }
  CRefCountPtrT<IWireChunk> FindRequest(const SBlock& block) override {
    Live();
    if (block.piece.value >= m_pieces) std::abort();
    if (!m_requests || block.length > 16384) return {};
    auto c = MakeRef<CFuzzChunk>(block, this);
    // Every third block finds its chunk taken away before its data is read.
    c->assigned = (++m_found % 3) != 0;
    return CRefCountPtrT<IWireChunk>(c.get());
  }
  bool OnBlock(const CRefCountPtrT<IWireChunk>& chunk) override {
    Live();
    if (!chunk) std::abort();
    return true;
  }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  // No message may reach the peer once its connection has ended.
  void Live() const {
    if (*m_closed) std::abort();
  }
  uint32_t m_pieces;
  bool m_requests;
  const bool* m_closed;
  int m_found = 0;
};

class CFuzzTorrent : public CRefCountT<>, public IWireTorrent {
 public:
  ZV_FUZZ_REFCOUNT
  explicit CFuzzTorrent(uint32_t pieces) : m_pieces(pieces) {
    for (int i = 0; i < 20; ++i) {
      m_hash[i] = static_cast<uint8_t>(i + 1);
      m_id[i] = static_cast<uint8_t>('a' + i);
    }
  }
  SInfoHash InfoHash() const override { return m_hash; }
  SPeerId PeerId() const override { return m_id; }
  std::string TorrentName() const override { return "fuzz"; }
  uint32_t PieceCount() const override { return m_pieces; }
  uint32_t PieceSize(uint32_t index) const override { return index + 1 == m_pieces ? 1000 : 32768; }
  bool IsClosed() const override { return false; }
  std::vector<uint8_t> VerifiedField() const override {
    std::vector<uint8_t> f((m_pieces + 7) / 8, 0);
    f[0] = 0x80;
    return f;
  }
  bool HasVerified(uint32_t index) const override { return index == 0; }
  bool AnyVerified() const override { return true; }
  SHandshakePeer AddPeerFromHandshake(const std::string&, const SPeerId&) override { return {}; }
  CRefCountPtrT<IWirePeer> CreatePeerForSocket(ZVSocket*, const SPeerId&) override { return {}; }
  void AddTraffic(int64_t, int64_t) override {}
  void AddJunk(int64_t) override {}

 private:
  uint32_t m_pieces;
  SInfoHash m_hash{};
  SPeerId m_id{};
};

// The connection around the reader, as the socket is: the torrent is known
// from the info hash on, the peer from the peer ID on.
class CFuzzHost : public IWireReaderHost {
 public:
  CFuzzHost(uint32_t pieces, bool requests)
      : m_torrent(MakeRef<CFuzzTorrent>(pieces)), m_peer(MakeRef<CFuzzPeer>(pieces, requests, &closed)) {}
  bool OnHandshakeInfoHash(const SInfoHash& hash) override {
    if (closed || m_handshake > 0) std::abort();
    ++m_handshake;
    if (hash != m_torrent->InfoHash()) return false;
    m_hasTorrent = true;
    return true;
  }
  bool OnHandshakePeerId(const SPeerId&) override {
    if (closed || m_handshake != 1 || !m_hasTorrent) std::abort();
    ++m_handshake;
    return true;
  }
  IWireTorrent* ReaderTorrent() const override { return m_hasTorrent ? m_torrent.get() : nullptr; }
  CRefCountPtrT<IWirePeer> ReaderPeer() const override {
    // Like the socket's: the peer is gone once the connection has ended.
    return m_handshake == 2 && !closed ? CRefCountPtrT<IWirePeer>(m_peer.get()) : CRefCountPtrT<IWirePeer>();
  }
  void Fail() override {
    if (closed) std::abort();  // a connection ends once
    closed = true;
    held = reader->HeldBytes();
    if (held < 0) std::abort();
    (void)reader->MarkClosed();
  }
  void AddReaderJunk(int64_t bytes) override {
    if (bytes < 0) std::abort();
  }
  const std::string& LogAddress() const override { return m_address; }
  int LogPort() const override { return 1; }
  std::string LogName() const override { return "fuzz"; }

  CWireReader* reader = nullptr;
  bool closed = false;
  int64_t held = 0;

 private:
  CRefCountPtrT<CFuzzTorrent> m_torrent;
  CRefCountPtrT<CFuzzPeer> m_peer;
  int m_handshake = 0;
  bool m_hasTorrent = false;
  std::string m_address = "127.0.0.1";
};

}  // namespace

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

  CFuzzHost host(pieces, requests);
  CWireReader reader(host);
  host.reader = &reader;
  std::string bytes;
  if (handshake) {
    bytes.push_back(19);
    bytes += CWireReader::kProtocolName;
    bytes.append(8, '\0');
    const SInfoHash h = CFuzzTorrent(pieces).InfoHash();
    bytes.append(reinterpret_cast<const char*>(h.data()), 20);
    bytes.append(20, 'R');
  }
  bytes.append(reinterpret_cast<const char*>(data), size);

  // Reads of 1..chunking+1 bytes, varying with the data; events are reported
  // after each, as a receive notification does.
  size_t off = 0;
  size_t step = static_cast<size_t>(chunking) + 1;
  while (off < bytes.size() && !host.closed) {
    const size_t n = std::min(step, bytes.size() - off);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + off;
    const size_t used = reader.Feed({p, n});
    if (used > n) std::abort();
    if (used < n && !host.closed) std::abort();  // an open connection parses every byte
    if (host.closed && host.held < static_cast<int64_t>(n - used)) std::abort();
    off += n;
    reader.ReportEvents();
    step = 1 + (step * 7 + static_cast<uint8_t>(bytes[off - 1])) % (static_cast<size_t>(chunking) + 1);
  }
  if (!host.closed && reader.HeldBytes() < 0) std::abort();
  reader.Reset();
  if (reader.ChunkInTransfer() != nullptr || reader.HeldBytes() != 0) std::abort();
  return 0;
}
