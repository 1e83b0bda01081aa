#include "peer/messages.h"

#include <string>
#include <utility>

#include "foundation/log.h"
#include "peer/socket.h"
#include "platform/tick.h"

const char* GetMessageName(int id) {
  static const char* const kNames[] = {"Choke",    "Unchoke", "Interested", "Not Interested", "Have",
                                       "Bitfield", "Request", "Piece",      "Cancel"};
  if (id >= 0 && id <= 8) return kNames[id];
  if (id == kKeepAliveId) return "KeepAlive";
  return "Unknown";
}

uint32_t ExpectedMessageLength(uint8_t id, uint32_t field_bytes) {
  switch (id) {
    case 0:
    case 1:
    case 2:
    case 3: return 1;
    case 4: return 5;
    case 5: return 1 + field_bytes;
    case 6:
    case 8: return 13;
    default: return 0;
  }
}

std::vector<uint8_t> BuildSimpleMessage(EMessageId id) {
  return {0, 0, 0, 1, static_cast<uint8_t>(id)};
}

std::vector<uint8_t> BuildHaves(std::span<const uint32_t> indexes) {
  std::vector<uint8_t> out(9 * indexes.size());
  uint8_t* p = out.data();
  for (uint32_t index : indexes) {
    PutU32(p, 5);
    p[4] = static_cast<uint8_t>(EMessageId::Have);
    PutU32(p + 5, index);
    p += 9;
  }
  return out;
}

std::vector<uint8_t> BuildBitfield(std::span<const uint8_t> field) {
  std::vector<uint8_t> out(5 + field.size());
  PutU32(out.data(), static_cast<uint32_t>(1 + field.size()));
  out[4] = static_cast<uint8_t>(EMessageId::Bitfield);
  std::copy(field.begin(), field.end(), out.begin() + 5);
  return out;
}

std::vector<uint8_t> BuildRequest(EMessageId id, uint32_t index, uint32_t begin, uint32_t length) {
  std::vector<uint8_t> out;
  AppendRequest(out, id, index, begin, length);
  return out;
}

void AppendRequest(std::vector<uint8_t>& out, EMessageId id, uint32_t index, uint32_t begin,
                   uint32_t length) {
  const size_t at = out.size();
  out.resize(at + 17);
  uint8_t* p = out.data() + at;
  PutU32(p, 13);
  p[4] = static_cast<uint8_t>(id);
  PutU32(p + 5, index);
  PutU32(p + 9, begin);
  PutU32(p + 13, length);
}

std::vector<uint8_t> BuildKeepAlive() { return {0, 0, 0, 0}; }

// ---------------------------------------------------------------------------
// Send operations of ZVSocket. Any thread: the torrent and the address are
// fixed once the handshake is complete, which every one of them checks first.

std::string ZVSocket::NameForLog() const {
  return m_torrent ? m_torrent->TorrentName() : std::string();
}

uint32_t ZVSocket::FieldBytes() const {
  return m_torrent ? (m_torrent->PieceCount() + 7) / 8 : 0;
}

bool ZVSocket::SendChoked(bool choked) {
  if (!IsWireReady()) return false;
  ZVLog(4, "ZVSocket::SendChoked %s:%i, %sChoked", m_address.c_str(), m_port, choked ? "" : "Un-");
  return QueueMessage(BuildSimpleMessage(choked ? EMessageId::Choke : EMessageId::Unchoke));
}

bool ZVSocket::SendInterest(bool interested) {
  if (!IsWireReady()) return false;
  ZVLog(4, "ZVSocket::SendInterest %s:%i, %sInterested", m_address.c_str(), m_port,
        interested ? "" : "Not-");
  return QueueMessage(
      BuildSimpleMessage(interested ? EMessageId::Interested : EMessageId::NotInterested));
}

bool ZVSocket::SendField(std::span<const uint8_t> field) {
  if (!IsWireReady()) return false;
  ZVLog(4, "ZVSocket::SendField %s:%i, %s", m_address.c_str(), m_port, NameForLog().c_str());
  return QueueMessage(BuildBitfield(field));
}

bool ZVSocket::SendHave(std::span<const uint32_t> indexes) {
  if (!IsWireReady() || indexes.empty()) return false;
  std::string list;
  for (size_t i = indexes.size(); i-- > 0;) {
    if (!list.empty()) list += ", ";
    list += std::to_string(indexes[i]);
  }
  ZVLog(4, "ZVSocket::SendHave %s:%i, %i pieces (%s)", m_address.c_str(), m_port,
        static_cast<int>(indexes.size()), list.c_str());
  return QueueMessage(BuildHaves(indexes));
}

