/*
 * Builds the two request datagrams and decodes the replies, with every number in big-endian order.
 * The builders append fields in wire order, so moving one append shifts every later field for the
 * tracker. The decoder tests the length ahead of its reads, because the Get helpers do not. No
 * state is kept here: the caller holds the transaction and connection ids between a request and
 * its reply.
 */
#include "tracker/udp_protocol.h"

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
// No bounds check: the caller must have made sure that at + 4 bytes exist. Each byte is widened to
// uint32_t first, since shifting a promoted int by 24 could reach its sign bit.
uint32_t Get32(std::span<const uint8_t> in, size_t at) {
  return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
         uint32_t{in[at + 3]};
}
uint64_t Get64(std::span<const uint8_t> in, size_t at) {
  return (uint64_t{Get32(in, at)} << 32) | Get32(in, at + 4);
}

// The protocol's event numbers differ from the order of ETrackerEvent.
uint32_t EventNumber(ETrackerEvent event) {
  switch (event) {
    case ETrackerEvent::None: return 0;
    case ETrackerEvent::Completed: return 1;
    case ETrackerEvent::Started: return 2;
    case ETrackerEvent::Stopped: return 3;
  }
  return 0;
}

// A plain cast would turn -1 into 2^64 - 1, a huge total on the wire.
uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

std::vector<uint8_t> BuildUdpConnect(uint32_t transaction_id) {
  std::vector<uint8_t> out;
  out.reserve(16);
  Put64(out, kUdpProtocolId);
  Put32(out, static_cast<uint32_t>(EUdpAction::Connect));
  Put32(out, transaction_id);
  return out;
}

std::vector<uint8_t> BuildUdpAnnounce(uint64_t connection_id, uint32_t transaction_id,
                                      const SAnnounceParams& params, uint32_t key, int32_t num_want) {
  std::vector<uint8_t> out;
  // 16 bytes of header, 40 of hash and peer ID, 24 of totals, 16 for event, address, key and peer
  // count, 2 for the port: 98.
  out.reserve(98);
  Put64(out, connection_id);
  Put32(out, static_cast<uint32_t>(EUdpAction::Announce));
  Put32(out, transaction_id);
  out.insert(out.end(), params.info_hash.begin(), params.info_hash.end());
  out.insert(out.end(), params.peer_id.begin(), params.peer_id.end());
  Put64(out, NonNegative(params.downloaded));
  Put64(out, NonNegative(params.left));
  Put64(out, NonNegative(params.uploaded));
  Put32(out, EventNumber(params.event));
  Put32(out, 0);  // the address: the tracker takes the datagram's source
  Put32(out, key);
  Put32(out, static_cast<uint32_t>(num_want));
  out.push_back(static_cast<uint8_t>(params.port >> 8));
  out.push_back(static_cast<uint8_t>(params.port));
  return out;
}

uint32_t UdpKeyOf(std::string_view key) {
  // The multiplication wraps modulo 2^32 by design; an empty key yields this start value.
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

SUdpReply DecodeUdpReply(std::span<const uint8_t> datagram, uint32_t transaction_id, EUdpAction expected) {
  SUdpReply reply;
  // The size test must come first, as Get32 reads bytes 4 to 7. Every early return hands back the
  // default kind, Ignored.
  if (datagram.size() < 8 || Get32(datagram, 4) != transaction_id) return reply;
  const uint32_t action = Get32(datagram, 0);
  if (action == static_cast<uint32_t>(EUdpAction::Error)) {
    reply.kind = SUdpReply::EKind::Error;
    // Exactly 8 bytes give an empty message.
    reply.message.assign(datagram.begin() + 8, datagram.end());
    return reply;
  }
  if (action != static_cast<uint32_t>(expected)) return reply;
  if (expected == EUdpAction::Connect) {
    if (datagram.size() < 16) return reply;
    reply.kind = SUdpReply::EKind::Connected;
    reply.connection_id = Get64(datagram, 8);
    return reply;
  }
  if (expected != EUdpAction::Announce || datagram.size() < 20) return reply;
  reply.kind = SUdpReply::EKind::Announced;
  reply.interval = Get32(datagram, 8);
  reply.leechers = Get32(datagram, 12);
  reply.seeders = Get32(datagram, 16);
  // A partial record at the end is not an address.
  const size_t records = (datagram.size() - 20) / 6;
  // Only whole 6-byte records are copied: a 33-byte datagram has 13 bytes after the header, so 2
  // records (12 bytes) are kept and 1 byte is dropped. With 20 bytes the list is empty.
  reply.peers.assign(datagram.begin() + 20, datagram.begin() + 20 + static_cast<std::ptrdiff_t>(records * 6));
  return reply;
}
