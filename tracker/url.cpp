/*
 * Splits and checks announce URLs, escapes request parameters and masks URLs for display. The
 * parser cuts from left to right (scheme, authority, then path and query) and returns at the first
 * fault, so its output is usable only when it returns None. The masker works on the raw text
 * without calling the parser, so it also accepts text the parser would refuse.
 */
#include "tracker/url.h"

#include <algorithm>
#include <cctype>

namespace {

// Spelled out as ASCII ranges so that the locale cannot let other bytes through unescaped.
bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a signed char above 0x7F
    // would give.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Host names and numeric IPv4 addresses: letters, digits, '-', '.', '_'.
bool IsHostChar(unsigned char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

// A path segment that looks like a personal token: long and made only of
// token characters (hex digits, base64url and the like).
bool IsOpaqueSegment(std::string_view seg) {
  // "announce" (8 characters) stays readable, while a 32-digit hex token is masked.
  if (seg.size() < 16) return false;
  for (unsigned char c : seg) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

EUrlError ParseTrackerUrl(std::string_view url, STrackerUrl& out) {
  // Clears what an earlier parse left and restores the defaults, http and port 80.
  out = STrackerUrl{};
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return EUrlError::BadCharacter;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return EUrlError::NoScheme;
  const std::string_view scheme = url.substr(0, sep);
  if (EqualsNoCase(scheme, "http")) {
    out.scheme = ETrackerScheme::Http;
  } else if (EqualsNoCase(scheme, "https")) {
    out.scheme = ETrackerScheme::Https;
    out.port = 443;
  } else if (EqualsNoCase(scheme, "udp")) {
    // Port 80 stays in place here, but a udp URL without a port is refused below, so that default
    // is never returned with success.
    out.scheme = ETrackerScheme::Udp;
  } else {
    return EUrlError::UnsupportedScheme;
  }

  std::string_view rest = url.substr(sep + 3);
  // The authority may end at '?' or '#' without any slash, as in "host?x=1".
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // Tested before the split at ':', or "user:pw@host" would be reported as a bad port. The same
  // goes for the colons inside a bracketed IPv6 literal.
  if (authority.find('@') != std::string_view::npos) return EUrlError::BadHost;
  if (!authority.empty() && authority.front() == '[') return EUrlError::BadHost;

  std::string_view host = authority;
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
    // Leading zeros are accepted: "00080" is 80.
    if (port_text.empty() || port_text.size() > 5) return EUrlError::BadPort;
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return EUrlError::BadPort;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return EUrlError::BadPort;
    out.port = static_cast<uint16_t>(port);
  } else if (out.scheme == ETrackerScheme::Udp) {
    return EUrlError::BadPort;
  }
  if (host.empty() || host.size() > 253) return EUrlError::BadHost;
  for (unsigned char c : host) {
    if (!IsHostChar(c)) return EUrlError::BadHost;
  }
  out.host.assign(host);

  const size_t fragment = tail.find('#');
  if (fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  if (tail.empty()) {
    out.path = "/";
  } else if (tail.front() == '?') {
    // A request target has to start with a slash, so "?x=1" becomes "/?x=1".
    out.path = "/";
    out.path.append(tail);
  } else {
    out.path.assign(tail);
  }
  return EUrlError::None;
}

const char* TrackerSchemeName(ETrackerScheme scheme) {
  switch (scheme) {
    case ETrackerScheme::Http: return "http";
    case ETrackerScheme::Https: return "https";
    case ETrackerScheme::Udp: return "udp";
  }
  return "?";
}

const char* UrlErrorText(EUrlError error) {
  switch (error) {
    case EUrlError::None: return "ok";
    case EUrlError::UnsupportedScheme: return "unsupported scheme";
    case EUrlError::BadCharacter: return "control byte or space in URL";
    case EUrlError::BadHost: return "bad host";
    case EUrlError::BadPort: return "bad port";
    case EUrlError::NoScheme: return "no scheme";
  }
  return "?";
}

std::string UrlEncode(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each byte, so a 20-byte hash reserves 60.
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (IsAsciiAlnum(b) || b == '-' || b == '.' || b == '_' || b == '(' || b == ')') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      // High half first: 0x7F becomes "%7F".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view bytes) {
  return UrlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string MaskUrlForDisplay(std::string_view url) {
  // Authority first: everything up to the first '/', '?' or '#' after "://".
  size_t pos = url.find("://");
  // Text without "://" is scanned from its start.
  pos = pos == std::string_view::npos ? 0 : pos + 3;
  const size_t authority_end = url.find_first_of("/?#", pos);
  std::string out(url.substr(0, authority_end));
  if (authority_end == std::string_view::npos) return out;

  std::string_view rest = url.substr(authority_end);
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const size_t query = rest.find('?');
  std::string_view path = rest.substr(0, query);

  // Path: mask opaque segments.
  size_t i = 0;
  // Slashes are copied one at a time, so "//" survives. Otherwise i moves to the segment's end,
  // which lies beyond i, so the loop always advances.
  while (i < path.size()) {
    if (path[i] == '/') {
      out.push_back('/');
      ++i;
      continue;
    }
    // min turns npos, meaning no further slash, into the end of the path.
    const size_t end = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, end - i);
    out.append(IsOpaqueSegment(seg) ? std::string_view("***") : seg);
    i = end;
  }
  if (query == std::string_view::npos) return out;

  // Query: keep the names, mask the values.
  out.push_back('?');
  std::string_view q = rest.substr(query + 1);
  size_t start = 0;
  while (start <= q.size()) {
    const size_t amp = std::min(q.find('&', start), q.size());
    std::string_view param = q.substr(start, amp - start);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      // A bare parameter has no name to keep, so it is judged like a path segment: "compact"
      // stays, a long token is masked.
      out.append(IsOpaqueSegment(param) ? std::string_view("***") : param);
    } else {
      out.append(param.substr(0, eq + 1));
      // An empty value stays empty, so the display still tells "k=" from a hidden value.
      if (eq + 1 < param.size()) out.append("***");
    }
    if (amp >= q.size()) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}
