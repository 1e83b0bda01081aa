#pragma once
// The datagrams of the UDP tracker protocol: the connect request that buys a
// connection id, the announce that carries the same numbers as an HTTP
// announce, and the decoder of what comes back.
//
// Replies are outside input from anyone who can send us a datagram: the
// decoder takes a reply only when it is long enough for its action, carries
// the transaction id we sent and the action we asked for (or "error"). The
// source address is the caller's to check.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tracker/request.h"

constexpr uint64_t kUdpProtocolId = 0x41727101980ull;
// A datagram longer than this is cut when read; the peers it could still hold
// are far more than a reply hands over.
constexpr size_t kMaxUdpReplyBytes = 2048;
// How long a connection id may be used after the tracker gave it.
constexpr uint32_t kUdpConnectionIdLifeMs = 60000;

enum class EUdpAction : uint32_t { Connect = 0, Announce = 1, Scrape = 2, Error = 3 };

std::vector<uint8_t> BuildUdpConnect(uint32_t transaction_id);

// The announce for params; key is the torrent's tracker key as a number
// (UdpKeyOf), num_want the peers asked for.
std::vector<uint8_t> BuildUdpAnnounce(uint64_t connection_id, uint32_t transaction_id,
                                      const SAnnounceParams& params, uint32_t key, int32_t num_want);

// The 32-bit key the protocol carries, derived from the torrent's key text, so
// a tracker sees the same key every announce of a session.
uint32_t UdpKeyOf(std::string_view key);

struct SUdpReply {
  enum class EKind {
    Ignored,    // not an answer to what we asked: too short, another transaction or action
    Connected,  // connection_id holds the id
    Announced,  // interval, leechers, seeders, peers (6-byte records) hold the reply
    Error,      // message holds the tracker's text as it came
  };
  EKind kind = EKind::Ignored;
  uint64_t connection_id = 0;
  uint32_t interval = 0;
  uint32_t leechers = 0;
  uint32_t seeders = 0;
  std::vector<uint8_t> peers;
  std::string message;
};

// Decodes datagram as the reply to the request with transaction_id and
// action expected (Connect or Announce).
SUdpReply DecodeUdpReply(std::span<const uint8_t> datagram, uint32_t transaction_id, EUdpAction expected);
