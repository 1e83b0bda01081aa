#include "peer/messages.h"

#include <iterator>
#include <string>
#include <utility>

#include "foundation/log.h"
#include "peer/socket.h"
#include "platform/tick.h"

const char* GetMessageName(int id) {
  static const char* const kNames[] = {"Choke",    "Unchoke", "Interested", "Not Interested", "Have",
                                       "Bitfield", "Request", "Piece",      "Cancel"};
  static_assert(std::size(kNames) == kLastMessageId + 1u);
  if (id >= 0 && id <= kLastMessageId) return kNames[id];
  if (id == kKeepAliveId) return "KeepAlive";
  return "Unknown";
}

uint32_t ExpectedMessageLength(uint8_t id, uint32_t field_bytes) {
  switch (static_cast<EMessageId>(id)) {
    case EMessageId::Choke:
    case EMessageId::Unchoke:
    case EMessageId::Interested:
    case EMessageId::NotInterested: return 1;
    case EMessageId::Have: return 5;
    case EMessageId::Bitfield: return 1 + field_bytes;
    case EMessageId::Request:
    case EMessageId::Cancel: return 13;
    case EMessageId::Piece: return 0;  // any length above 9
  }
  return 0;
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
  ZVLog(kLogSocket, "ZVSocket::SendChoked %s:%i, %sChoked", m_address.c_str(), m_port, choked ? "" : "Un-");
  return QueueMessage(BuildSimpleMessage(choked ? EMessageId::Choke : EMessageId::Unchoke));
}

bool ZVSocket::SendInterest(bool interested) {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocket, "ZVSocket::SendInterest %s:%i, %sInterested", m_address.c_str(), m_port,
        interested ? "" : "Not-");
  return QueueMessage(
      BuildSimpleMessage(interested ? EMessageId::Interested : EMessageId::NotInterested));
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
  const uint32_t length = chunk.Length();
  if (length == 0 || length > kMaxRequestLength) {
    ZVLog(kLogSocket, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i refused: a request is at most %i bytes.",
          m_address.c_str(), m_port, NameForLog().c_str(), static_cast<int>(chunk.PieceIndex()),
          static_cast<int>(chunk.Begin()), static_cast<int>(length),
          static_cast<int>(kMaxRequestLength));
    return false;
  }
  // One line per request: the torrent's name is copied only when a sink reads it.
  if (ZVLogActive()) {
    ZVLog(kLogSocketDetail, "ZVSocket::SendRequest %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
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
  if (m_reader.ChunkInTransfer() == chunk.get()) {
    ZVLog(kLogSocket, "ZVSocket::SendCancel - Chunk timed out during transfer, not bothering to Cancel.");
    return false;
  }
  ZVLog(kLogSocket, "ZVSocket::SendCancel %s:%i, %s, [%i] %i -> %i (%p)", m_address.c_str(), m_port,
        NameForLog().c_str(), static_cast<int>(chunk->PieceIndex()),
        static_cast<int>(chunk->Begin()), static_cast<int>(chunk->Length()),
        static_cast<const void*>(chunk.get()));
  return QueueMessage(
      BuildRequest(EMessageId::Cancel, chunk->PieceIndex(), chunk->Begin(), chunk->Length()));
}

bool ZVSocket::SendKeepAlive() {
  if (!IsWireReady()) return false;
  ZVLog(kLogSocketDetail, "ZVSocket::SendKeepAlive %s:%i, %s", m_address.c_str(), m_port,
        NameForLog().c_str());
  return QueueMessage(BuildKeepAlive());
}

