// Small loopback services for the swarm benchmark, each on its own thread:
// an HTTP tracker that hands every announce a fixed list of peers, a peer that
// accepts connections and never says a word, and a one-shot HTTP POST for
// talking to a reference program's control port. Everything binds to 127.x.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

struct SEndpoint {
  std::string ip;
  uint16_t port = 0;
  std::string Text() const { return ip + ":" + std::to_string(port); }
};

// A listening TCP socket on ip (port 0: the kernel picks); -1 on failure.
inline int Listen(const std::string& ip, uint16_t port, int backlog, uint16_t* bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

// A port that was free on ip a moment ago (for programs that want a number).
inline uint16_t FreePort(const std::string& ip) {
  uint16_t port = 0;
  const int fd = Listen(ip, 0, 1, &port);
  if (fd >= 0) ::close(fd);
  return fd >= 0 ? port : 0;
}

// An HTTP tracker on 127.0.0.1 that answers every announce (started,
// completed, stopped alike) with the same compact peer list, in the order
// given: a benchmark decides exactly which addresses a leecher hears of, and
// in which order.
class CListTracker {
 public:
  ~CListTracker() { Stop(); }
  bool Start(const std::vector<SEndpoint>& peers) {
    m_fd = Listen("127.0.0.1", 0, 64, &m_port);
    if (m_fd < 0) return false;
    std::string compact;
    for (const auto& p : peers) {
      in_addr ip{};
      if (::inet_pton(AF_INET, p.ip.c_str(), &ip) != 1) return false;
      compact.append(reinterpret_cast<const char*>(&ip), 4);
      compact += static_cast<char>(p.port >> 8);
      compact += static_cast<char>(p.port & 0xFF);
    }
    m_body = "d8:intervali1800e5:peers" + std::to_string(compact.size()) + ":" + compact + "e";
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

 private:
  void Loop() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (req.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && req.size() < 16384) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(m_body.size()) +
          "\r\n\r\n" + m_body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::string m_body;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A peer that accepts every connection, reads and drops what arrives and never
// answers: the address a leecher must give up on by its handshake timeout, not
// by a refused connection. Accepted sockets are closed when their peer closes.
class CSilentPeer {
 public:
  ~CSilentPeer() { Stop(); }
  bool Start(const std::string& ip) {
    m_ip = ip;
    m_fd = Listen(ip, 0, 64, &m_port);
    if (m_fd < 0) return false;
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  SEndpoint Endpoint() const { return {m_ip, m_port}; }
  int accepted() const { return m_accepted; }

 private:
  void Loop() {
    std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
    while (!m_stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          ++m_accepted;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  std::string m_ip;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct SHttpReply {
  int status = 0;  // 0: no answer
  std::string head, body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One POST with "Connection: close", read to the end; every step has its
// share of timeout_ms.
inline SHttpReply HttpPost(const SEndpoint& to, const std::string& path, const std::string& body,
                           const std::vector<std::string>& headers, int timeout_ms) {
  SHttpReply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  ::inet_pton(AF_INET, to.ip.c_str(), &a.sin_addr);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto wait = [&](short ev) {
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, ev, 0};
    return ::poll(&p, 1, left) > 0;
  };
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + to.Text() +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return r;
  }
  size_t sent = 0;
  while (sent < req.size() && wait(POLLOUT)) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  while (sent == req.size() && wait(POLLIN)) {
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t split = in.find("\r\n\r\n");
  if (split == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return r;
  r.head = in.substr(0, split + 2);
  r.body = in.substr(split + 4);
  const size_t sp = in.find(' ');
  r.status = sp == std::string::npos ? 0 : std::atoi(in.c_str() + sp + 1);
  return r;
}

}  // namespace bench
