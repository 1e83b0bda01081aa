// The bytes a leecher has received from one seeder, read from the kernel's own
// TCP counters (sock_diag over netlink: tcp_info's bytes_received less what
// still waits in the receive queue, so bytes the program has read) so every
// program is measured the same way, from outside, without its cooperation and
// without touching its files: aria2c preallocates, libtorrent maps sparse
// files, so file sizes say nothing about progress.
//
// A sampler thread reads the counters every couple of milliseconds and keeps a
// timeline of (time, bytes) at each change; the figures of a run (first byte,
// 10% and 90% marks, last byte) come from that timeline afterwards. The
// counters of a connection vanish with its socket, so each socket's last seen
// value is kept: the total is the sum over every connection ever seen.
#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

// One netlink socket that dumps the TCP sockets of the host.
class CTcpCounters {
 public:
  CTcpCounters() { m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }
  ~CTcpCounters() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CTcpCounters(const CTcpCounters&) = delete;
  CTcpCounters& operator=(const CTcpCounters&) = delete;
  bool ok() const { return m_fd >= 0; }

  // For every live IPv4 TCP socket whose local address is `local` and whose
  // peer address is `remote` (network order), records its bytes received in
  // *per_socket (keyed by the socket's cookie): the bytes the program has
  // read from it, the largest seen so far. False when the dump failed.
  bool Sample(uint32_t local, uint32_t remote, std::map<uint64_t, uint64_t>* per_socket) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = ++m_seq;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Every state that still carries tcp_info: established and the closing
    // ones (a connection that ends right after the last block is still seen).
    msg.req.idiag_states = (1u << 1) | (1u << 4) | (1u << 5) | (1u << 7) | (1u << 8) | (1u << 9) | (1u << 11);
    msg.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    for (;;) {
      const ssize_t n = ::recv(m_fd, m_buf.data(), m_buf.size(), 0);
      if (n <= 0) return false;
      // The messages of one read, each checked against what is left of it
      // (NLMSG_OK's own test mixes signed and unsigned).
      size_t left = static_cast<size_t>(n);
      for (const char* at = m_buf.data(); left >= sizeof(nlmsghdr);) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
        const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
        at += step;
        left -= step;
        if (h->nlmsg_seq != m_seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (d->id.idiag_src[0] != local || d->id.idiag_dst[0] != remote) continue;
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
        for (auto* a = reinterpret_cast<const rtattr*>(d + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type != INET_DIAG_INFO) continue;
          // Older kernels hand a shorter tcp_info; bytes_received is in every
          // kernel this runs on, but check rather than read past the end.
          if (RTA_PAYLOAD(a) < offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) continue;
          tcp_info ti{};
          std::memcpy(&ti, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof ti));
          const uint64_t cookie =
              static_cast<uint64_t>(d->id.idiag_cookie[0]) | (static_cast<uint64_t>(d->id.idiag_cookie[1]) << 32);
          // What the program has read, not what the kernel holds for it: a
          // leecher that falls behind fills its receive buffer (megabytes on
          // loopback) long before it has the data.
          const uint64_t unread = d->idiag_rqueue;
          const uint64_t read = ti.tcpi_bytes_received > unread ? ti.tcpi_bytes_received - unread : 0;
          uint64_t& seen = (*per_socket)[cookie];
          if (read > seen) seen = read;
        }
      }
    }
  }

 private:
  int m_fd = -1;
  uint32_t m_seq = 0;
  std::vector<char> m_buf = std::vector<char>(1 << 16);
};

// What one run's timeline says. Times are seconds after the program started;
// a negative time means the mark was never reached.
struct STimelineFigures {
  double first_byte_s = -1;
  double at10_s = -1, at90_s = -1;
  double last_byte_s = -1;
  double rate_10_90_mib = 0;  // MiB/s between the 10% and 90% marks
  uint64_t received = 0;      // bytes at the end, protocol framing included
  int connections = 0;        // to the seeder, over the whole run
};

// Samples the bytes that `local` receives from `remote` until Stop().
class CReceiveTimeline {
 public:
  ~CReceiveTimeline() { Stop(); }

  bool Start(const std::string& local_ip, const std::string& remote_ip, Clock::time_point origin) {
    if (!m_counters.ok()) return false;
    if (::inet_pton(AF_INET, local_ip.c_str(), &m_local) != 1 ||
        ::inet_pton(AF_INET, remote_ip.c_str(), &m_remote) != 1)
      return false;
    m_origin = origin;
    m_stop = false;
    m_thread = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // After Stop(): (seconds after the start, bytes read so far) at each change.
  const std::vector<std::pair<double, uint64_t>>& Points() const { return m_points; }

  // After Stop(). payload: the torrent's size; control: bytes the seeder may
  // send before any data (handshake, bit field, extension messages), so the
  // first byte is the first beyond them. end_s: the program's end (exit, or
  // its "finished" report): changes after it do not count as data.
  STimelineFigures Figures(uint64_t payload, uint64_t control, double end_s) const {
    STimelineFigures f;
    f.connections = m_connections;
    for (const auto& [t, bytes] : m_points) {
      if (t > end_s + 0.005) break;
      // Data is what came past the control allowance; the marks are shares
      // of the payload.
      const uint64_t data = bytes > control ? bytes - control : 0;
      if (f.first_byte_s < 0 && data > 0) f.first_byte_s = t;
      if (f.at10_s < 0 && data >= payload / 10) f.at10_s = t;
      if (f.at90_s < 0 && data >= payload / 10 * 9) f.at90_s = t;
      f.received = bytes;
    }
    // The last byte is where the count reached its final level; a keep-alive
    // or two from the seeder afterwards is no data.
    for (const auto& [t, bytes] : m_points) {
      if (t > end_s + 0.005) break;
      if (bytes + 1024 >= f.received) {
        f.last_byte_s = t;
        break;
      }
    }
    if (f.at10_s >= 0 && f.at90_s > f.at10_s)
      f.rate_10_90_mib = static_cast<double>(payload) * 0.8 / (1 << 20) / (f.at90_s - f.at10_s);
    return f;
  }

 private:
  void Loop() {
    std::map<uint64_t, uint64_t> per_socket;
    uint64_t last = 0;
    while (!m_stop) {
      if (m_counters.Sample(m_local, m_remote, &per_socket)) {
        uint64_t total = 0;
        for (const auto& [cookie, bytes] : per_socket) total += bytes;
        if (total != last) {
          m_points.emplace_back(Seconds(m_origin, Clock::now()), total);
          last = total;
        }
        m_connections = static_cast<int>(per_socket.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  CTcpCounters m_counters;
  uint32_t m_local = 0, m_remote = 0;
  Clock::time_point m_origin{};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  // Written by the sampler thread only; read after Stop() joined it.
  std::vector<std::pair<double, uint64_t>> m_points;
  int m_connections = 0;
};

}  // namespace bench
