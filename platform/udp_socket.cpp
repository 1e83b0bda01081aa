/*
 * Resolves host names away from the main thread and wraps a non-blocking IPv4 datagram socket in a
 * Qt read notifier. A lookup runs on the resolver's executor and posts its answer back to the main
 * thread. Open() binds the descriptor and arms the notifier, which calls OnReadable() until
 * Close() disarms it. Addresses and ports are in host byte order at the interface and converted at
 * each system call.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "platform/dispatcher.h"
#include "platform/errors.h"
#include "platform/executor.h"
#include "platform/socket.h"

namespace {

// Lookups block for as long as the resolver takes: never on the main thread.
CExecutor& UdpResolverExecutor() {
  static CExecutor executor("udp-resolver", 2);
  return executor;
}

std::optional<uint32_t> LookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  std::optional<uint32_t> address;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  return address;
}

}  // namespace

void ZVResolveIPv4Async(std::string host, std::function<void(std::optional<uint32_t>)> done) {
  if (const std::optional<uint32_t> literal = ZVParseIPv4(host)) {
    PostToMain([done = std::move(done), literal] { done(literal); });
    return;
  }
  // The job and the refusal path below both need done, so they share it; moved into the job alone,
  // it would be gone if Submit() refused.
  auto shared_done = std::make_shared<std::function<void(std::optional<uint32_t>)>>(std::move(done));
  const bool submitted = UdpResolverExecutor().Submit([host = std::move(host), shared_done] {
    const std::optional<uint32_t> address = LookUp(host);
    PostToMain([shared_done, address] { (*shared_done)(address); });
  });
  // A refused job still gets an answer, so the caller is not left waiting.
  if (!submitted) PostToMain([shared_done] { (*shared_done)(std::nullopt); });
}

CUdpSocket::~CUdpSocket() {
  // Close() disarms the notifier and closes the descriptor before the notifier is deleted.
  Close();
  delete m_notifier;
}

int CUdpSocket::Open(std::string_view local_address) {
  Close();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ZVMapErrno(errno);
  // The zeroed structure leaves the port at 0, so the system picks one, and the address at "any"
  // unless one is set below.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const std::string bind_text = local_address.empty() ? ZVGetDefaultBindAddress() : std::string(local_address);
  if (!bind_text.empty()) {
    const std::optional<uint32_t> address = ZVParseIPv4(bind_text);
    if (!address) {
      ::close(fd);
      return ZV_EINVAL;
    }
    local.sin_addr.s_addr = htonl(*address);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // errno is read before ::close(), which may overwrite it.
    const int err = ZVMapErrno(errno);
    ::close(fd);
    return err;
  }
  // Set only after the bind succeeded, so a failed Open() leaves the object closed.
  m_fd = fd;
  if (!m_notifier) {
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    // Connected once, when the notifier is first made; later opens only give it the new
    // descriptor. The m_fd test drops an activation that arrives after Close().
    QObject::connect(m_notifier, &QSocketNotifier::activated, [this] {
      if (m_fd >= 0) OnReadable();
    });
  } else {
    m_notifier->setSocket(fd);
  }
  m_notifier->setEnabled(true);
  return 0;
}

int CUdpSocket::SendTo(uint32_t address, uint16_t port, std::span<const uint8_t> datagram) {
  if (m_fd < 0) return ZV_ENOTCONN;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  const ssize_t n = ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) return ZVMapErrno(errno);
  return static_cast<size_t>(n) == datagram.size() ? 0 : ZV_EMSGSIZE;
}

int CUdpSocket::Connect(uint32_t address, uint16_t port) {
  if (m_fd < 0) return ZV_ENOTCONN;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  // On a datagram socket this sends nothing; it only records the peer in the kernel, so success
  // does not show that anyone is listening.
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return ZVMapErrno(errno);
  return 0;
}

int CUdpSocket::Send(std::span<const uint8_t> datagram) {
  if (m_fd < 0) return ZV_ENOTCONN;
  const ssize_t n = ::send(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n < 0) return ZVMapErrno(errno);
  return static_cast<size_t>(n) == datagram.size() ? 0 : ZV_EMSGSIZE;
}

long CUdpSocket::ReceiveFrom(std::span<uint8_t> buf, uint32_t& address, uint16_t& port) {
  // Errors are negated because 0 is a valid result, an empty datagram. address and port are
  // written only on success.
  if (m_fd < 0) return -ZV_ENOTCONN;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return -ZVMapErrno(errno);
  address = ntohl(from.sin_addr.s_addr);
  port = ntohs(from.sin_port);
  return static_cast<long>(n);
}

void CUdpSocket::Close() {
  // The notifier goes quiet before the descriptor is closed, since the system may give the same
  // number to the next file opened and the notifier would then watch that.
  if (m_notifier) m_notifier->setEnabled(false);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

// Asks the system, because the port was chosen at bind time; 0 means not open or not known.
uint16_t CUdpSocket::LocalPort() const {
  if (m_fd < 0) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}
