// UDP tracker replies come from anyone who can reach our port: the decoder
// and the compact peer reading must hold for any datagram, whatever the
// transaction id and action asked for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tracker/peer_list.h"
#include "tracker/udp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxUdpReplyBytes) size = kMaxUdpReplyBytes;
  const std::span<const uint8_t> datagram(data, size);
  // The transaction id asked for: the one the datagram carries when it has
  // one, so the decoding behind the id check is reached.
  const uint32_t tid = size >= 8 ? (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) |
                                       (uint32_t{data[6]} << 8) | uint32_t{data[7]}
                                 : 0;
  for (EUdpAction expected : {EUdpAction::Connect, EUdpAction::Announce}) {
    const SUdpReply reply = DecodeUdpReply(datagram, tid, expected);
    if (reply.kind == SUdpReply::EKind::Announced) {
      if (reply.peers.size() % 6 != 0 || reply.peers.size() + 20 > size) __builtin_trap();
      const SPeerListResult peers = ExtractCompactPeers(reply.peers);
      if (peers.peers.size() > kMaxPeersPerReply) __builtin_trap();
      for (const STrackerPeer& p : peers.peers) {
        if (p.port == 0 || p.address.empty()) __builtin_trap();
      }
    }
    if (reply.kind == SUdpReply::EKind::Error && reply.message.size() + 8 != size) __builtin_trap();
    if (reply.kind == SUdpReply::EKind::Connected && size < 16) __builtin_trap();
    // A reply for another transaction is never taken.
    if (reply.kind != SUdpReply::EKind::Ignored &&
        DecodeUdpReply(datagram, tid ^ 1u, expected).kind != SUdpReply::EKind::Ignored)
      __builtin_trap();
  }
  return 0;
}
