#pragma once
// Tracker URLs: the splitter that turns an announce URL from a metainfo file
// into host, port and request path, the escaping of byte-string request
// parameters, and the display form of a URL that keeps private-tracker
// passkeys out of logs and status texts.
//
// Announce URLs come from .torrent files, which are outside input: the
// splitter refuses anything that could smuggle bytes into the request line or
// the Host header (control bytes, spaces, DEL, user information), and every
// scheme the client does not speak (it speaks http, https and udp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Why a URL was refused.
enum class EUrlError {
  None,
  UnsupportedScheme,  // anything but http://, https:// and udp://
  BadCharacter,       // a byte <= 0x20 or 0x7F anywhere in the text
  BadHost,            // empty host, user information, IPv6 literal, bad character
  BadPort,            // not 1..65535, or none given for udp://
  NoScheme,           // no "scheme://" prefix
};

enum class ETrackerScheme : uint8_t { Http, Https, Udp };

// "http", "https" or "udp".
const char* TrackerSchemeName(ETrackerScheme scheme);

struct STrackerUrl {
  std::string host;
  uint16_t port = 80;
  // Everything after the host and port, query included; "/" when the URL has
  // no path. A fragment ('#...') is dropped: it never goes on the wire.
  std::string path;
  ETrackerScheme scheme = ETrackerScheme::Http;
};

// Splits an http://, https:// (port 443 unless given) or udp:// URL (a udp:// URL must name its port: the
// protocol has no usual one). The scheme is compared without regard to case; the
// host keeps its case; the path and query keep their bytes exactly.
[[nodiscard]] EUrlError ParseTrackerUrl(std::string_view url, STrackerUrl& out);

// A short reason text for logs ("unsupported scheme", ...).
const char* UrlErrorText(EUrlError error);

// Escapes a byte string for a request parameter: every byte except the
// letters, digits and - . _ ( ) becomes '%' and two upper-case hexadecimal
// digits. DEL (0x7F) is escaped too: a control byte in a request target makes
// strict HTTP front-ends answer 400.
std::string UrlEncode(std::span<const uint8_t> bytes);
std::string UrlEncode(std::string_view bytes);

// The URL as it may be logged and shown: every query value and every long
// opaque path segment (a passkey) becomes "***"; scheme, host, port and the
// other path segments stay. The full text stays in memory only.
std::string MaskUrlForDisplay(std::string_view url);
