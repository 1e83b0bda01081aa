/*
 * Parses the byte stream of one peer connection: first the handshake, then length-prefixed
 * messages, as a state machine that can stop at any byte and go on with the next input. Feed runs
 * Step until the input is used up or the state is Closed, and Step picks the handshake or the
 * message half by the state. Fields are collected through ReadField. Message contents go to the
 * peer at once, while choke, interest, keep-alive and block completion are gathered in m_events
 * until ReportEvents delivers them. A failed check goes through Fail, which tells the host and
 * closes the reader.
 */
#include "peer/wire_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "peer/messages.h"
#include "platform/tick.h"

// Returns how many bytes were consumed, which is less than the input when the state turns Closed
// midway. The input is only borrowed: m_in is cleared before returning, and partly read fields
// live in their own buffers.
size_t CWireReader::Feed(std::span<const uint8_t> bytes) {
  ZV_ASSERT_MAIN_THREAD();
  m_in = bytes.data();
  m_inSize = bytes.size();
  m_inPos = 0;
  // Every step consumes input or changes state to one that will; a state
  // that waits for a byte (Idle) moves on only when one is there.
  while (m_inPos < m_inSize && State() != ESocketState::Closed) Step();
  const size_t used = m_inPos;
  m_in = nullptr;
  m_inSize = 0;
  m_inPos = 0;
  return used;
}

// Counts the bytes of the unfinished field or skip plus the input not yet looked at. The second
// part is nonzero only while Feed is running, for instance when a handler or Fail asks: 3000 bytes
// of a block read and 500 still unread give 3500.
int64_t CWireReader::HeldBytes() const {
  return static_cast<int64_t>(m_targetHave) + static_cast<int64_t>(m_inSize - m_inPos);
}

// Forgets partial input and lets go of the chunk, but leaves the state, the gathered events and
// the current input window as they are. HeldBytes loses its field part here, so a caller that
// wants that count must take it first.
void CWireReader::Reset() {
  m_fieldBuffer.clear();
  m_fieldBuffer.shrink_to_fit();
  DropChunk();
  m_target = nullptr;
  m_targetSize = 0;
  m_targetHave = 0;
  m_missing = 0;
  m_skipLeft = 0;
  m_skipIsJunk = false;
}

void CWireReader::Fail() {
  // The host is told while the state and the counters still describe the failure, so HeldBytes and
  // StatusText remain meaningful inside its handler.
  m_host.Fail();
  // The host closes the connection; a host that did not still reads no more.
  m_state.store(ESocketState::Closed, std::memory_order_release);
}

void CWireReader::DropChunk() {
  // The identity is cleared before the reference goes, so a thread that reads it after the release
  // never finds a chunk this reader has already given up.
  m_chunkIdentity.store(nullptr, std::memory_order_release);
  m_chunk.reset();
}

uint32_t CWireReader::FieldBytes() const {
  // Rounds up to whole bytes: 13 pieces need 2 bytes, 16 also need 2. Without a torrent the result
  // is 0.
  const IWireTorrent* torrent = m_host.ReaderTorrent();
  return torrent ? (torrent->PieceCount() + 7) / 8 : 0;
}

void CWireReader::ClearTarget() {
  m_target = nullptr;
  m_targetSize = 0;
  m_targetHave = 0;
  m_missing = 0;
}

// Fills field from the input and returns true once it is full; false means call again with the
// same field when more bytes arrive. Progress is tied to the buffer's address and size, so the
// buffer must not move in between. A 4-byte length arriving as 3 + 1 bytes copies 3 and returns
// false, then copies 1 and returns true.
bool CWireReader::ReadField(std::span<uint8_t> field) {
  uint8_t* const target = field.data();
  const auto size = static_cast<uint32_t>(field.size());
  if (target != m_target || size != m_targetSize) {
    m_target = target;
    m_targetSize = size;
    m_targetHave = 0;
    m_missing = size;
  }
  // Holds the size of this call's copy only, which StepBlock uses to judge whether a transfer is
  // alive.
  m_lastCopy = 0;
  if (m_missing > 0) {
    const size_t available = m_inSize - m_inPos;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(m_missing, available));
    if (n > 0) {
      std::memcpy(m_target + m_targetHave, m_in + m_inPos, n);
      m_inPos += n;
      m_targetHave += n;
      m_missing -= n;
      m_lastCopy = n;
    }
  }
  if (m_missing != 0) return false;
  // Complete: the next field starts afresh even when it uses the same buffer.
  ClearTarget();
  return true;
}

