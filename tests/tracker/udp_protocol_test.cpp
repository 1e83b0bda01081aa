/*
 * Checks UDP tracker datagrams in both directions without a socket. Words() lays bytes out by
 * hand, so decoded replies and built requests are compared with an encoding independent of the
 * code under test. Peer bytes from a decoded announce then go through ExtractCompactPeers, which
 * turns six-byte records into addresses and counts those it drops.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/peer_list.h"
#include "tracker/udp_protocol.h"

namespace {

using SBytes = std::vector<uint8_t>;

// Each word goes out high byte first and tail follows unchanged: Words({3}, "go") gives 00 00 00
// 03 67 6f.
SBytes Words(std::initializer_list<uint32_t> words, const std::string& tail = "") {
  SBytes b;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

constexpr uint32_t kTid = 0xCAFEF00D;

TEST(DecodeUdpReply, TakesOnlyReplysToWhatWasAsked) {
  const std::string peers("\x0a\x00\x00\x01\x1a\xe1\x7f\x00\x00\x02\x00\x50\x01\x02", 14);
  struct SCase {
    const char* what;
    SBytes datagram;
    // The action of the request awaiting an answer; the datagram's first word holds the reply's
    // own. An error (3) is accepted although the two differ.
    EUdpAction expected;
    SUdpReply::EKind kind;
  } cases[] = {
      {"connect", Words({0, kTid, 0x01234567, 0x89ABCDEF}), EUdpAction::Connect, SUdpReply::EKind::Connected},
      {"connect, one byte short", Words({0, kTid, 0x01234567}, "\x89\xAB\xCD"), EUdpAction::Connect,
       SUdpReply::EKind::Ignored},
      {"connect for another transaction", Words({0, kTid + 1, 1, 2}), EUdpAction::Connect,
       SUdpReply::EKind::Ignored},
      {"announce when connect was asked", Words({1, kTid, 900, 1, 2}), EUdpAction::Connect,
       SUdpReply::EKind::Ignored},
      {"connect when announce was asked", Words({0, kTid, 1, 2, 3}), EUdpAction::Announce,
       SUdpReply::EKind::Ignored},
      {"announce", Words({1, kTid, 900, 3, 1}, peers), EUdpAction::Announce, SUdpReply::EKind::Announced},
      {"announce, header short", Words({1, kTid, 900, 3}, "\x00\x00\x00"), EUdpAction::Announce,
       SUdpReply::EKind::Ignored},
      {"scrape action", Words({2, kTid, 0, 0, 0}), EUdpAction::Announce, SUdpReply::EKind::Ignored},
      {"error", Words({3, kTid}, "go away"), EUdpAction::Announce, SUdpReply::EKind::Error},
      {"error for another transaction", Words({3, kTid ^ 0x100}, "go away"), EUdpAction::Connect,
       SUdpReply::EKind::Ignored},
      {"seven bytes", SBytes(7, 0), EUdpAction::Connect, SUdpReply::EKind::Ignored},
      {"nothing", SBytes{}, EUdpAction::Announce, SUdpReply::EKind::Ignored},
  };
  for (const SCase& c : cases) {
    const SUdpReply r = DecodeUdpReply(c.datagram, kTid, c.expected);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    // Branching on the returned kind means a wrong kind fails above without also comparing fields
    // that do not belong to it.
    if (r.kind == SUdpReply::EKind::Connected) {
      EXPECT_EQ(r.connection_id, 0x0123456789ABCDEFull) << c.what;
    }
    if (r.kind == SUdpReply::EKind::Error) {
      EXPECT_EQ(r.message, "go away") << c.what;
    }
    if (r.kind == SUdpReply::EKind::Announced) {
      EXPECT_EQ(r.interval, 900u);
      EXPECT_EQ(r.leechers, 3u);
      EXPECT_EQ(r.seeders, 1u);
      // Two whole records; the two bytes after them are not an address.
      ASSERT_EQ(r.peers.size(), 12u);
      const SPeerListResult list = ExtractCompactPeers(r.peers);
      ASSERT_EQ(list.peers.size(), 2u);
      EXPECT_EQ(list.peers[0].address, "10.0.0.1");
      EXPECT_EQ(list.peers[0].port, 6881);
      EXPECT_EQ(list.peers[1].address, "127.0.0.2");
      EXPECT_EQ(list.peers[1].port, 80);
    }
  }
}

TEST(ExtractCompactPeers, DropsUndialableRecordsAndKeepsTheCap) {
  const SBytes records = {0,   0, 0, 1, 0, 80,  // 0.0.0.0/8
                          224, 0, 0, 1, 0, 80,  // multicast
                          10,  0, 0, 5, 0, 0,   // port 0
                          10,  0, 0, 6, 0, 81, 10, 0, 0, 7, 0, 82};
  const SPeerListResult all = ExtractCompactPeers(records);
  ASSERT_EQ(all.peers.size(), 2u);
  EXPECT_EQ(all.dropped, 3);
  // With a cap of 1 the first usable record stays, and the second counts as dropped beside the
  // three bad ones: 3 + 1 = 4.
  const SPeerListResult capped = ExtractCompactPeers(records, 1);
  ASSERT_EQ(capped.peers.size(), 1u);
  EXPECT_EQ(capped.peers[0].address, "10.0.0.6");
  EXPECT_EQ(capped.dropped, 4);
}

TEST(BuildUdpRequests, FollowTheWireLayout) {
  const SBytes connect = BuildUdpConnect(kTid);
  EXPECT_EQ(connect, Words({0x417, 0x27101980, 0, kTid}));

  SAnnounceParams p;
  // Hash bytes run from 0x00 to 0x13 and peer id bytes from 0x80 to 0x93, so swapping the fields
  // would show.
  for (size_t i = 0; i < 20; ++i) {
    p.info_hash[i] = static_cast<uint8_t>(i);
    p.peer_id[i] = static_cast<uint8_t>(0x80 + i);
  }
  p.downloaded = 0x100000001LL;
  p.left = -5;  // never negative on the wire
  p.uploaded = 7;
  p.port = 0xBEEF;
  p.event = ETrackerEvent::Completed;
  const SBytes a = BuildUdpAnnounce(0x1122334455667788ull, kTid, p, 0xA1B2C3D4, 75);
  SBytes want = Words({0x11223344, 0x55667788, 1, kTid});
  want.insert(want.end(), p.info_hash.begin(), p.info_hash.end());
  want.insert(want.end(), p.peer_id.begin(), p.peer_id.end());
  // In order: downloaded as 1, 1 (its high half must survive), left -5 clamped to 0, 0, uploaded
  // as 0, 7, event 1 for completed, address 0, the key, and 75 peers wanted.
  const SBytes rest = Words({1, 1, 0, 0, 0, 7, 1, 0, 0xA1B2C3D4, 75});
  want.insert(want.end(), rest.begin(), rest.end());
  // The port takes two bytes, high byte first, and ends the request at 98 bytes.
  want.push_back(0xBE);
  want.push_back(0xEF);
  EXPECT_EQ(a, want);
  // The key number is the same for the same key text, and differs for another.
  EXPECT_EQ(UdpKeyOf("Ab12Cd"), UdpKeyOf("Ab12Cd"));
  EXPECT_NE(UdpKeyOf("Ab12Cd"), UdpKeyOf("Ab12Ce"));
}

}  // namespace