bool ZVSocket::CheckRequest(const IWireChunk& chunk) {
  const uint32_t length = chunk.Length();
  if (length == 0 || length > kMaxRequestLength) {
    ZVLog(4, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i refused: a request is at most %i bytes.",
          m_address.c_str(), m_port, NameForLog().c_str(), static_cast<int>(chunk.PieceIndex()),
          static_cast<int>(chunk.Begin()), static_cast<int>(length),
          static_cast<int>(kMaxRequestLength));
    return false;
  }
  // One line per request: the torrent's name is copied only when a sink reads it.
  if (ZVLogActive()) {
    ZVLog(0x104, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
          NameForLog().c_str(), static_cast<int>(chunk.PieceIndex()),
          static_cast<int>(chunk.Begin()), static_cast<int>(length),
          static_cast<const void*>(&chunk));
  }
  return true;
}

bool ZVSocket::SendRequest(const CRefCountPtrT<IWireChunk>& chunk) {
  if (!chunk || !IsWireReady() || !CheckRequest(*chunk)) return false;
  return QueueMessage(
      BuildRequest(EMessageId::Request, chunk->PieceIndex(), chunk->Begin(), chunk->Length()));
}

bool ZVSocket::SendRequests(std::span<const CRefCountPtrT<IWireChunk>> chunks) {
  if (!IsWireReady()) return false;
  std::vector<uint8_t> batch;
  batch.reserve(17 * chunks.size());
  for (const auto& chunk : chunks) {
    if (!chunk || !CheckRequest(*chunk)) continue;
    AppendRequest(batch, EMessageId::Request, chunk->PieceIndex(), chunk->Begin(), chunk->Length());
  }
  return !batch.empty() && QueueMessage(batch);
}

bool ZVSocket::SendCancel(const CRefCountPtrT<IWireChunk>& chunk) {
  if (!chunk || !IsWireReady()) return false;
  if (m_chunkIdentity.load(std::memory_order_acquire) == chunk.get()) {
    ZVLog(4, "ZVSocket::SendCancel - Chunk timed out during transfer, not bothering to Cancel.");
    return false;
  }
  ZVLog(4, "ZVSocket::SendCancel %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
        NameForLog().c_str(), static_cast<int>(chunk->PieceIndex()),
        static_cast<int>(chunk->Begin()), static_cast<int>(chunk->Length()),
        static_cast<const void*>(chunk.get()));
  return QueueMessage(
      BuildRequest(EMessageId::Cancel, chunk->PieceIndex(), chunk->Begin(), chunk->Length()));
}

bool ZVSocket::SendKeepAlive() {
  if (!IsWireReady()) return false;
  ZVLog(0x104, "ZVSocket::SendKeepAlive %s:%i, %s", m_address.c_str(), m_port,
        NameForLog().c_str());
  return QueueMessage(BuildKeepAlive());
}

// ---------------------------------------------------------------------------
// Receive states 7..15 of the state machine. Every failed check closes the
// connection and returns at once: nothing after it may use the bad value.

bool ZVSocket::SkipBytes() {
  if (m_scratch.size() < 4096) m_scratch.resize(4096);
  while (m_skipLeft > 0) {
    const uint32_t want = m_skipLeft < 4096 ? m_skipLeft : 4096;
    const long n = Receive(std::span<uint8_t>(m_scratch.data(), want));
    m_lastResult = n;
    if (n <= 0) return false;
    m_received += n;
    m_skipLeft -= static_cast<uint32_t>(n);
    m_targetHave += static_cast<uint32_t>(n);
    m_missing = m_skipLeft;
  }
  return true;
}