void CWireReader::Step() {
  if (State() == ESocketState::Closed) return;
  // The dispatch compares state numbers, so the enum's order matters: handshake states up to
  // PeerId, message states after it up to Skip. A state added elsewhere would go to the wrong half
  // or to Fail.
  const auto state = static_cast<int>(State());
  if (state <= static_cast<int>(ESocketState::PeerId)) {
    StepHandshake();
  } else if (state <= static_cast<int>(ESocketState::Skip)) {
    StepMessage();
  } else {
    Fail();
  }
}

void CWireReader::StepHandshake() {
  switch (State()) {
    case ESocketState::Connecting:
    case ESocketState::Initializing:
      ClearTarget();
      SetState(ESocketState::Name);
      [[fallthrough]];
    case ESocketState::Name: {
      if (!ReadField(m_field)) return;
      // The first byte is the length of the protocol name, so both it and the 19 bytes behind it
      // must match.
      if (m_field[0] != 19 || std::memcmp(m_field.data() + 1, kProtocolName, 19) != 0) {
        ZVLog(kLogSocket, "ZVSocket::OnRX - (Handshake) Bad protocol ID from %s:%i : %s.",
              m_host.LogAddress().c_str(), m_host.LogPort(), EscapePeerBytes(m_field).c_str());
        Fail();
        return;
      }
      SetState(ESocketState::Opts);
      return;
    }
    case ESocketState::Opts:
      // The reserved bytes are read and kept, but no decision here depends on them.
      if (!ReadField(m_reserved)) return;
      SetState(ESocketState::Info);
      return;
    case ESocketState::Info: {
      if (!ReadField(m_field)) return;
      SInfoHash hash;
      std::memcpy(hash.data(), m_field.data(), 20);
      // The host may refuse the hash, or close the connection from inside the call and still
      // return true. Both cases must stop here, or the handshake would go on with a closed
      // connection. The same holds for the peer ID below.
      if (!m_host.OnHandshakeInfoHash(hash) || State() == ESocketState::Closed) {
        Fail();
        return;
      }
      ClearTarget();
      SetState(ESocketState::PeerId);
      return;
    }
    case ESocketState::PeerId: {
      if (!ReadField(m_field)) return;
      SPeerId id;
      std::memcpy(id.data(), m_field.data(), 20);
      if (!m_host.OnHandshakePeerId(id) || State() == ESocketState::Closed) {
        Fail();
        return;
      }
      ClearTarget();
      // Goes straight to Length rather than Idle, as the first message may follow directly in the
      // same input.
      SetState(ESocketState::Length);
      return;
    }
    default: return;
  }
}

