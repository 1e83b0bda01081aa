#include "torrent/piece_hash.h"

#include <cryptopp/cpu.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "torrent/file_ctrl.h"

SSha1Digest ZVSha1(std::span<const uint8_t> data) {
  SSha1Digest out{};
  CryptoPP::SHA1 sha;
  sha.CalculateDigest(out.data(), data.data(), data.size());
  return out;
}

SSha1Digest ZeroSha1(uint32_t length) {
  // A torrent has at most two piece lengths (the last piece may be short), so
  // this stays tiny; the lock is taken once per piece checked.
  static std::mutex lock;
  static std::map<uint32_t, SSha1Digest> known;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = known.find(length);
    if (it != known.end()) return it->second;
  }
  CryptoPP::SHA1 sha;
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min<uint32_t>(length - done, static_cast<uint32_t>(zeros.size()));
    sha.Update(zeros.data(), n);
    done += n;
  }
  SSha1Digest digest{};
  sha.Final(digest.data());
  std::lock_guard<std::mutex> guard(lock);
  if (known.size() > 16) known.clear();  // never more than a few lengths at once
  known.emplace(length, digest);
  return digest;
}

bool AllZeroBytes(std::span<const uint8_t> bytes) {
  // The first byte is zero and every byte equals the one before it: one
  // memcmp, far faster than a loop over bytes.
  if (bytes.empty()) return true;
  return bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

std::string Sha1Provider() { return CryptoPP::SHA1().AlgorithmProvider(); }

bool Sha1UsesCpuExtensions() {
#if CRYPTOPP_BOOL_X86 || CRYPTOPP_BOOL_X32 || CRYPTOPP_BOOL_X64
  return CryptoPP::HasSHA();
#elif CRYPTOPP_BOOL_ARMV8
  return CryptoPP::HasSHA1();
#else
  return false;
#endif
}

SPieceCheck CheckPieceData(ZVFileCtrl& files, uint32_t index, std::span<const uint8_t, 20> expected,
                           std::vector<uint8_t>* buffer) {
  SPieceCheck result;
  const uint32_t size = files.PieceSize(index);
  buffer->resize(size);
  if (size == 0) return result;
  const uint32_t got = files.ReadPiece(*buffer, index);
  result.complete = got == size;
  if (result.complete) {
    const SSha1Digest digest = ZVSha1(*buffer);
    result.passed = std::memcmp(digest.data(), expected.data(), digest.size()) == 0;
  }
  if (!result.passed) {
    result.all_zero = std::all_of(buffer->begin(), buffer->begin() + got, [](uint8_t b) { return b == 0; });
  } else {
    result.all_zero = false;
  }
  return result;
}
