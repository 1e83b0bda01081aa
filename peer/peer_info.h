#pragma once
// ZVPeerInfo: a peer record, an address a tracker gave for a torrent that has
// not been connected yet: the address text, the port (0: never dial it) and
// the peer ID when the tracker named one. Records live in their torrent's
// known-record set (ZVTorrentPeers) until they are dialled, turn out to be
// a peer that connected meanwhile, carry our own ID, or the torrent closes.
//
// Threads: the fields are changed under the torrent's peer lock only; the port
// is also read without it (views).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/refcount.h"
#include "tracker/tracker_host.h"

class ZVPeerInfo : public CRefCountT<> {
 public:
  ZVPeerInfo(std::optional<SPeerId> id, std::string address, int32_t port);
  ~ZVPeerInfo() override;

  const std::optional<SPeerId>& PeerId() const { return m_id; }
  void SetPeerId(const SPeerId& id) { m_id = id; }
  const std::string& Address() const { return m_address; }
  int32_t Port() const { return m_port.load(std::memory_order_relaxed); }
  void SetPort(int32_t port) { m_port.store(port, std::memory_order_relaxed); }

  // Records that exist in the process (views, shutdown).
  static int32_t LiveCount() { return s_live.load(std::memory_order_relaxed); }

 private:
  std::optional<SPeerId> m_id;
  const std::string m_address;
  std::atomic<int32_t> m_port;
  static std::atomic<int32_t> s_live;
};