void ZVSocket::OnRXMessage() {
  // After the handshake a connection always has its peer; without one it has
  // been disconnected and its close is on its way.
  CRefCountPtrT<IWirePeer> peer = Peer();
  if (!peer) {
    Close();
    return;
  }
  const CRefCountPtrT<IWireTorrent>& torrent = m_torrent;
  const char* address = m_address.c_str();
  const int port = m_port;

  switch (GetState()) {
    case ESocketState::Idle:
      ClearTarget();
      SetState(ESocketState::Length);
      [[fallthrough]];
    case ESocketState::Length: {
      if (!ReadField(m_word.data(), 4)) return;
      m_messageLength = GetU32(m_word.data());
      if (m_messageLength > MaxMessageLength(FieldBytes())) {
        ZVLog(7,
              "ZVSocket::OnRX - Suspiciously sized (%i bytes) packet from %s:%i for torrent %s, "
              "dropping connection.",
              static_cast<int>(m_messageLength), address, port, NameForLog().c_str());
        Close();
        return;
      }
      if (m_messageLength == 0) {
        m_events |= kEventKeepAlive;
        SetState(ESocketState::Idle);
        return;
      }
      SetState(ESocketState::Id);
      return;
    }
    case ESocketState::Id: {
      if (!ReadField(&m_idByte, 1)) return;
      m_messageType = m_idByte;
      peer->CountMessage(m_messageType);
      const uint8_t id = m_messageType;
      if (id > 8) {
        // Nothing we advertise invites these (our reserved bytes are zero), but
        // skipping one by its length costs nothing and keeps the connection.
        ZVLog(4, "ZVSocket::OnReceive - %s:%i sent unknown message #%i (%i bytes) for %s, skipping it.",
              address, port, static_cast<int>(id), static_cast<int>(m_messageLength),
              NameForLog().c_str());
        m_skipLeft = m_messageLength - 1;
        m_skipIsJunk = false;
        ClearTarget();
        m_missing = m_skipLeft;
        SetState(m_skipLeft > 0 ? ESocketState::Skip : ESocketState::Idle);
        return;
      }
      const bool fits = id == static_cast<uint8_t>(EMessageId::Piece)
                            ? m_messageLength > 9
                            : m_messageLength == ExpectedMessageLength(id, FieldBytes());
      if (!fits) {
        ZVLog(4,
              "ZVSocket::OnReceive - %s:%i sent a %s message of %i bytes for %s, dropping "
              "connection.",
              address, port, GetMessageName(id), static_cast<int>(m_messageLength),
              NameForLog().c_str());
        Close();
        return;
      }
      switch (static_cast<EMessageId>(id)) {
        case EMessageId::Choke:
          ZVLog(4, "ZVSocket::OnReceive - Choked by %s:%i, %s", address, port, NameForLog().c_str());
          m_events = (m_events & ~3u) | kEventChoked | kEventChokeSeen;
          SetState(ESocketState::Idle);
          return;
        case EMessageId::Unchoke:
          ZVLog(4, "ZVSocket::OnReceive - UnChoked by %s:%i, %s", address, port,
                NameForLog().c_str());
          m_events = (m_events & ~3u) | kEventUnchoked;
          SetState(ESocketState::Idle);
          return;
        case EMessageId::Interested:
          ZVLog(4, "ZVSocket::OnReceive - Interesting for %s:%i, %s", address, port,
                NameForLog().c_str());
          m_events = (m_events & ~0x0Cu) | kEventInterested;
          SetState(ESocketState::Idle);
          return;
        case EMessageId::NotInterested:
          ZVLog(4, "ZVSocket::OnReceive - Not-Interesting for %s:%i, %s", address, port,
                NameForLog().c_str());
          m_events = (m_events & ~0x0Cu) | kEventNotInterested;
          SetState(ESocketState::Idle);
          return;
        case EMessageId::Bitfield:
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
    case ESocketState::Index: {
      if (!ReadField(m_word.data(), 4)) return;
      m_index = GetU32(m_word.data());
      if (m_index >= torrent->PieceCount()) {
        ZVLog(4, "ZVSocket::OnReceive - %s:%i refered to a piece beyond EOF for %s", address, port,
              NameForLog().c_str());
        Close();
        return;
      }
      switch (static_cast<EMessageId>(m_messageType)) {
        case EMessageId::Have:
          peer->OnHave(m_index);
          ZVLog(4, "ZVSocket::OnReceive - %s:%i has piece %i of %s", address, port,
                static_cast<int>(m_index), NameForLog().c_str());
          SetState(ESocketState::Idle);
          return;
        case EMessageId::Request:
          if (!torrent->HasVerified(m_index)) {
            ZVLog(4, "ZVSocket::OnReceive - %s:%i requested piece %i which you do not have for %s",
                  address, port, static_cast<int>(m_index), NameForLog().c_str());
            Close();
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
      if (!ReadField(m_word.data(), 4)) return;
      m_begin = GetU32(m_word.data());
      if (m_begin >= torrent->PieceSize(m_index)) {
        ZVLog(4, "ZVSocket::OnReceive - %s:%i requested piece data beyond piece size for %s",
              address, port, NameForLog().c_str());
        Close();
        return;
      }
      if (m_messageType != static_cast<uint8_t>(EMessageId::Piece)) {
        ClearTarget();
        SetState(ESocketState::ReqLength);
        return;
      }
      m_blockLength = m_messageLength - 9;  // above 9, checked with the id
      CRefCountPtrT<IWireChunk> chunk = peer->FindRequest(m_index, m_begin, m_blockLength);
      if (!chunk || chunk->Data().size() < m_blockLength) {
        ZVLog(4, "ZVSocket::OnReceive - %s:%i is sending unexpected %s [%i]%i->%i", address, port,
              NameForLog().c_str(), static_cast<int>(m_index), static_cast<int>(m_begin),
              static_cast<int>(m_blockLength));
        Close();
        return;
      }
      m_chunk = std::move(chunk);
      m_chunkIdentity.store(m_chunk.get(), std::memory_order_release);
      ClearTarget();
      SetState(ESocketState::Block);
      return;
    }
    case ESocketState::ReqLength: {
      if (!ReadField(m_word.data(), 4)) return;
      const uint32_t length = GetU32(m_word.data());
      if (m_messageType == static_cast<uint8_t>(EMessageId::Request)) {
        ZVLog(4, "ZVSocket::OnReceive - %s:%i requested %s, [%i] %i -> %i", address, port,
              NameForLog().c_str(), static_cast<int>(m_index), static_cast<int>(m_begin),
              static_cast<int>(length));
        peer->OnRequest(m_index, m_begin, length);
      } else {
        ZVLog(4, "ZVSocket::OnReceive - %s:%i cancelled request [%i] %i -> %i", address, port,
              static_cast<int>(m_index), static_cast<int>(m_begin), static_cast<int>(length));
        peer->OnCancel(m_index, m_begin, length);
      }
      SetState(ESocketState::Idle);
      return;
    }
    case ESocketState::Block: {
      // A chunk withdrawn from this peer while its block was on the way (a
      // choke handed it back, it timed out) may not receive these bytes any
      // more. The remote did nothing wrong: we never sent a CANCEL. The rest
      // of the block is read and thrown away, and the whole block, the part
      // already in the chunk included, counts as junk; the connection stays.
      if (!m_chunk->IsAssignedTo(peer.get())) {
        DropChunk();
        ZVLog(4,
              "ZVSocket::OnReceive - %s:%i sent data too late for %s [%i]%i->%i, discarding it.",
              address, port, NameForLog().c_str(), static_cast<int>(m_index),
              static_cast<int>(m_begin), static_cast<int>(m_blockLength));
        // m_targetHave keeps the bytes already read, so the skip (or a close
        // during it) counts them with the rest.
        const uint32_t have = m_targetHave;
        m_target = nullptr;
        m_targetSize = 0;
        m_skipLeft = m_blockLength - have;
        m_missing = m_skipLeft;
        m_skipIsJunk = true;
        SetState(ESocketState::Skip);
        return;
      }
      // Straight into the chunk's data area.
      const bool done = ReadField(m_chunk->Data().data(), m_blockLength);
      if (!done) {
        if (m_lastResult > 100) m_chunk->Touch(ZVGetTick());
        return;
      }
      ZVLog(4, "ZVSocket::OnReceive - %s:%i sent %s [%i]%i->%i", address, port,
            NameForLog().c_str(), static_cast<int>(m_index), static_cast<int>(m_begin),
            static_cast<int>(m_blockLength));
      CRefCountPtrT<IWireChunk> chunk = std::move(m_chunk);
      DropChunk();
      if (peer->OnBlock(chunk)) m_events |= kEventBlock;
      SetState(ESocketState::Idle);
      return;
    }
    case ESocketState::Field: {
      const uint32_t bytes = static_cast<uint32_t>(m_fieldBuffer.size());
      if (bytes > 0 && !ReadField(m_fieldBuffer.data(), bytes)) return;
      // The bits after the last piece must be zero; a peer that sets them is
      // describing some other torrent.
      const uint32_t pieces = torrent->PieceCount();
      if ((pieces & 7u) != 0 && bytes > 0 &&
          (m_fieldBuffer[bytes - 1] & (0xFFu >> (pieces & 7u))) != 0) {
        ZVLog(4, "ZVSocket::OnRX - %s:%i sent a bitfield with spare bits set for %s, dropping connection.",
              address, port, NameForLog().c_str());
        Close();
        return;
      }
      ZVLog(4, "ZVSocket::OnRX - %s:%i sent a bitfield for %s", address, port,
            NameForLog().c_str());
      std::vector<uint8_t> field = std::move(m_fieldBuffer);
      m_fieldBuffer.clear();
      peer->OnBitfield(field);
      SetState(ESocketState::Idle);
      return;
    }
    case ESocketState::Skip:
      if (!SkipBytes()) return;
      if (std::exchange(m_skipIsJunk, false)) AddJunk(m_targetHave);
      ClearTarget();
      SetState(ESocketState::Idle);
      return;
    default:
      Close();
      return;
  }
}
