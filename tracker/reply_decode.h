#pragma once
// Decoding of a raw HTTP tracker reply into its body: the status line and the
// headers are stripped, a chunked body is reassembled and a gzip or deflate
// body is inflated.
//
// The reply is outside input, read over plain HTTP from anyone on the path:
// every length is checked against the bytes that are really there, and
// inflation is one call into an area of at most 16 times the compressed size,
// so a small reply can never unpack into an unbounded amount of memory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The largest raw reply the tracker accepts; a longer one is dropped unread.
constexpr size_t kMaxTrackerReplyBytes = 32768;
// Inflation never produces more than this many times the compressed size.
constexpr size_t kMaxInflateRatio = 16;

// How the reply separates its lines, taken once from its first line break.
enum class ELineBreak : uint8_t {
  LfCr = 4,   // LF followed by CR
  Lf = 1,     // LF alone
  CrLf = 8,   // CR followed by LF
  Cr = 2,     // CR alone
  None = 15,  // no line break at all
};

ELineBreak DetectLineBreak(std::span<const uint8_t> data);

enum class EStripResult {
  Ok,           // body holds the decoded body (possibly empty)
  ZlibError,    // the body could not be inflated; status holds zlib's reason
  BadChunking,  // a chunk size is malformed or larger than the data
};

// Decodes raw (the bytes from the first byte of the status line to the last
// byte received) into body. On ZlibError, body holds the undecoded body and
// status the text for the zlib result; on BadChunking body is empty and the
// status is left alone (the caller reports the reply as erroneous). Logs its
// steps on the tracker channel.
[[nodiscard]] EStripResult StripExpand(std::span<const uint8_t> raw, std::vector<uint8_t>& body,
                                       std::string& status);

// True when raw already holds a whole reply: the headers are complete and
// either a Content-Length is given and that many body bytes have arrived, or
// the body is chunked and its last (size 0) chunk has arrived. A reply that
// says neither is complete only when the tracker closes the connection.
[[nodiscard]] bool ReplyLooksComplete(std::span<const uint8_t> raw);

// What the status line says about where the announce went.
struct SRedirect {
  bool redirect = false;  // 301, 302, 303, 307 or 308
  std::string location;   // the Location header's value ("" when missing)
};

// Reads the status line and, for a redirect, the Location header of raw.
[[nodiscard]] SRedirect ReadRedirect(std::span<const uint8_t> raw);
