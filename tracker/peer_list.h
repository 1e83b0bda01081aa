#pragma once
// The peer list of a tracker reply, in either of its two forms: "compact" (a
// byte string of 6-byte records, address and big-endian port) or a list of
// dictionaries with "ip", "port" and optionally "peer id".
//
// Only numeric IPv4 unicast addresses and ports 1..65535 are taken: a tracker
// must not be able to make us look up names of its choosing or dial
// broadcast or multicast addresses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tracker/tracker_host.h"

class CBEncode;

// Peers taken from one reply at most; the rest count as dropped.
constexpr size_t kMaxPeersPerReply = 200;

struct SPeerListResult {
  std::vector<STrackerPeer> peers;
  int dropped = 0;
  // The "peers" value was neither a list nor a byte string.
  bool bogus = false;
};

// Reads the "peers" member of a reply document. Entries carrying own_id are
// dropped.
SPeerListResult ExtractPeers(const CBEncode* document, const SPeerId& own_id, size_t cap = kMaxPeersPerReply);

// Reads a compact peer list (6-byte records: address, big-endian port), the
// form UDP trackers give; a partial record at the end is ignored.
SPeerListResult ExtractCompactPeers(std::span<const uint8_t> records, size_t cap = kMaxPeersPerReply);
