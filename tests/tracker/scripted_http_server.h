// A scripted HTTP server on 127.0.0.1 for tracker tests: each connection reads
// one request head and then plays the next scripted action (a reply, a reply
// on a connection left open, a hang, an immediate close). It records every
// request head it read. Runs on its own thread; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CScriptedHttpServer {
 public:
  struct SAction {
    enum class EKind { Reply, ReplyKeepOpen, Hang, Close };
    EKind kind = EKind::Reply;
    std::string bytes;
  };
  static SAction Reply(std::string bytes) { return {SAction::EKind::Reply, std::move(bytes)}; }
  static SAction ReplyKeepOpen(std::string bytes) { return {SAction::EKind::ReplyKeepOpen, std::move(bytes)}; }
  static SAction Hang() { return {SAction::EKind::Hang, {}}; }
  static SAction CloseAtOnce() { return {SAction::EKind::Close, {}}; }

  CScriptedHttpServer() = default;
  CScriptedHttpServer(const CScriptedHttpServer&) = delete;
  CScriptedHttpServer& operator=(const CScriptedHttpServer&) = delete;
  ~CScriptedHttpServer() { Stop(); }

  // Listens on 127.0.0.1 at a port the kernel picks. Actions run in the order
  // pushed; with none left, `fallback` is played.
  bool Start(SAction fallback) {
    m_fallback = std::move(fallback);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 8) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
  }
  void Push(SAction action) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_actions.push_back(std::move(action));
  }
  uint16_t port() const { return m_port; }
  std::string Url(const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
  }
  size_t RequestCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits for fd to become readable, at most ms or until Stop().
  bool WaitReadable(int fd, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Loop() {
    while (!m_stop) {
      if (!WaitReadable(m_listen, 100)) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!WaitReadable(fd, 3000)) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    SAction action;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(head);
      if (m_actions.empty()) {
        action = m_fallback;
      } else {
        action = std::move(m_actions.front());
        m_actions.pop_front();
      }
    }
    switch (action.kind) {
      case SAction::EKind::Close: return;
      case SAction::EKind::Hang: return DrainUntilClosed(fd, 30000);
      case SAction::EKind::Reply:
      case SAction::EKind::ReplyKeepOpen: {
        size_t sent = 0;
        while (sent < action.bytes.size()) {
          const ssize_t n = send(fd, action.bytes.data() + sent, action.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
        if (action.kind == SAction::EKind::ReplyKeepOpen) DrainUntilClosed(fd, 30000);
        return;
      }
    }
  }

  // Keeps the connection open (reading whatever comes) until the client
  // closes it, ms pass, or Stop().
  void DrainUntilClosed(int fd, int ms) {
    char buf[1024];
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_stop && Clock::now() < deadline) {
      if (!WaitReadable(fd, 50)) continue;
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::deque<SAction> m_actions;
  SAction m_fallback;
  std::vector<std::string> m_requests;
};
