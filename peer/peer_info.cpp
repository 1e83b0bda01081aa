/*
 * Keeps a process-wide count of live records by pairing the constructor's increment with the
 * destructor's decrement.
 */
#include "peer/peer_info.h"

#include <utility>

std::atomic<int32_t> ZVPeerInfo::s_live{0};

ZVPeerInfo::ZVPeerInfo(std::optional<SPeerId> id, std::string address, int32_t port)
    : m_id(std::move(id)), m_address(std::move(address)), m_port(port) {
  s_live.fetch_add(1, std::memory_order_relaxed);
}

ZVPeerInfo::~ZVPeerInfo() { s_live.fetch_sub(1, std::memory_order_relaxed); }
