#pragma once
// A non-blocking IPv4 datagram socket whose readiness arrives on the main
// thread, for the trackers that speak UDP. Unlike CAsyncSocket it is never
// connected: every datagram names its destination, and every datagram read
// tells where it came from, so the owner can refuse replies from anyone but
// the address it asked.
//
// Threads: everything, construction and destruction included, belongs to the
// main thread; OnReadable() is delivered there and never after Close().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QSocketNotifier;

// Looks up host (a name or a dotted IPv4 address) on a resolver thread and
// hands the IPv4 address (nullopt: not found) to done on the main thread. A
// dotted address is answered at once, still through the main thread's queue.
// Any thread.
void ZVResolveIPv4Async(std::string host, std::function<void(std::optional<uint32_t>)> done);

class CUdpSocket {
 public:
  CUdpSocket() = default;
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;
  virtual ~CUdpSocket();

  // Makes the socket and binds it to local_address (dotted IPv4; empty: the
  // default bind address, else any) at a port of the system's choice.
  // Returns 0 or an error number of platform/errors.h. Closes an open one
  // first.
  [[nodiscard]] int Open(std::string_view local_address = {});
  // Fixes the one remote this socket talks to: the system then delivers
  // only its datagrams and reports a refused port (an ICMP "unreachable") as
  // ZV_ECONNREFUSED on the next read, so a tracker that is not there fails at
  // once instead of at its deadline. Returns 0 or an error number.
  [[nodiscard]] int Connect(uint32_t address, uint16_t port);
  // Sends one datagram to the remote fixed by Connect().
  [[nodiscard]] int Send(std::span<const uint8_t> datagram);
  // Sends one datagram (address in host byte order). Returns 0 or an error
  // number; ZV_ENOTCONN when the socket is not open.
  [[nodiscard]] int SendTo(uint32_t address, uint16_t port, std::span<const uint8_t> datagram);
  // Reads one datagram into buf (a longer one is cut to buf's size) and its
  // source. Returns its length (>= 0), -ZV_EWOULDBLOCK when none waits, or
  // another negative error number.
  [[nodiscard]] long ReceiveFrom(std::span<uint8_t> buf, uint32_t& address, uint16_t& port);
  // Idempotent; no notification follows.
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  uint16_t LocalPort() const;

 protected:
  // Datagrams are waiting; the override reads them with ReceiveFrom(). Bytes
  // left unread bring the notification back at the next turn of the loop.
  virtual void OnReadable() {}

 private:
  int m_fd = -1;
  QSocketNotifier* m_notifier = nullptr;
};
