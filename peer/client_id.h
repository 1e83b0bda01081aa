#pragma once
// Display text for a 20-byte peer ID (the peer list's "Client ID" column and
// connection log lines), in one of three styles chosen by the "PeerID Style"
// preference. Peer IDs are the remote's bytes: they are only ever inserted as
// text, never used as a format, and the raw style escapes what is not
// printable.
#include <cstdint>
#include <optional>

#include "tracker/tracker_host.h"  // SPeerId

// The "PeerID Style" values.
enum class EPeerIdStyle : uint32_t {
  Raw = 0,     // the 20 bytes as text (non-printable bytes escaped as \xHH)
  Hex = 1,     // 40 upper-case hexadecimal digits
  Client = 2,  // the client's name and version where the ID follows a known convention
};

// The label shown for IDs of the form "Ma-b-c--".
inline constexpr const char kReferenceClientLabel[] = "Mainline";

// "{null}" without an ID; otherwise the ID in the given style (values other
// than 0 and 2 mean Hex).
std::string FormatPeerId(const SPeerId* id, uint32_t style);
inline std::string FormatPeerId(const std::optional<SPeerId>& id, uint32_t style) {
  return FormatPeerId(id ? &*id : nullptr, style);
}
// The client identification alone (style 2).
std::string IdentifyClient(const SPeerId& id);
