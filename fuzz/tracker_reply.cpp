// Tracker replies are read from anyone on the plain-HTTP path: the header
// stripping, chunk reassembly, inflation, bencode parse and peer-list reading
// must hold for any bytes. Inputs are cut at the raw reply cap the tracker
// applies before decoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "bencode/stream.h"
#include "tracker/peer_list.h"
#include "tracker/reply_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxTrackerReplyBytes) size = kMaxTrackerReplyBytes;
  const std::span<const uint8_t> raw(data, size);
  (void)ReplyLooksComplete(raw);
  std::vector<uint8_t> body;
  std::string status;
  if (StripExpand(raw, body, status) != EStripResult::Ok) return 0;
  if (body.size() > kMaxTrackerReplyBytes * kMaxInflateRatio) __builtin_trap();
  CByteViewStream stream(body);
  CBEncode doc(stream, EBKind::String, 1, SBEncodeLimits::Network());
  int64_t v = 0;
  (void)CBEncode::GetInt("interval", &doc, v, 60, 3600, 300);
  const SPeerId own{};
  const SPeerListResult peers = ExtractPeers(&doc, own);
  if (peers.peers.size() > kMaxPeersPerReply) __builtin_trap();
  for (const STrackerPeer& p : peers.peers) {
    if (p.port == 0 || p.address.empty()) __builtin_trap();
  }
  return 0;
}