// Receive states 7..15. Every failed check ends the connection and returns at
// once: nothing after it may use the bad value.
void CWireReader::StepMessage() {
  // After the handshake a connection always has its peer; without one it has
  // been disconnected and its close is on its way.
  CRefCountPtrT<IWirePeer> peer = m_host.ReaderPeer();
  IWireTorrent* torrent = m_host.ReaderTorrent();
  if (!peer || !torrent) {
    Fail();
    return;
  }
  const char* address = m_host.LogAddress().c_str();
  const int port = m_host.LogPort();

  switch (State()) {
    case ESocketState::Idle:
      ClearTarget();
      SetState(ESocketState::Length);
      [[fallthrough]];
    case ESocketState::Length: {
      if (!ReadField(m_word)) return;
      m_messageLength = GetU32(m_word.data());
      // The length comes from the remote, so it is bounded before anything relies on it. The limit
      // depends on the torrent, since a bit field grows with the piece count.
      if (m_messageLength > MaxMessageLength(FieldBytes())) {
        ZVLog(kLogAnomaly,
              "ZVSocket::OnRX - Suspiciously sized (%i bytes) packet from %s:%i for torrent %s, "
              "dropping connection.",
              static_cast<int>(m_messageLength), address, port, Name().c_str());
        Fail();
        return;
      }
      // A length of 0 has no ID byte and is a keep-alive. Handling it here also means
      // m_messageLength is at least 1 from StepId on, so subtracting 1 there cannot wrap.
      if (m_messageLength == 0) {
        m_events |= kEventKeepAlive;
        SetState(ESocketState::Idle);
        return;
      }
      SetState(ESocketState::Id);
      return;
    }
    case ESocketState::Id: StepId(*peer); return;
    case ESocketState::Index: {
      if (!ReadField(m_word)) return;
      m_index = GetU32(m_word.data());
      // Checked before the index reaches the peer or the torrent; valid indices end at
      // PieceCount() - 1.
      if (m_index >= torrent->PieceCount()) {
        ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i refered to a piece beyond EOF for %s", address, port,
              Name().c_str());
        Fail();
        return;
      }
      switch (static_cast<EMessageId>(m_messageType)) {
        case EMessageId::Have:
          peer->OnHave(SPieceIndex(m_index));
          if (ZVLogActive())
            ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i has piece %i of %s", address, port,
                  static_cast<int>(m_index), Name().c_str());
          SetState(ESocketState::Idle);
          return;
        case EMessageId::Request:
          // Only a Request needs the piece to be verified on our side. Cancel and Piece skip this
          // check and go on to Begin.
          if (!torrent->HasVerified(m_index)) {
            ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested piece %i which you do not have for %s",
                  address, port, static_cast<int>(m_index), Name().c_str());
            Fail();
            return;
          }
          [[fallthrough]];
        default:
          ClearTarget();
          SetState(ESocketState::Begin);
          return;
      }
    }
    case ESocketState::Begin: {
      if (!ReadField(m_word)) return;
      m_begin = GetU32(m_word.data());
      // An offset equal to the piece size is refused too, as no byte lies there.
      if (m_begin >= torrent->PieceSize(m_index)) {
        ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested piece data beyond piece size for %s", address,
              port, Name().c_str());
        Fail();
        return;
      }
      if (m_messageType != static_cast<uint8_t>(EMessageId::Piece)) {
        ClearTarget();
        SetState(ESocketState::ReqLength);
        return;
      }
      // Takes off the ID byte, the 4-byte index and the 4-byte offset: a message length of 16393
      // leaves a block of 16384 bytes.
      m_blockLength = m_messageLength - 9;  // above 9, checked with the id
      CRefCountPtrT<IWireChunk> chunk = peer->FindRequest({SPieceIndex(m_index), m_begin, m_blockLength});
      // The block must answer an outstanding request, and the chunk's area must hold all of it,
      // because StepBlock writes m_blockLength bytes straight into that area.
      if (!chunk || chunk->Data().size() < m_blockLength) {
        ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i is sending unexpected %s [%i]%i->%i", address, port,
              Name().c_str(), static_cast<int>(m_index), static_cast<int>(m_begin),
              static_cast<int>(m_blockLength));
        Fail();
        return;
      }
      m_chunk = std::move(chunk);
      // Published only once m_chunk holds its reference, the reverse of the order in DropChunk.
      m_chunkIdentity.store(m_chunk.get(), std::memory_order_release);
      ClearTarget();
      SetState(ESocketState::Block);
      return;
    }
    case ESocketState::ReqLength: {
      if (!ReadField(m_word)) return;
      const uint32_t length = GetU32(m_word.data());
      if (m_messageType == static_cast<uint8_t>(EMessageId::Request)) {
        ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i requested %s, [%i] %i -> %i", address, port, Name().c_str(),
              static_cast<int>(m_index), static_cast<int>(m_begin), static_cast<int>(length));
        peer->OnRequest({SPieceIndex(m_index), m_begin, length});
      } else {
        ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i cancelled request [%i] %i -> %i", address, port,
              static_cast<int>(m_index), static_cast<int>(m_begin), static_cast<int>(length));
        peer->OnCancel({SPieceIndex(m_index), m_begin, length});
      }
      SetState(ESocketState::Idle);
      return;
    }
    case ESocketState::Block: StepBlock(*peer); return;
    case ESocketState::Field: {
      const uint32_t bytes = static_cast<uint32_t>(m_fieldBuffer.size());
      // An empty bit field is complete without reading.
      if (bytes > 0 && !ReadField(m_fieldBuffer)) return;
      // The bits after the last piece must be zero; a peer that sets them is
      // describing some other torrent.
      const uint32_t pieces = torrent->PieceCount();
      // Bits run from the high end of each byte. With 13 pieces the last byte uses 5 bits, and
      // 0xFF >> 5 = 0x07 selects the 3 spare ones. A multiple of 8 has no spare bits and must be
      // excluded, since the shift by 0 would test the whole byte.
      if ((pieces & 7u) != 0 && bytes > 0 && (m_fieldBuffer[bytes - 1] & (0xFFu >> (pieces & 7u))) != 0) {
        ZVLog(kLogSocket, "ZVSocket::OnRX - %s:%i sent a bitfield with spare bits set for %s, dropping connection.",
              address, port, Name().c_str());
        Fail();
        return;
      }
      ZVLog(kLogSocket, "ZVSocket::OnRX - %s:%i sent a bitfield for %s", address, port, Name().c_str());
      // Moved to a local first, so the bits stay valid during OnBitfield even if the handler leads
      // to a Reset, and the memory is freed afterwards.
      std::vector<uint8_t> field = std::move(m_fieldBuffer);
      m_fieldBuffer.clear();
      peer->OnBitfield(field);
      SetState(ESocketState::Idle);
      return;
    }
    case ESocketState::Skip: {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(m_skipLeft, m_inSize - m_inPos));
      m_inPos += n;
      m_skipLeft -= n;
      // The skipped bytes are counted as held, so HeldBytes is right if the connection closes
      // during the skip.
      m_targetHave += n;
      m_missing = m_skipLeft;
      if (m_skipLeft > 0) return;
      // Only a discarded block is reported as junk; an unknown message is skipped without it. The
      // flag is cleared in the same step so that it cannot carry over to a later skip.
      if (std::exchange(m_skipIsJunk, false)) m_host.AddReaderJunk(m_targetHave);
      ClearTarget();
      SetState(ESocketState::Idle);
      return;
    }
    default: Fail(); return;
  }
}

