#pragma once
// The peer-wire messages: a 4-byte big-endian length, a 1-byte id, then the
// payload; a length of 0 is a keep-alive. This client downloads only, so it
// never sends a PIECE.
//
// The builders return one whole message (several for HAVE) in one buffer, so a
// connection queues each with a single send.
#include <cstdint>
#include <span>
#include <vector>

#include "torrent/block.h"

enum class EMessageId : uint8_t {
  Choke = 0,
  Unchoke = 1,
  Interested = 2,
  NotInterested = 3,
  Have = 4,
  Bitfield = 5,
  Request = 6,
  Piece = 7,
  Cancel = 8,
};
// The highest id this client knows; higher ones are skipped by their length.
constexpr uint8_t kLastMessageId = static_cast<uint8_t>(EMessageId::Cancel);
// Internal id of a keep-alive (it has no id on the wire).
constexpr int kKeepAliveId = 254;

// "Choke" ... "Cancel" for 0..8, "KeepAlive" for 254, "Unknown" otherwise.
const char* GetMessageName(int id);

// The largest request this client sends: peers reject or disconnect on more.
constexpr uint32_t kMaxRequestLength = 16384;

// The largest length prefix accepted from a peer: a PIECE of the largest
// request we send, our own BITFIELD, or a REQUEST/CANCEL, whichever is longest.
// Anything longer is a peer gone wrong and drops the connection.
constexpr uint32_t MaxMessageLength(uint32_t field_bytes) {
  uint32_t cap = 9 + kMaxRequestLength;
  if (field_bytes < 0xFFFFFFFFu && 1 + field_bytes > cap) cap = 1 + field_bytes;
  return cap < 13 ? 13 : cap;
}

// The length prefix a message of this id must carry: for the fixed layouts the
// exact value, 0 for PIECE (variable) and for unknown ids.
uint32_t ExpectedMessageLength(uint8_t id, uint32_t field_bytes);

// Big-endian helpers.
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One message without payload (ids 0..3).
std::vector<uint8_t> BuildSimpleMessage(EMessageId id);
// HAVE messages for every index, in the order given, in one buffer.
std::vector<uint8_t> BuildHaves(std::span<const uint32_t> indexes);
// BITFIELD: header and body in one buffer.
std::vector<uint8_t> BuildBitfield(std::span<const uint8_t> field);
// REQUEST or CANCEL.
std::vector<uint8_t> BuildRequest(EMessageId id, const SBlock& block);
// Appends one REQUEST or CANCEL to out (several in one buffer leave in one send).
void AppendRequest(std::vector<uint8_t>& out, EMessageId id, const SBlock& block);
std::vector<uint8_t> BuildKeepAlive();
