#pragma once
// ZVSocket: one TCP connection to another BitTorrent peer. It performs the
// 68-byte handshake in both directions and finds the torrent and the peer.
// Each receive notification reads what is waiting into the connection's own
// buffer, a few large reads at most, and hands the bytes to its wire reader
// (peer/wire_reader.h), which parses every message in them and calls the peer
// (IWirePeer).
//
// Lifetime: a socket lives on its own "open connection" reference from its
// creation until Close(), plus whatever references others hold. When the last
// reference goes, on any thread, the socket is not destroyed there: it waits
// in the pending-deletion set and the next Sweep() destroys it on the main
// thread. Its count never rises again from 0 (look-ups through the registry
// take a reference only from a live count), so it cannot be freed twice.
//
// Threads:
// - Creation, notifications, the receive state machine, Close() and Sweep()
//   run on the main thread. Close() called elsewhere is posted there (with a
//   reference), and Disconnect() lets the peer drop the connection from any
//   thread: the socket forgets the peer at once and closes on the main thread.
// - The Send* operations may be called from any thread; each queues one whole
//   message (see CAsyncSocket). Until the handshake is complete only the
//   handshake and the bit field may leave, so no HAVE can overtake the
//   BITFIELD.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "peer/wire.h"
#include "peer/wire_reader.h"
#include "platform/socket.h"

// Limits on connections, process-wide. Sockets still in their handshake tie
// up a descriptor and a time-out slot each for up to a minute; without a cap a
// remote could open them without end. Any thread.
struct SSocketCaps {
  int handshaking = 50;  // connections in states 1..6 at once
  int perAddress = 4;    // connections to or from one remote address
};

class ZVSocket : public CRefCountT<>, public CAsyncSocket, private IWireReaderHost {
 public:
  static constexpr uint32_t kHandshakeTimeoutMs = 60000;
  static constexpr size_t kHandshakeLength = 68;
  static constexpr const char* kProtocolName = CWireReader::kProtocolName;
  // The receive buffer of a connection: big enough that a fast peer's
  // blocks arrive in a few reads per notification instead of several reads
  // per message.
  static constexpr size_t kReceiveBuffer = 256 * 1024;
  // A notification reads at most this much, so one busy peer cannot hold the
  // main thread; the level-triggered notifier brings it back for the rest.
  static constexpr size_t kMaxReceivePerNotification = 1024 * 1024;

  // An accepted connection: takes the listener's pending connection. Null
  // (the connection refused or closed at once) when the accept fails (*error
  // gets its error number, 0 otherwise) or a cap is reached.
  static CRefCountPtrT<ZVSocket> CreateAccepted(CAsyncSocket& listener, CRefCountPtrT<ITorrentDirectory> directory,
                                                int* error = nullptr);
  // An outgoing connection for a torrent, to a known peer (attached to it) or
  // to a peer record (peer null). Null when the connect could not even be
  // started (the peer is told, ConnectFailed: its port becomes 0) or a cap is
  // reached (the peer is not told; it may try again later). Either way the
  // caller must not wait for this connection: a peer that was "connecting"
  // goes back to where it came from and gives up its pending slot.
  static CRefCountPtrT<ZVSocket> CreateOutgoing(CRefCountPtrT<IWireTorrent> torrent, CRefCountPtrT<IWirePeer> peer,
                                                const std::string& address, uint16_t port);
  // A connection over an already connected descriptor (a socketpair end):
  // incoming when torrent is null (it is looked up in directory), otherwise
  // outgoing and the handshake is sent at once. Tests and fuzzing.
  static CRefCountPtrT<ZVSocket> CreateConnected(int fd, CRefCountPtrT<ITorrentDirectory> directory,
                                                 CRefCountPtrT<IWireTorrent> torrent,
                                                 CRefCountPtrT<IWirePeer> peer);

  ~ZVSocket() override;

  // Main thread, once a second: closes connections still in their handshake
  // 60 s after creation, then destroys the sockets whose last reference is
  // gone. Reentrant calls return at once.
  static void Sweep();
  // Closes every open connection (shutdown). Main thread.
  static void CloseAll();
  // Sockets that exist (not yet destroyed). Any thread.
  static int32_t LiveCount();
  // Connections in states 1..6. Any thread.
  static int32_t HandshakingCount();
  static void SetCaps(SSocketCaps caps);
  static SSocketCaps Caps();

  // Closes the connection (at most once): state 0, detach from the peer, the
  // bytes still waiting read and counted as junk, the descriptor closed, the
  // open-connection reference dropped. Off the main thread it is posted.
  void Close() override;
  // The peer drops this connection (any thread): no handler of the peer is
  // called any more, and Close() follows on the main thread.
  void Disconnect();

