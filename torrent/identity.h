// The torrent's identity towards trackers and peers: a 20-byte peer ID
// ("-ZVDemo-" and 12 letters or digits) and a 6-character tracker key, both
// taken from one SHA-1 digest over a random seed, the tick, the torrent file and
// the info hash. A torrent keeps its identity across restarts through its resume
// data, but only an identity of exactly the right form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "torrent/metainfo.h"

inline constexpr std::string_view kPeerIdPrefix = "-ZVDemo-";

struct SIdentity {
  std::array<uint8_t, 20> peer_id{};
  std::array<uint8_t, 6> key{};
};

// The digest as text: 27 six-bit values taken from the low end of a bit buffer,
// 0-25 'A'-'Z', 26-51 'a'-'z', 52-61 '0'-'9'; 62 and 63 give no character, so the
// text has at most 27 characters.
std::string EncodeDigestText(std::span<const uint8_t, 20> digest);

// What the identity digest is taken over.
struct SIdentitySeed {
  uint64_t x = 0;         // (r + 1) * (t + 1) + t0
  int64_t file_time = 0;  // the torrent file's creation time, seconds since 1970; 0 unknown
  std::string torrent_path;
  SInfoHash info_hash{};
};

// The identity for a seed: the digest of the seed's bytes, then IdentityFromDigest.
SIdentity MakeIdentity(const SIdentitySeed& seed);
// Key = the first 6 characters of the digest text, peer ID = the prefix and
// characters 7 to 18. When the text is shorter than the 18 characters needed (ten
// or more values of 62 or 63), the digest of the digest supplies more.
SIdentity IdentityFromDigest(std::span<const uint8_t, 20> digest);

// A fresh seed: r from the secure random source, t the tick now, t0 the
// construction tick; the file time from the file system where it records one.
SIdentitySeed NewIdentitySeed(uint32_t construction_tick, const std::string& torrent_path,
                              const SInfoHash& info_hash);

// True for a key of exactly 6 letters or digits.
bool IsValidTrackerKey(std::span<const uint8_t> key);
// True for exactly 20 bytes: the prefix, then 12 letters or digits.
bool IsValidPeerId(std::span<const uint8_t> id);
