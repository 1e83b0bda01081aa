#include "torrent/piece_hash.h"

#include <cryptopp/cpu.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

#include "torrent/file_ctrl.h"

SSha1Digest ZVSha1(std::span<const uint8_t> data) {
  SSha1Digest out{};
  CryptoPP::SHA1 sha;
  sha.CalculateDigest(out.data(), data.data(), data.size());
  return out;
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
