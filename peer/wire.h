#pragma once
// What a peer connection (ZVSocket) needs from the layers above it, as small
// interfaces: the torrent it serves (IWireTorrent), the peer it talks for
// (IWirePeer), a chunk whose block it receives (IWireChunk) and the directory
// of open torrents that an accepted connection looks its torrent up in
// (ITorrentDirectory). The torrent, the peer, the chunk and the core implement
// them; tests use fakes.
//
// All four are reference counted by their implementations: AddRef/Release
// forward to the implementation's CRefCountT (one override serves every
// interface that declares them, ITrackerHost included).
//
// Threads: the connection calls every handler on the main thread, where its
// notifications arrive, and never while holding a lock of its own. The getters
// of IWireTorrent are also read from other threads (send operations, log
// lines) and must be safe from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/block.h"
#include "tracker/tracker_host.h"  // SInfoHash, SPeerId

class ZVSocket;
class IWirePeer;

// A chunk of a piece requested from one peer (one REQUEST on the wire).
class IWireChunk {
 public:
  virtual ~IWireChunk() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // The block the request asks for.
  virtual SBlock Block() const = 0;
  // The chunk's data area, Block().length bytes: the block is received straight into
  // it. Must stay allocated while a reference on the chunk is held.
  virtual std::span<uint8_t> Data() = 0;
  // True while the chunk is still requested from (assigned to) that peer.
  virtual bool IsAssignedTo(const IWirePeer* peer) const = 0;
  // Data for the chunk arrived at tick `now` (its transfer is alive).
  virtual void Touch(uint32_t now) = 0;
};

// The peer a connection talks for (a ZVPeer).
class IWirePeer {
 public:
  virtual ~IWirePeer() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // Makes `socket` this peer's connection. False when the peer is already
  // connected through another socket (nothing changes then); attaching the
  // socket that is attached already changes nothing and returns true. The
  // socket's handshake counts as complete from the moment it calls this at
  // the end of its handshake (IsWireReady()), so the peer may send at once.
  // The peer may keep a counted reference on the socket until DetachSocket.
  virtual bool AttachSocket(ZVSocket* socket) = 0;
  // The connection ends (it closes). handshake_done is false when it never
  // completed its handshake: the peer must not be dialled at that port again.
  virtual void DetachSocket(ZVSocket* socket, bool handshake_done) = 0;
  // An outgoing connect failed: the peer's remote port becomes 0.
  virtual void ConnectFailed() = 0;
  // The peer's own address and port, for log lines.
  virtual std::string PeerAddress() const = 0;
  virtual int PeerPort() const = 0;

  // Events of one receive notification, reported after it in this order.
  virtual void OnChoke(bool choked) = 0;
  virtual void OnInterest(bool interested) = 0;
  virtual void OnKeepAlive() = 0;
  virtual void OnBlockCompleted() = 0;

  // Message handlers, called as each message has been read.
  virtual void CountMessage(uint8_t id) = 0;  // every id, unknown ones too
  virtual void OnHave(SPieceIndex piece) = 0;
  // Exactly the torrent's bit-field byte length, spare bits clear.
  virtual void OnBitfield(std::span<const uint8_t> bits) = 0;
  virtual void OnRequest(const SBlock& block) = 0;
  virtual void OnCancel(const SBlock& block) = 0;
  // The outstanding request an arriving block answers, or null.
  virtual CRefCountPtrT<IWireChunk> FindRequest(const SBlock& block) = 0;
  // The block of `chunk` has arrived in its data area. True when that
  // completed a request (the connection then reports OnBlockCompleted).
  virtual bool OnBlock(const CRefCountPtrT<IWireChunk>& chunk) = 0;

  // Statistics of the peer, which passes them on to its torrent.
  virtual void AddTraffic(int64_t sent, int64_t received) = 0;
  virtual void AddJunk(int64_t bytes) = 0;
};

// The torrent a connection serves.
class IWireTorrent {
 public:
  virtual ~IWireTorrent() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  virtual SInfoHash InfoHash() const = 0;
  // Our own peer ID towards this torrent's peers.
  virtual SPeerId PeerId() const = 0;
  virtual std::string TorrentName() const = 0;
  virtual uint32_t PieceCount() const = 0;
  // Bytes of piece `index` (the last one may be short).
  virtual uint32_t PieceSize(uint32_t index) const = 0;
  // The torrent is closing or closed (state bit 0x80).
  virtual bool IsClosed() const = 0;
  // The verified bit field in wire order, (PieceCount() + 7) / 8 bytes, spare
  // bits clear.
  virtual std::vector<uint8_t> VerifiedField() const = 0;
  virtual bool HasVerified(uint32_t index) const = 0;
  virtual bool AnyVerified() const = 0;

  struct SHandshakePeer {
    CRefCountPtrT<IWirePeer> peer;  // a known peer for that address and ID, or null
    bool newAddress = false;        // the address was not known before
  };
  // The add-peer operation for a completed handshake (port 0: the remote's
  // listening port is unknown).
  virtual SHandshakePeer AddPeerFromHandshake(const std::string& address, const SPeerId& id) = 0;
  // A new peer for an accepted connection, attached to it; null when the
  // torrent refuses (closing, or at its connection limit).
  virtual CRefCountPtrT<IWirePeer> CreatePeerForSocket(ZVSocket* socket, const SPeerId& id) = 0;

  // Statistics of a connection without a peer.
  virtual void AddTraffic(int64_t sent, int64_t received) = 0;
  virtual void AddJunk(int64_t bytes) = 0;
};

// The open torrents, by info hash (the core).
class ITorrentDirectory {
 public:
  virtual ~ITorrentDirectory() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  virtual CRefCountPtrT<IWireTorrent> FindTorrent(const SInfoHash& info_hash) = 0;
  // Statistics of a connection that never found its torrent.
  virtual void AddTraffic(int64_t sent, int64_t received) = 0;
  virtual void AddJunk(int64_t bytes) = 0;
};

// Peer bytes for a log line: printable ASCII as it is, everything else (and
// the backslash) as \xHH, so a peer can neither end the line nor send terminal
// escapes.
std::string EscapePeerBytes(std::span<const uint8_t> bytes);
// Upper-case hexadecimal, two digits a byte.
std::string HexBytes(std::span<const uint8_t> bytes);
