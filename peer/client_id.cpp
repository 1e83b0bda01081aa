/*
 * Turns a peer ID into display text. FormatPeerId picks the style and, for the client style,
 * escapes whatever IdentifyClient returns. IdentifyClient decides from the first eight bytes,
 * testing for dashes at fixed places and then for a zero fifth byte; the first layout that fits
 * wins, and an ID that fits none is shown in hexadecimal. No state is kept between calls.
 */
#include "peer/client_id.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "peer/wire.h"  // EscapePeerBytes, HexBytes

namespace {

struct SClientName {
  char code[3];
  const char* name;
};

// Azureus-style "-XXabcd-" prefixes, tested in this order.
constexpr SClientName kDashClients[] = {
    {"AZ", "Azureus"},       {"AR", "Arctic"},       {"BB", "BitBuddy"},   {"BS", "BitSlave"},
    {"BX", "Bittorrent X"},  {"CT", "CTorrent"},     {"LT", "libtorrent"}, {"ZV", "ZorvaneTorrent"},
    {"TN", "TorrentDOTnet"}, {"TS", "Torrentstorm"}, {"SB", "SwiftBit"},   {"SS", "SwarmScope"},
    {"XT", "XanTorrent"},    {"ZT", "ZipTorrent"},
};

// Version text " a.b.c(.d)" from the given bytes, inserted as they are.
std::string Version(std::initializer_list<uint8_t> parts) {
  std::string out;
  char sep = ' ';
  for (uint8_t c : parts) {
    out.push_back(sep);
    out.push_back(static_cast<char>(c));
    sep = '.';
  }
  return out;
}

}  // namespace

std::string IdentifyClient(const SPeerId& b) {
  if (b[0] == '-' && b[7] == '-') {
    const std::string version = Version({b[3], b[4], b[5], b[6]});
    for (const SClientName& c : kDashClients) {
      if (b[1] == static_cast<uint8_t>(c.code[0]) && b[2] == static_cast<uint8_t>(c.code[1]))
        return c.name + version;
    }
    std::string label;
    label.push_back(static_cast<char>(b[1]));
    label.push_back(static_cast<char>(b[2]));
    return label + version;
  }
  // One letter, three version bytes, four dashes: "S587----" gives "Shadow 5.8.7". Tested before
  // the next layout, which an ID such as "S5-7----" would fit too.
  if (b[4] == '-' && b[5] == '-' && b[6] == '-' && b[7] == '-') {
    const std::string version = Version({b[1], b[2], b[3]});
    switch (b[0]) {
      case 'A': return "ABC" + version;
      case 'S': return "Shadow" + version;
      case 'T': return "BitTornado" + version;
      case 'U': return "UPnP NAT BT" + version;
      default: return std::string(1, static_cast<char>(b[0])) + version;
    }
  }
  // The version bytes sit between the dashes: "M4-3-6--" gives "Mainline 4.3.6".
  if (b[2] == '-' && b[4] == '-' && b[6] == '-' && b[7] == '-') {
    const std::string version = Version({b[1], b[3], b[5]});
    if (b[0] == 'M') return kReferenceClientLabel + version;
    return std::string(1, static_cast<char>(b[0])) + version;
  }
  if (b[4] == 0) {
    // The fifth zero ends the string even when all four copied bytes are non-zero, so strlen below
    // stays inside the array.
    char prefix[5] = {0, 0, 0, 0, 0};
    std::memcpy(prefix, b.data(), 4);
    const int revision = static_cast<int8_t>(b[5]);
    char buf[64];
    if (strncasecmp(prefix, "exbc", 4) == 0) {
      std::snprintf(buf, sizeof buf, "BitComet r%i", revision);
      return buf;
    }
    // The text up to the first zero byte, shown escaped: it is the peer's.
    const std::string text = EscapePeerBytes(std::span<const uint8_t>(b.data(), std::strlen(prefix)));
    std::snprintf(buf, sizeof buf, " r%u", static_cast<uint32_t>(revision));
    return text + buf;
  }
  return HexBytes(b);
}

std::string FormatPeerId(const SPeerId* id, uint32_t style) {
  if (!id) return "{null}";
  switch (style) {
    case static_cast<uint32_t>(EPeerIdStyle::Raw): return EscapePeerBytes(*id);
    case static_cast<uint32_t>(EPeerIdStyle::Client): {
      // Names and version bytes from the ID may be anything; keep the label
      // on one line and free of terminal controls.
      const std::string label = IdentifyClient(*id);
      return EscapePeerBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    }
    default: return HexBytes(*id);
  }
}
