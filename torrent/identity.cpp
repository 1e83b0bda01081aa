/*
 * Derives a torrent's peer ID and tracker key from one seed and checks the form of such values.
 * NewIdentitySeed gathers the inputs, MakeIdentity turns them into bytes and hashes them, and
 * IdentityFromDigest cuts the digest's text into the two fields. No state is shared between calls,
 * so an equal seed gives an equal identity.
 */
#include "torrent/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <cryptopp/sha.h>

#include "platform/random.h"
#include "platform/tick.h"

namespace {

bool IsAlnum(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Shifting out byte by byte keeps the digest independent of the host's byte order: 0x0102 becomes
// 02 01 and six zeros.
void PutLE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int64_t FileBirthTime(const std::string& path) {
  struct statx sx;
  // statx can succeed on a file system that records no birth time; only the returned mask tells
  // whether stx_btime was filled in.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return static_cast<int64_t>(sx.stx_btime.tv_sec);
  }
  return 0;
}

}  // namespace

std::string EncodeDigestText(std::span<const uint8_t, 20> digest) {
  std::string text;
  uint32_t bits = 0;
  int have = 0;
  size_t next = 0;
  // 160 bits make 26 full values and one of the 4 bits left over. That last value is at most 15,
  // so it always yields a letter.
  for (int step = 0; step < 27; ++step) {
    if (have < 6 && next < digest.size()) {
      bits |= static_cast<uint32_t>(digest[next++]) << have;
      have += 8;
    }
    // A first byte of 0x41 gives 1, so 'B'; its upper two bits stay in the buffer below the next
    // byte.
    uint32_t v = bits & 63;
    bits >>= 6;
    have = have >= 6 ? have - 6 : 0;
    if (v < 26) {
      text += static_cast<char>('A' + v);
    } else if (v < 52) {
      text += static_cast<char>('a' + (v - 26));
    } else if (v < 62) {
      text += static_cast<char>('0' + (v - 52));
    }
  }
  return text;
}

SIdentity MakeIdentity(const SIdentitySeed& seed) {
  std::vector<uint8_t> buf;
  buf.reserve(16 + seed.torrent_path.size() + 20 + 9);
  PutLE64(buf, seed.x);
  PutLE64(buf, static_cast<uint64_t>(seed.file_time));
  buf.insert(buf.end(), seed.torrent_path.begin(), seed.torrent_path.end());
  buf.insert(buf.end(), seed.info_hash.begin(), seed.info_hash.end());
  buf.insert(buf.end(), kPeerIdPrefix.begin(), kPeerIdPrefix.end());
  // The zero byte is hashed too; leaving it out would change the identity a seed gives.
  buf.push_back(0);

  std::array<uint8_t, 20> digest;
  CryptoPP::SHA1().CalculateDigest(digest.data(), buf.data(), buf.size());
  return IdentityFromDigest(digest);
}

SIdentity IdentityFromDigest(std::span<const uint8_t, 20> first) {
  std::array<uint8_t, 20> digest;
  std::copy(first.begin(), first.end(), digest.begin());
  std::string text = EncodeDigestText(digest);
  // Each round adds at least one letter, so the loop ends.
  while (text.size() < 18) {
    CryptoPP::SHA1().CalculateDigest(digest.data(), digest.data(), digest.size());
    text += EncodeDigestText(digest);
  }

  SIdentity id;
  std::memcpy(id.key.data(), text.data(), 6);
  std::memcpy(id.peer_id.data(), kPeerIdPrefix.data(), kPeerIdPrefix.size());
  // Characters 0-5 went to the key and 6-17 go here, so the peer ID does not repeat the key's part
  // of the text.
  std::memcpy(id.peer_id.data() + 8, text.data() + 6, 12);
  return id;
}

SIdentitySeed NewIdentitySeed(uint32_t construction_tick, const std::string& torrent_path,
                              const SInfoHash& info_hash) {
  // r from the secure source, all 64 bits of it: the key is what a tracker uses
  // to recognise us across address changes, so it must not be guessable.
  uint64_t r = 0;
  ZVSecureRandom(&r, sizeof r);
  const uint32_t t1 = ZVGetTick() + 1;  // wraps in 32 bits
  SIdentitySeed seed;
  seed.x = (r + 1) * uint64_t{t1} + construction_tick;
  seed.file_time = FileBirthTime(torrent_path);
  seed.torrent_path = torrent_path;
  seed.info_hash = info_hash;
  return seed;
}

bool IsValidTrackerKey(std::span<const uint8_t> key) {
  if (key.size() != 6) return false;
  for (uint8_t c : key) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

bool IsValidPeerId(std::span<const uint8_t> id) {
  if (id.size() != 20) return false;
  // The length test above must come first: memcmp reads eight bytes.
  if (std::memcmp(id.data(), kPeerIdPrefix.data(), kPeerIdPrefix.size()) != 0) return false;
  for (size_t i = kPeerIdPrefix.size(); i < id.size(); ++i) {
    if (!IsAlnum(id[i])) return false;
  }
  return true;
}