void CWireReader::StepId(IWirePeer& peer) {
  if (!ReadField({&m_idByte, 1})) return;
  const char* address = m_host.LogAddress().c_str();
  const int port = m_host.LogPort();
  m_messageType = m_idByte;
  // Counted before any check, so unknown IDs and messages of the wrong size are included.
  peer.CountMessage(m_messageType);
  const uint8_t id = m_messageType;
  if (id > kLastMessageId) {
    // Nothing we advertise invites these (our reserved bytes are zero), but
    // skipping one by its length costs nothing and keeps the connection.
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i sent unknown message #%i (%i bytes) for %s, skipping it.",
          address, port, static_cast<int>(id), static_cast<int>(m_messageLength), Name().c_str());
    m_skipLeft = m_messageLength - 1;
    m_skipIsJunk = false;
    ClearTarget();
    m_missing = m_skipLeft;
    // An unknown message of length 1 has no payload and is finished already.
    SetState(m_skipLeft > 0 ? ESocketState::Skip : ESocketState::Idle);
    return;
  }
  // A Piece message varies in length but must carry at least one data byte beyond its 9 header
  // bytes. The other known IDs have one exact length each, for Bitfield derived from the piece
  // count.
  const bool fits = id == static_cast<uint8_t>(EMessageId::Piece)
                        ? m_messageLength > 9
                        : m_messageLength == ExpectedMessageLength(id, FieldBytes());
  if (!fits) {
    ZVLog(kLogSocket,
          "ZVSocket::OnReceive - %s:%i sent a %s message of %i bytes for %s, dropping "
          "connection.",
          address, port, GetMessageName(id), static_cast<int>(m_messageLength), Name().c_str());
    Fail();
    return;
  }
  switch (static_cast<EMessageId>(id)) {
    case EMessageId::Choke:
      ZVLog(kLogSocket, "ZVSocket::OnReceive - Choked by %s:%i, %s", address, port, Name().c_str());
      // The newest choke state replaces the older one, but kEventChokeSeen stays set when an
      // Unchoke follows, so ReportEvents still learns of the choke in between.
      m_events = (m_events & ~kEventChokeMask) | kEventChoked | kEventChokeSeen;
      SetState(ESocketState::Idle);
      return;
    case EMessageId::Unchoke:
      ZVLog(kLogSocket, "ZVSocket::OnReceive - UnChoked by %s:%i, %s", address, port, Name().c_str());
      m_events = (m_events & ~kEventChokeMask) | kEventUnchoked;
      SetState(ESocketState::Idle);
      return;
    case EMessageId::Interested:
      ZVLog(kLogSocket, "ZVSocket::OnReceive - Interesting for %s:%i, %s", address, port, Name().c_str());
      m_events = (m_events & ~kEventInterestMask) | kEventInterested;
      SetState(ESocketState::Idle);
      return;
    case EMessageId::NotInterested:
      ZVLog(kLogSocket, "ZVSocket::OnReceive - Not-Interesting for %s:%i, %s", address, port, Name().c_str());
      m_events = (m_events & ~kEventInterestMask) | kEventNotInterested;
      SetState(ESocketState::Idle);
      return;
    case EMessageId::Bitfield:
      // Sized from the torrent, which the length check above has already matched. The buffer keeps
      // its address until the Field state has filled it.
      m_fieldBuffer.assign(FieldBytes(), 0);
      ClearTarget();
      SetState(ESocketState::Field);
      return;
    default:
      ClearTarget();
      SetState(ESocketState::Index);
      return;
  }
}

