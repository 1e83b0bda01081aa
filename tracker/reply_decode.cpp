#include "tracker/reply_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "foundation/log.h"
#include "tracker/text.h"

namespace {

// A reply with thousands of header lines would flood the tracker page.
constexpr int kMaxLoggedHeaderLines = 32;

bool IsBreak(uint8_t c) { return c == '\r' || c == '\n'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Reads lines of one reply with its line-break style. A break of the style's
// two-character pair consumes both characters; every other CR or LF is a
// break of its own.
class CLineReader {
 public:
  CLineReader(std::span<const uint8_t> data, ELineBreak style) : m_data(data), m_style(style) {}

  size_t Pos() const { return m_pos; }
  void SetPos(size_t pos) { m_pos = pos; }
  bool AtEnd() const { return m_pos >= m_data.size(); }
  uint8_t Peek() const { return m_data[m_pos]; }

  // Reads the line at the position (empty when the position is at a break).
  // With folding, a break followed by a space or a tab continues the line.
  // False when the position is already at the end of the data.
  bool ReadLine(bool fold, std::string& line) {
    line.clear();
    if (AtEnd()) return false;
    while (m_pos < m_data.size()) {
      const uint8_t c = m_data[m_pos];
      if (!IsBreak(c)) {
        line.push_back(static_cast<char>(c));
        ++m_pos;
        continue;
      }
      const size_t before = m_pos;
      SkipBreak();
      if (fold && m_pos < m_data.size() && (m_data[m_pos] == ' ' || m_data[m_pos] == '\t')) {
        line.append(m_pos - before + 1, ' ');
        ++m_pos;
        continue;
      }
      break;
    }
    return true;
  }

  // Steps over the line break at the position.
  void SkipBreak() {
    const uint8_t c = m_data[m_pos++];
    if (m_pos >= m_data.size()) return;
    const uint8_t next = m_data[m_pos];
    if ((m_style == ELineBreak::LfCr && c == '\n' && next == '\r') ||
        (m_style == ELineBreak::CrLf && c == '\r' && next == '\n'))
      ++m_pos;
  }

 private:
  std::span<const uint8_t> m_data;
  ELineBreak m_style;
  size_t m_pos = 0;
};

enum class ECoding { Identity, Gzip, Deflate };

struct SHeaders {
  ECoding coding = ECoding::Identity;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  size_t body_start = 0;  // offset of the body (== size when there is none)
  bool complete = false;  // the empty line that ends the headers was seen
};

// Splits a header line into tokens; the separators are tab, space, ':' and
// ',' (lists such as "gzip, chunked" are read element by element).
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::string_view(" \t:,").find(line[i]) != std::string_view::npos) ++i;
    const size_t start = i;
    while (i < line.size() && std::string_view(" \t:,").find(line[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

void ApplyHeader(std::string_view line, SHeaders& h) {
  const std::vector<std::string_view> tok = Tokens(line);
  if (tok.size() < 2) return;
  if (EqualsNoCase(tok[0], "content-encoding")) {
    // The last coding named is the outermost one applied.
    const std::string_view v = tok.back();
    if (EqualsNoCase(v, "gzip") || EqualsNoCase(v, "x-gzip"))
      h.coding = ECoding::Gzip;
    else if (EqualsNoCase(v, "deflate"))
      h.coding = ECoding::Deflate;
    else if (EqualsNoCase(v, "identity"))
      h.coding = ECoding::Identity;
  } else if (EqualsNoCase(tok[0], "transfer-encoding")) {
    for (size_t i = 1; i < tok.size(); ++i) {
      if (EqualsNoCase(tok[i], "chunked")) h.chunked = true;
    }
  } else if (EqualsNoCase(tok[0], "content-length")) {
    uint64_t v = 0;
    bool ok = !tok[1].empty() && tok[1].size() <= 12;
    for (char c : tok[1]) {
      if (c < '0' || c > '9')
        ok = false;
      else
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) h.content_length = v;
  }
}

SHeaders ReadHeaders(std::span<const uint8_t> data, ELineBreak style, bool log) {
  SHeaders h;
  CLineReader reader(data, style);
  std::string line;
  int logged = 0;
  while (reader.ReadLine(true, line)) {
    // The tracker's own bytes: escaped, or a header could drive the terminal
    // of whoever reads the log (-v prints it on stderr).
    if (log && logged++ < kMaxLoggedHeaderLines) ZVLog(kLogTracker, "%s", EscapeTrackerText(line).c_str());
    ApplyHeader(line, h);
    if (reader.AtEnd()) break;  // the reply has no body
    if (IsBreak(reader.Peek())) {
      reader.SkipBreak();  // the empty line that ends the headers
      h.complete = true;
      break;
    }
  }
  h.body_start = reader.Pos();
  return h;
}

// Parses a chunk-size line: hexadecimal digits (at most 64 bits' worth),
// then optional whitespace and an optional ";extension". A line without
// digits or with anything else after them is malformed.
std::optional<uint64_t> ParseChunkSize(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  uint64_t v = 0;
  bool any_digit = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;  // overflows 64 bits
    v = (v << 4) | static_cast<uint64_t>(d);
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != ';') return std::nullopt;
  return v;
}

enum class EDechunk { Ok, Malformed, Incomplete };

// Reassembles a chunked body starting at `from` into out. Every size is
// checked against the bytes that remain. A reply cut short inside the chunk
// sequence keeps what was whole (the tracker closed the connection; the
// bencode reader sees the missing tail), but a size beyond the data is a lie.
EDechunk Dechunk(std::span<const uint8_t> data, ELineBreak style, size_t from, std::vector<uint8_t>* out) {
  CLineReader reader(data, style);
  reader.SetPos(from);
  std::string line;
  while (true) {
    if (!reader.ReadLine(false, line)) return EDechunk::Incomplete;
    const std::optional<uint64_t> size = ParseChunkSize(line);
    if (!size) return EDechunk::Malformed;
    if (*size == 0) return EDechunk::Ok;
    const size_t remaining = data.size() - reader.Pos();
    if (*size > remaining) return EDechunk::Malformed;
    const size_t n = static_cast<size_t>(*size);
    if (out) out->insert(out->end(), data.begin() + reader.Pos(), data.begin() + reader.Pos() + n);
    reader.SetPos(reader.Pos() + n);
    if (reader.AtEnd()) return EDechunk::Incomplete;
    if (!IsBreak(reader.Peek())) return EDechunk::Malformed;
    reader.SkipBreak();
  }
}

const char* ZlibStatusText(int rc) {
  switch (rc) {
    case Z_NEED_DICT: return "Z_NEED_DICT - missing compressed stream header?";
    case Z_BUF_ERROR: return "Z_BUF_ERROR - not enough output buffer space to continue.";
    case Z_DATA_ERROR: return "Z_DATA_ERROR - corrupt or incompatible data format.";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR - inconsistent stream structure.";
    default: return nullptr;
  }
}

// One inflate call with Z_FINISH into an area of `cap` bytes. Returns zlib's
// result; out holds the bytes produced.
int InflateOnce(std::span<const uint8_t> in, int window_bits, size_t cap, std::vector<uint8_t>& out,
                size_t& consumed) {
  out.clear();
  consumed = 0;
  if (in.empty() || cap == 0) return Z_BUF_ERROR;
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Z_STREAM_ERROR;
  out.resize(cap);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(cap);
  const int rc = inflate(&zs, Z_FINISH);
  consumed = in.size() - zs.avail_in;
  out.resize(cap - zs.avail_out);
  inflateEnd(&zs);
  return rc;
}

}  // namespace

ELineBreak DetectLineBreak(std::span<const uint8_t> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const bool has_next = i + 1 < data.size();
    if (data[i] == '\n') return has_next && data[i + 1] == '\r' ? ELineBreak::LfCr : ELineBreak::Lf;
    if (data[i] == '\r') return has_next && data[i + 1] == '\n' ? ELineBreak::CrLf : ELineBreak::Cr;
  }
  return ELineBreak::None;
}

EStripResult StripExpand(std::span<const uint8_t> raw, std::vector<uint8_t>& body, std::string& status) {
  body.clear();
  const ELineBreak style = DetectLineBreak(raw);
  ZVLog(kLogTracker, "ZVTracker::StripExpand - Parsing headers...");
  const SHeaders h = ReadHeaders(raw, style, true);

  std::vector<uint8_t> payload;
  if (h.chunked) {
    if (Dechunk(raw, style, h.body_start, &payload) == EDechunk::Malformed) {
      ZVLog(kLogTracker, "ZVTracker::StripExpand - Malformed chunked body.");
      return EStripResult::BadChunking;
    }
  } else {
    payload.assign(raw.begin() + h.body_start, raw.end());
  }
  ZVLog(kLogTracker, "ZVTracker::StripExpand - Stripped %u bytes worth of HTTP headers.",
        static_cast<unsigned>(h.body_start));

  if (h.coding == ECoding::Identity) {
    body = std::move(payload);
    return EStripResult::Ok;
  }

  ZVLog(kLogTracker, "ZVTracker::StripExpand - Unpacking %s response.",
        h.coding == ECoding::Gzip ? "gzipped" : "deflated");
  const size_t cap = payload.size() * kMaxInflateRatio;
  size_t consumed = 0;
  int rc;
  if (h.coding == ECoding::Gzip) {
    // 32 + 15: a gzip or a zlib header, detected by zlib, 32 KiB window.
    rc = InflateOnce(payload, 47, cap, body, consumed);
  } else {
    // HTTP's "deflate" is the zlib format, but many servers send a bare
    // deflate stream under that name: try the wrapped form, then the raw one.
    rc = InflateOnce(payload, 15, cap, body, consumed);
    if (rc == Z_DATA_ERROR) rc = InflateOnce(payload, -15, cap, body, consumed);
  }
  // Only a stream that reached its end is a whole reply; a truncated one
  // (or one that needed more than the area) is an error.
  if (rc == Z_STREAM_END) {
    ZVLog(kLogTracker, "ZVTracker::StripExpand - Inflated RAW payload size from %u bytes to %u bytes.",
          static_cast<unsigned>(consumed), static_cast<unsigned>(body.size()));
    return EStripResult::Ok;
  }
  if (rc == Z_OK) rc = Z_BUF_ERROR;  // stopped short of the stream's end
  if (const char* text = ZlibStatusText(rc)) status = text;
  body = std::move(payload);
  ZVLog(kLogTracker, "ZVTracker::StripExpand - zLib error: %s", status.c_str());
  return EStripResult::ZlibError;
}

bool ReplyLooksComplete(std::span<const uint8_t> raw) {
  const SHeaders h = ReadHeaders(raw, DetectLineBreak(raw), false);
  if (!h.complete) return false;
  if (h.chunked) return Dechunk(raw, DetectLineBreak(raw), h.body_start, nullptr) != EDechunk::Incomplete;
  if (h.content_length) return raw.size() - h.body_start >= *h.content_length;
  return false;
}

SRedirect ReadRedirect(std::span<const uint8_t> raw) {
  SRedirect out;
  CLineReader reader(raw, DetectLineBreak(raw));
  std::string line;
  if (!reader.ReadLine(false, line)) return out;
  // "HTTP/1.1 302 Found": the code is the second token, exactly three digits.
  const std::vector<std::string_view> status = Tokens(line);
  if (status.size() < 2 || status[0].size() < 5 || !EqualsNoCase(status[0].substr(0, 5), "http/")) return out;
  const std::string_view code = status[1];
  if (code != "301" && code != "302" && code != "303" && code != "307" && code != "308") return out;
  out.redirect = true;
  while (reader.ReadLine(true, line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!EqualsNoCase(name, "location")) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.location = std::string(value);
    break;
  }
  return out;
}
