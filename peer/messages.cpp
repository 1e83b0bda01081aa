/*
 * Builds outgoing peer messages as byte buffers and gives the name and expected length prefix for
 * a message id. A prefix counts the id byte and the payload but not its own four bytes, so a
 * message takes four bytes more than its prefix says.
 */
#include "peer/messages.h"

const char* GetMessageName(int id) {
  static const char* const kNames[] = {"Choke",    "Unchoke", "Interested", "Not Interested", "Have",
                                       "Bitfield", "Request", "Piece",      "Cancel"};
  // A new last id without a name fails to compile here instead of reading past the table.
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
    // The id and three 4-byte numbers: 1 + 3 * 4 = 13.
    case EMessageId::Cancel: return 13;
    case EMessageId::Piece: return 0;  // any length above 9
  }
  return 0;
}

std::vector<uint8_t> BuildSimpleMessage(EMessageId id) { return {0, 0, 0, 1, static_cast<uint8_t>(id)}; }

std::vector<uint8_t> BuildHaves(std::span<const uint32_t> indexes) {
  // Four prefix bytes and a length of 5 make 9 per HAVE: three indexes fill 27 bytes, none gives
  // an empty buffer.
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

std::vector<uint8_t> BuildRequest(EMessageId id, const SBlock& block) {
  std::vector<uint8_t> out;
  AppendRequest(out, id, block);
  return out;
}

void AppendRequest(std::vector<uint8_t>& out, EMessageId id, const SBlock& block) {
  const size_t at = out.size();
  out.resize(at + 17);
  // Taken after the resize, which may move the buffer. With one 17-byte request already in out,
  // the new one fills bytes 17 to 33.
  uint8_t* p = out.data() + at;
  PutU32(p, 13);
  p[4] = static_cast<uint8_t>(id);
  PutU32(p + 5, block.piece.value);
  PutU32(p + 9, block.begin);
  PutU32(p + 13, block.length);
}

std::vector<uint8_t> BuildKeepAlive() { return {0, 0, 0, 0}; }