void CWireReader::StepBlock(IWirePeer& peer) {
  const char* address = m_host.LogAddress().c_str();
  const int port = m_host.LogPort();
  // A chunk withdrawn from this peer while its block was on the way (a choke
  // handed it back, it timed out) may not receive these bytes any more. The
  // remote did nothing wrong: we never sent a CANCEL. The rest of the block is
  // read and thrown away, and the whole block, the part already in the chunk
  // included, counts as junk; the connection stays.
  if (!m_chunk->IsAssignedTo(&peer)) {
    DropChunk();
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i sent data too late for %s [%i]%i->%i, discarding it.", address,
          port, Name().c_str(), static_cast<int>(m_index), static_cast<int>(m_begin),
          static_cast<int>(m_blockLength));
    // m_targetHave keeps the bytes already read, so the skip (or a close
    // during it) counts them with the rest.
    const uint32_t have = m_targetHave;
    m_target = nullptr;
    m_targetSize = 0;
    // With a block of 16384 bytes and 4000 already read, 12384 are left to skip, and the count
    // reported at the end is again 16384.
    m_skipLeft = m_blockLength - have;
    m_missing = m_skipLeft;
    m_skipIsJunk = true;
    SetState(ESocketState::Skip);
    return;
  }
  // Straight into the chunk's data area.
  const bool done = ReadField(m_chunk->Data().first(m_blockLength));
  if (!done) {
    // More than a trickle of its data: the transfer is alive.
    if (m_lastCopy > 100) m_chunk->Touch(ZVGetTick());
    return;
  }
  if (ZVLogActive())
    ZVLog(kLogSocket, "ZVSocket::OnReceive - %s:%i sent %s [%i]%i->%i", address, port, Name().c_str(),
          static_cast<int>(m_index), static_cast<int>(m_begin), static_cast<int>(m_blockLength));
  // The local reference keeps the chunk alive through OnBlock, while the reader itself has already
  // let go of it and of its published identity.
  CRefCountPtrT<IWireChunk> chunk = std::move(m_chunk);
  DropChunk();
  if (peer.OnBlock(chunk)) m_events |= kEventBlock;
  SetState(ESocketState::Idle);
}

