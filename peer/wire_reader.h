#pragma once
// CWireReader: the receive side of one peer connection, as bytes in and calls
// out. The connection reads the socket into a buffer of its own and hands the
// reader whatever arrived; the reader parses every complete field from that
// memory with a byte-exact, resumable state machine (a field cut by the end of
// a read is kept and completed by the next one), and calls the connection
// (IWireReaderHost) for the handshake and the peer (IWirePeer) for each
// message. It never touches a socket, so it is tested and fuzzed on its own.
//
// The reader consumes everything it is given unless the connection ends in
// the middle (a failed check, or a handler closing it): nothing is left
// waiting in a buffer for a notification that may never come. Bytes given but
// not parsed because the connection ended, and the part of a field already
// read, are what HeldBytes() reports; the connection counts them as junk.
//
// Threads: Feed, ReportEvents and the state changes run on the main thread.
// State() and ChunkInTransfer() may be read from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "peer/wire.h"

// The states of a connection; the numbers are those of the status table.
enum class ESocketState : uint8_t {
  Closed = 0,
  Connecting = 1,
  Initializing = 2,  // in the status table, entered by no transition
  Name = 3,          // reading the protocol name
  Opts = 4,          // reading the reserved bytes
  Info = 5,          // reading the info hash
  PeerId = 6,        // reading the peer ID
  Idle = 7,          // a message has been read completely
  Length = 8,        // reading a length prefix
  Id = 9,            // reading the id byte
  Index = 10,        // reading a piece index
  Begin = 11,        // reading a begin offset
  ReqLength = 12,    // reading the length of a request or cancel
  Block = 13,        // reading block data
  Field = 14,        // reading a bit field
  Skip = 15,         // skipping an unknown message, or a block no longer wanted
};

// What the reader needs from its connection. Every call comes from inside
// Feed (or ReportEvents), on the main thread.
class IWireReaderHost {
 public:
  // The remote's info hash has been read. False when the connection ends
  // there (the host has closed it).
  virtual bool OnHandshakeInfoHash(const SInfoHash& hash) = 0;
  // The remote's peer ID, the end of its handshake. False when the connection
  // ends there; otherwise messages follow, for ReaderPeer().
  virtual bool OnHandshakePeerId(const SPeerId& id) = 0;
  // The torrent the connection serves (null before the info hash names it).
  virtual IWireTorrent* ReaderTorrent() const = 0;
  // The peer that messages go to; null once the peer has dropped the
  // connection (which then ends).
  virtual CRefCountPtrT<IWirePeer> ReaderPeer() const = 0;
  // The connection ends (a protocol error): the host closes it at once, and
  // counts HeldBytes() as junk.
  virtual void Fail() = 0;
  // Junk of a skipped block, to the peer or whoever stands for it.
  virtual void AddReaderJunk(int64_t bytes) = 0;
  // For log lines.
  virtual const std::string& LogAddress() const = 0;
  virtual int LogPort() const = 0;
  virtual std::string LogName() const = 0;

 protected:
  ~IWireReaderHost() = default;
};

class CWireReader {
 public:
  // Events collected while bytes are fed and reported to the peer by
  // ReportEvents: the choke and interest values that hold at the end, a
  // keep-alive, a block completed, and whether a CHOKE was seen anywhere.
  static constexpr uint32_t kEventChoked = 0x01;
  static constexpr uint32_t kEventUnchoked = 0x02;
  static constexpr uint32_t kEventInterested = 0x04;
  static constexpr uint32_t kEventNotInterested = 0x08;
  static constexpr uint32_t kEventKeepAlive = 0x10;
  static constexpr uint32_t kEventBlock = 0x20;
  static constexpr uint32_t kEventChokeSeen = 0x40;
  // At most one of each pair holds: the last message of its kind wins.
  static constexpr uint32_t kEventChokeMask = kEventChoked | kEventUnchoked;
  static constexpr uint32_t kEventInterestMask = kEventInterested | kEventNotInterested;
  static constexpr const char kProtocolName[] = "BitTorrent protocol";

  explicit CWireReader(IWireReaderHost& host) : m_host(host) {}
  CWireReader(const CWireReader&) = delete;
  CWireReader& operator=(const CWireReader&) = delete;

  // Parses bytes; returns how many were consumed: all of them, unless the
  // connection ended (State() is Closed) before the end.
  size_t Feed(std::span<const uint8_t> bytes);
  // Reports the events collected since the last report to the peer, in the
  // order the peer needs them, and clears them.
  void ReportEvents();
  uint32_t PendingEvents() const { return m_events; }

  ESocketState State() const { return m_state.load(std::memory_order_acquire); }
  void SetState(ESocketState s) { m_state.store(s, std::memory_order_release); }
  // Sets Closed and returns the state before (Close runs once).
  ESocketState MarkClosed() { return m_state.exchange(ESocketState::Closed, std::memory_order_acq_rel); }
  // Forgets the message in progress (at close): the bit field, the chunk.
  void Reset();

  // Bytes the reader holds without having made use of them: the part of a
  // field read so far (a block, a skip), and, while Feed runs, the rest of
  // its input once the connection has ended.
  int64_t HeldBytes() const;
  // The chunk whose block is arriving now (any thread, for SendCancel).
  const IWireChunk* ChunkInTransfer() const { return m_chunkIdentity.load(std::memory_order_acquire); }
  // The reserved bytes of the remote's handshake.
  const std::array<uint8_t, 8>& Reserved() const { return m_reserved; }
  // The status text for the peer list.
  std::string StatusText() const;

 private:
  void Step();
  void StepHandshake();
  void StepMessage();
  void StepId(IWirePeer& peer);
  void StepBlock(IWirePeer& peer);
  // The resumable field reader: copies what the input has of target; true
  // when target is complete. The same target (data and size) continues the
  // field; any other starts a new one.
  bool ReadField(std::span<uint8_t> target);
  void ClearTarget();
  // Ends the connection for a protocol error.
  void Fail();
  void DropChunk();
  uint32_t FieldBytes() const;
  std::string Name() const { return m_host.LogName(); }

  IWireReaderHost& m_host;
  std::atomic<ESocketState> m_state{ESocketState::Connecting};

  // The input of the Feed in progress.
  const uint8_t* m_in = nullptr;
  size_t m_inSize = 0;
  size_t m_inPos = 0;
  // What the last copy into a field moved (a block's progress).
  uint32_t m_lastCopy = 0;

  uint32_t m_events = 0;
  uint8_t m_messageType = 0;
  uint32_t m_messageLength = 0;
  uint32_t m_index = 0, m_begin = 0, m_blockLength = 0;
  // The receive target: where the field being read goes.
  uint8_t* m_target = nullptr;
  uint32_t m_targetSize = 0;
  uint32_t m_targetHave = 0;
  uint32_t m_missing = 0;
  std::array<uint8_t, 20> m_field{};  // protocol name, info hash, peer ID
  std::array<uint8_t, 8> m_reserved{};
  std::array<uint8_t, 4> m_word{};
  uint8_t m_idByte = 0;
  std::vector<uint8_t> m_fieldBuffer;  // a BITFIELD being read
  uint32_t m_skipLeft = 0;
  // The bytes being skipped are a block nobody wants any more (its request
  // was withdrawn while it arrived): they count as junk when the skip ends.
  bool m_skipIsJunk = false;
  CRefCountPtrT<IWireChunk> m_chunk;
  std::atomic<const IWireChunk*> m_chunkIdentity{nullptr};
};