  // Send operations (any thread). Each logs, then queues its whole message;
  // true when it was queued. False after Close(), before the handshake is
  // complete, or when the queue is full.
  bool SendShake();
  bool SendChoked(bool choked);
  bool SendInterest(bool interested);
  bool SendField(std::span<const uint8_t> field);
  bool SendHave(std::span<const uint32_t> indexes);
  bool SendRequest(const CRefCountPtrT<IWireChunk>& chunk);
  // The REQUESTs of one pipeline refill, queued as one message so that they
  // leave in one send. A chunk the single form would refuse is left out (and
  // logged); true when any request was queued.
  bool SendRequests(std::span<const CRefCountPtrT<IWireChunk>> chunks);
  bool SendCancel(const CRefCountPtrT<IWireChunk>& chunk);
  bool SendKeepAlive();

  // The status text for the peer list. Main thread.
  std::string GetStatusText() const;
  ESocketState GetState() const { return m_reader.State(); }
  uint32_t ConnectionNumber() const { return m_number; }
  bool IsIncoming() const { return m_incoming; }
  // The handshake is complete (state 8 or later, until closed). Any thread.
  bool IsWireReady() const { return m_wireReady.load(std::memory_order_acquire); }
  const std::string& Address() const { return m_address; }
  uint16_t Port() const { return m_port; }
  // The reserved bytes of the remote's handshake.
  std::array<uint8_t, 8> Reserved() const { return m_reader.Reserved(); }
  // The remote's peer ID, once received.
  SPeerId RemotePeerId() const { return m_remotePeerId; }
  CRefCountPtrT<IWireTorrent> Torrent() const;
  CRefCountPtrT<IWirePeer> Peer() const;

  // Runs the receive notification now. Tests and fuzzing feed bytes through
  // a socketpair and call this instead of waiting for the event loop.
  void ReceiveNow() { OnReceive(0); }

 protected:
  int32_t FinalRelease() override;

  void OnConnect(int err) override;
  void OnReceive(int err) override;
  void OnClose(int err) override;

 private:
  ZVSocket(bool incoming, CRefCountPtrT<ITorrentDirectory> directory, CRefCountPtrT<IWireTorrent> torrent,
           CRefCountPtrT<IWirePeer> peer);

  // Enters the registry and takes the open-connection reference.
  void Register();
  // Leaves the handshake count (once).
  void LeaveHandshake();
  void SetState(ESocketState s) { m_reader.SetState(s); }

  // IWireReaderHost: the handshake's decisions, the peer and the torrent.
  bool OnHandshakeInfoHash(const SInfoHash& hash) override;
  bool OnHandshakePeerId(const SPeerId& id) override;
  IWireTorrent* ReaderTorrent() const override { return m_torrent.get(); }
  CRefCountPtrT<IWirePeer> ReaderPeer() const override { return Peer(); }
  void Fail() override { Close(); }
  void AddReaderJunk(int64_t bytes) override { AddJunk(bytes); }
  const std::string& LogAddress() const override { return m_address; }
  int LogPort() const override { return m_port; }
  std::string LogName() const override { return NameForLog(); }

  bool CompleteHandshake();
  void FlushStatistics();
  void AddJunk(int64_t bytes);
  bool QueueMessage(const std::vector<uint8_t>& message);
  // The checks and the log line of one REQUEST; false when it may not go.
  bool CheckRequest(const IWireChunk& chunk);
  // The torrent's name for log lines ("" before it is known).
  std::string NameForLog() const;
  uint32_t FieldBytes() const;

  // Registry of all sockets.
  static bool CanOpen(const std::string& address, bool incoming);

  const uint32_t m_number;
  const bool m_incoming;
  CRefCountPtrT<ITorrentDirectory> m_directory;
  // Set at creation (outgoing) or at the info hash (incoming), on the main
  // thread before any other thread can send; read-only afterwards.
  CRefCountPtrT<IWireTorrent> m_torrent;
  mutable std::mutex m_peerLock;  // guards m_peer (Disconnect comes from any thread)
  CRefCountPtrT<IWirePeer> m_peer;
  CWireReader m_reader{*this};
  // The receive buffer, allocated at the first notification and released
  // when the connection closes outside one.
  std::vector<uint8_t> m_rx;
  bool m_inReceive = false;

  std::atomic<bool> m_wireReady{false};
  // Set once, when the handshake has completed, and never cleared: Close()
  // reports it to the peer whatever state the connection stopped in.
  std::atomic<bool> m_handshakeDone{false};
  bool m_registered = false;
  bool m_inHandshakeCount = false;
  bool m_addressCounted = false;
  std::atomic<bool> m_deletePending{false};
  std::atomic<bool> m_closePosted{false};

  SPeerId m_remotePeerId{};

  std::atomic<int64_t> m_sent{0};
  int64_t m_received = 0;

  std::string m_address;
  uint16_t m_port = 0;
};