// Events add up over any number of Feed calls until this runs, and several finished blocks give a
// single OnBlockCompleted.
void CWireReader::ReportEvents() {
  ZV_ASSERT_MAIN_THREAD();
  // Taken and cleared before any handler runs, so a nested call cannot report them twice. Without
  // a peer they are dropped.
  const uint32_t events = std::exchange(m_events, 0);
  if (events == 0) return;
  CRefCountPtrT<IWirePeer> peer = m_host.ReaderPeer();
  if (!peer) return;
  // The peer discards every request of ours when it chokes us, even if it
  // unchokes again within the same notification: tell the peer about the
  // choke first so it cancels them, then about the state that holds now.
  const uint32_t choke = events & kEventChokeMask;
  if (choke == kEventChoked) {
    peer->OnChoke(true);
  } else if (choke == kEventUnchoked) {
    // Choke then Unchoke gives OnChoke(true) and OnChoke(false); Unchoke then Choke gives only
    // OnChoke(true).
    if (events & kEventChokeSeen) peer->OnChoke(true);
    peer->OnChoke(false);
  }
  const uint32_t interest = events & kEventInterestMask;
  if (interest == kEventInterested)
    peer->OnInterest(true);
  else if (interest == kEventNotInterested)
    peer->OnInterest(false);
  if (events & kEventKeepAlive) peer->OnKeepAlive();
  // Comes last, so the peer already knows its choke state, and is left out when that state is
  // choked.
  if ((events & kEventBlock) && choke != kEventChoked) peer->OnBlockCompleted();
}

std::string CWireReader::StatusText() const {
  const int length = static_cast<int>(m_messageLength);
  // Shown as a signed byte, so ID 255 appears as -1.
  const int id = static_cast<int>(static_cast<int8_t>(m_messageType));
  const char* name = GetMessageName(m_messageType);
  const int have = static_cast<int>(m_targetHave);
  const int missing = static_cast<int>(m_missing);
  switch (State()) {
    case ESocketState::Closed: return "Closed";
    case ESocketState::Connecting: return "Connecting";
    case ESocketState::Initializing: return "Initializing";
    case ESocketState::Name: return "HandShake:Name";
    case ESocketState::Opts: return "HandShake:Opts";
    case ESocketState::Info: return "HandShake:Info";
    case ESocketState::PeerId: return "HandShake:PeerID";
    case ESocketState::Idle:
    case ESocketState::Length: return "Idle...";
    case ESocketState::Id: return FormatLogMessagef("Size=%iB, Type#?=? (%i / %i)", length, have, missing);
    case ESocketState::Index:
      return FormatLogMessagef("Size=%iB, Type#%i=%s, [?] (%i / %i)", length, id, name, have, missing);
    case ESocketState::Begin:
      return FormatLogMessagef("Size=%iB Type#%i=%s, [%i] -> ? (%i / %i)", length, id, name,
                               static_cast<int>(m_index), have, missing);
    case ESocketState::ReqLength:
      return FormatLogMessagef("Size=%iB Type#%i=%s, [%i] %i -> ? (%i / %i)", length, id, name,
                               static_cast<int>(m_index), static_cast<int>(m_begin), have, missing);
    case ESocketState::Block:
      return FormatLogMessagef("Size=%iB Type#%i=%s, [%i] %i -> %i / %i", length, id, name,
                               static_cast<int>(m_index), static_cast<int>(m_begin), have, missing);
    case ESocketState::Field:
      return FormatLogMessagef("Size=%iB Type#%i=%s, %i / %i", length, id, name, have, missing);
    case ESocketState::Skip:
      return FormatLogMessagef("Size=%iB Type#%i=%s, skipping %i / %i", length, id, name, have, missing);
    default: return "State machine is on crack.";
  }
}
