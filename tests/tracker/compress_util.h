// zlib helpers for tracker tests: the three body forms a tracker may send.
#pragma once

#include <zlib.h>

#include <string>

enum class ETestCoding { Gzip, Zlib, RawDeflate };

// Compresses data as a gzip member, a zlib stream or a bare deflate stream.
inline std::string Compress(const std::string& data, ETestCoding coding) {
  const int bits = coding == ETestCoding::Gzip ? 31 : coding == ETestCoding::Zlib ? 15 : -15;
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string{};
}
