/*
 * Turns a tracker's peer list, in dictionary or compact form, into addresses and ports that can be
 * dialled. Both entry points wrap their result in a collector and hand it to a parser; the
 * collector writes straight into that result, so it must not outlive it. An entry that fails a
 * check is counted as dropped and parsing goes on. A document is marked bogus when its peers value
 * is absent or has no known shape.
 */
#include "tracker/peer_list.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "bencode/bencode.h"
#include "platform/socket.h"

namespace {

// Unicast IPv4 only: not 0.0.0.0/8, not multicast, reserved or broadcast.
bool Dialable(uint32_t address) {
  const uint32_t first = address >> 24;
  return first != 0 && first < 224;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range test. Leading
  // zeros pass: "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

class CCollector {
 public:
  CCollector(SPeerListResult& out, size_t cap) : m_out(out), m_cap(cap) {}
  void Add(STrackerPeer peer) {
    // Entries past the cap are still parsed and counted, so dropped mixes surplus peers with
    // unusable ones.
    if (m_out.peers.size() >= m_cap) {
      ++m_out.dropped;
      return;
    }
    m_out.peers.push_back(std::move(peer));
  }
  void Drop() { ++m_out.dropped; }

 private:
  SPeerListResult& m_out;
  size_t m_cap;
};

// One dictionary-model entry: its children are the entries "ip", "port" and
// "peer id".
void TakeDictionaryPeer(const CBEncode* element, const SPeerId& own_id, CCollector& out) {
  const CBEncode* ip = CBEncode::Lookup(element, "ip", true);
  const CBEncode* port = CBEncode::Lookup(element, "port", true);
  const CBEncode* id = CBEncode::Lookup(element, "peer id", true);
  if (!ip || !port || ip->IsFailure() || port->IsFailure() || ip->text().empty() || port->text().empty())
    return out.Drop();
  const std::optional<uint32_t> address = ZVParseIPv4(ip->text());
  const std::optional<uint16_t> port_number = ParsePort(port->text());
  if (!address || !Dialable(*address) || !port_number) return out.Drop();
  STrackerPeer peer;
  // Rebuilt from the parsed number, so both list forms yield the same address format.
  peer.address = ZVFormatIPv4(*address);
  peer.port = *port_number;
  // A peer without an id is kept, but an id that is present must have the exact length, which also
  // keeps the copy inside pid. An id equal to own_id is this client itself.
  if (id && !id->IsFailure()) {
    if (id->text().size() != own_id.size()) return out.Drop();
    SPeerId pid;
    std::copy(id->text().begin(), id->text().end(), pid.begin());
    if (pid == own_id) return out.Drop();
    peer.peer_id = pid;
  }
  out.Add(std::move(peer));
}

void TakeCompact(std::string_view bytes, CCollector& out) {
  for (size_t i = 0; i + 6 <= bytes.size(); i += 6) {
    // Going through uint8_t stops a signed char of 0x80 or more from sign-extending over the other
    // bytes.
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + k])); };
    const uint32_t address = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    const uint16_t port = static_cast<uint16_t>((b(4) << 8) | b(5));
    if (port == 0 || !Dialable(address)) {
      out.Drop();
      continue;
    }
    out.Add(STrackerPeer{ZVFormatIPv4(address), port, std::nullopt});
  }
}

}  // namespace

SPeerListResult ExtractPeers(const CBEncode* document, const SPeerId& own_id, size_t cap) {
  SPeerListResult result;
  CCollector out(result, cap);
  const CBEncode* member = document ? CBEncode::Lookup(document, "peers", false) : nullptr;
  if (!member) {
    result.bogus = true;
    return result;
  }
  // The model follows the shape the tree gives the value:
  //   a list of two or more dictionaries (or none): the member is a KeyedList;
  //   a list of exactly one dictionary: an Entry holding a KeyedDictionary;
  //   a byte string: an Entry holding a String (compact).
  if (member->kind() == EBKind::KeyedList) {
    for (const auto& element : member->children()) {
      // Ends the list here; peers already collected stay.
      if (element->kind() != EBKind::Dictionary) break;
      TakeDictionaryPeer(element.get(), own_id, out);
    }
    return result;
  }
  if (member->kind() == EBKind::Entry && member->children().size() == 1) {
    const CBEncode* value = member->children()[0].get();
    if (value->kind() == EBKind::KeyedDictionary) {
      TakeDictionaryPeer(value, own_id, out);
      return result;
    }
    if (value->kind() == EBKind::String) {
      TakeCompact(value->text(), out);
      return result;
    }
  }
  // An empty compact string does not get here: it returns above with no peers.
  result.bogus = true;
  return result;
}

SPeerListResult ExtractCompactPeers(std::span<const uint8_t> records, size_t cap) {
  SPeerListResult result;
  CCollector out(result, cap);
  TakeCompact(std::string_view(reinterpret_cast<const char*>(records.data()), records.size()), out);
  return result;
}
