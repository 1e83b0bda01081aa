/*
 * Runs non-blocking IPv4 TCP sockets on the main thread's event loop and reports progress through
 * the On... callbacks. Connect resolves names on a worker, posts the result back, and finishes in
 * WriteReady; after that ReadReady and Flush carry the data. Send may be called from other
 * threads, so the descriptor and send queue live in SShared under its lock, while the state,
 * notifiers and timers belong to the main thread. Posted work holds only a weak pointer to SShared
 * and looks at its owner before touching the socket. Callbacks are made with the lock released,
 * since they may call back into the socket.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/errors.h"
#include "platform/executor.h"
#include "platform/tick.h"

namespace {

// How often the deadlines of a socket are looked at while one is set.
constexpr int kDeadlineCheckMs = 250;

// Guards the default address, which is copied in and out whole.
std::mutex g_bindLock;
std::string g_bindAddress;

// Starts at 1, because 0 in m_lookup means that no lookup is awaited.
std::atomic<uint64_t> g_nextLookup{1};

// Host name lookups block for as long as the resolver takes, so they run here,
// never on the main thread. A few threads are enough: trackers are the only
// users of names.
CExecutor& ResolverExecutor() {
  static CExecutor executor("resolver", 4);
  return executor;
}

// Blocks until the resolver answers. Gives the first IPv4 address in host byte order, or nothing
// when the lookup fails or yields none.
std::optional<uint32_t> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
  std::optional<uint32_t> address;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address = ntohl(sin->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  return address;
}

// Reads errno, so it has to run before another system call can overwrite it.
int LastError() { return ZVMapErrno(errno); }

bool SetNonBlockingCloexec(int fd) {
  // Reads the flags first so that the others already set on the descriptor are kept.
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
  const int fdfl = fcntl(fd, F_GETFD);
  return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) >= 0;
}

}  // namespace

std::optional<uint32_t> ZVParseIPv4(std::string_view text) {
  // inet_pton accepts exactly four decimal parts of 0-255 and nothing else.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ZVFormatIPv4(uint32_t address) {
  char buf[16];
  // Highest byte first: 0x7F000001 prints as 127.0.0.1.
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                (address >> 8) & 255u, address & 255u);
  return buf;
}

void ZVSetDefaultBindAddress(std::string address) {
  std::lock_guard<std::mutex> guard(g_bindLock);
  g_bindAddress = std::move(address);
}

std::string ZVGetDefaultBindAddress() {
  std::lock_guard<std::mutex> guard(g_bindLock);
  return g_bindAddress;
}

// The part of a socket that other threads and posted work may reach. The
// descriptor is only ever opened and closed on the main thread, but closed
// under `lock`, so a Send() on another thread either sees the open descriptor
// for its whole write or sees -1.
struct CAsyncSocket::SShared {
  // Guards the members below except owner.
  std::mutex lock;
  int fd = -1;
  std::deque<std::vector<uint8_t>> queue;  // whole messages, oldest first
  size_t headSent = 0;                     // bytes of queue.front() already written
  size_t queued = 0;                       // bytes waiting in all of queue
  size_t limit = kDefaultSendQueueLimit;
  // Also set while the host name is being looked up, when the descriptor is open but not yet
  // connected.
  bool connecting = false;  // connect in progress: everything queues
  bool broken = false;      // a write failed: the connection is gone
  bool writeArmed = false;  // the write notifier is on, or its enabling is posted
  // Main thread only: the object, cleared by its destructor. Posted work checks
  // it on the main thread, where the object is destroyed, so it cannot change
  // under that work.
  CAsyncSocket* owner = nullptr;
};

CAsyncSocket::CAsyncSocket() : m_shared(std::make_shared<SShared>()) { m_shared->owner = this; }

CAsyncSocket::~CAsyncSocket() {
  // From here on posted work that still reaches the shared part finds no owner and does nothing.
  m_shared->owner = nullptr;
  StopNotifiers();
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    if (m_shared->fd >= 0) ::close(m_shared->fd);
    m_shared->fd = -1;
    m_shared->queue.clear();
    m_shared->queued = 0;
  }
  delete m_readNotifier;
  delete m_writeNotifier;
  delete m_deadlineTimer;
  delete m_pauseTimer;
}

// An explicit address wins over the default one, and with neither the socket is left to any
// interface. Returns 0 or an error code; on error no descriptor stays open and the state is
// unchanged.
int CAsyncSocket::Open(std::string_view local_address, uint16_t local_port) {
  std::string bind_text(local_address);
  if (bind_text.empty()) bind_text = ZVGetDefaultBindAddress();
  uint32_t bind_address = INADDR_ANY;
  if (!bind_text.empty()) {
    const auto parsed = ZVParseIPv4(bind_text);
    if (!parsed) return ZV_EINVAL;
    bind_address = *parsed;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (local_port != 0) {
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // With neither address nor port there is nothing to bind; the kernel then picks both when
  // connecting.
  if (bind_address != INADDR_ANY || local_port != 0) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(local_port);
    sin.sin_addr.s_addr = htonl(bind_address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
      // Saved before close(), which may change errno.
      const int err = LastError();
      ::close(fd);
      return err;
    }
  }
  {
    // One SShared serves the successive descriptors of this object, so leftovers such as broken or
    // a half-sent head must not reach the new connection.
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->fd = fd;
    m_shared->queue.clear();
    m_shared->headSent = 0;
    m_shared->queued = 0;
    m_shared->connecting = false;
    m_shared->broken = false;
    m_shared->writeArmed = false;
  }
  m_state = EState::kCreated;
  m_closeReported = false;
  MakeNotifiers();
  return 0;
}

int CAsyncSocket::Create(std::string_view local_address, uint16_t local_port) {
  if (!IsMainThread()) return ZV_EINVAL;
  if (m_state != EState::kNone) return ZV_EISCONN;
  return Open(local_address, local_port);
}

void CAsyncSocket::MakeNotifiers() {
  // Read without the lock: the descriptor changes only on the main thread, where this runs.
  const int fd = m_shared->fd;
  if (!m_readNotifier) {
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(m_readNotifier, &QSocketNotifier::activated, [this] { ReadReady(); });
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(m_writeNotifier, &QSocketNotifier::activated, [this] { WriteReady(); });
  } else {
    // Reopened after a Close(): both notifiers are off already.
    m_readNotifier->setSocket(fd);
    m_writeNotifier->setSocket(fd);
  }
  // Both start off. A fresh socket has nothing to report, and whoever moves the state on enables
  // the one it needs.
  m_readNotifier->setEnabled(false);
  m_writeNotifier->setEnabled(false);
}

void CAsyncSocket::StopNotifiers() {
  // Turned off, not deleted: this may run inside one of their own signals.
  if (m_readNotifier) m_readNotifier->setEnabled(false);
  if (m_writeNotifier) m_writeNotifier->setEnabled(false);
  if (m_deadlineTimer) m_deadlineTimer->stop();
  if (m_pauseTimer) m_pauseTimer->stop();
  m_readPaused = false;
}

// ZV_EWOULDBLOCK means that the attempt is under way and OnConnect will bring its outcome. Another
// code is an immediate failure, and no OnConnect follows it.
int CAsyncSocket::Connect(std::string_view host, uint16_t port) {
  if (!IsMainThread()) return ZV_EINVAL;
  if (port == 0 || host.empty()) return ZV_EINVAL;
  if (m_state == EState::kResolving || m_state == EState::kConnecting || m_state == EState::kConnected)
    return ZV_EISCONN;
  if (m_state == EState::kListening) return ZV_EINVAL;
  if (m_state == EState::kNone) {
    const int err = Open({}, 0);
    if (err != 0) return err;
  }
  m_remotePort = port;
  if (const auto address = ZVParseIPv4(host)) return StartConnect(*address, port);

  // A name: look it up on a worker; the answer comes back through the
  // dispatcher and is dropped if the socket closed or started over meanwhile.
  m_remoteAddress = std::string(host);
  m_state = EState::kResolving;
  m_lookup = g_nextLookup.fetch_add(1, std::memory_order_relaxed);
  {
    // Makes Send() queue its messages during the lookup instead of writing to an unconnected
    // descriptor.
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->connecting = true;
  }
  // Weak, so a slow lookup does not keep the shared part alive after its socket has gone.
  std::weak_ptr<SShared> weak = m_shared;
  const uint64_t lookup = m_lookup;
  const bool submitted = ResolverExecutor().Submit([weak, lookup, name = std::string(host)] {
    std::optional<uint32_t> address = ResolveIPv4(name);
    PostToMain([weak, lookup, address] {
      if (auto shared = weak.lock(); shared && shared->owner) shared->owner->Resolved(lookup, address);
    });
  });
  if (!submitted) {
    m_state = EState::kCreated;
    m_lookup = 0;
    return ZV_ENETDOWN;
  }
  return ZV_EWOULDBLOCK;
}

// Takes an answer only if its number is still the awaited one. If lookup 7 is closed and a new
// Connect starts lookup 8, the late answer 7 is dropped here.
void CAsyncSocket::Resolved(uint64_t lookup, std::optional<uint32_t> address) {
  if (lookup != m_lookup || m_state != EState::kResolving) return;
  m_lookup = 0;
  int err = ZV_HOST_NOT_FOUND;
  if (address) {
    err = StartConnect(*address, m_remotePort);
    if (err == ZV_EWOULDBLOCK) return;  // OnConnect comes with the connect's outcome
  }
  m_state = EState::kCreated;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->connecting = false;
  }
  OnConnect(err);
}

// Reports a failure only by its return value: Connect hands that to its caller, and Resolved
// passes it to OnConnect.
int CAsyncSocket::StartConnect(uint32_t address, uint16_t port) {
  m_remoteAddress = ZVFormatIPv4(address);
  m_remotePort = port;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(address);
  const int rc = ::connect(m_shared->fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  // EINTR leaves the connect running in the background, like EINPROGRESS.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
    const int err = LastError();
    m_state = EState::kCreated;
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->connecting = false;
    return err;
  }
  // Even a connect that completed at once is reported from the notifier, so
  // the caller always sees OnConnect after Connect has returned.
  m_state = EState::kConnecting;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->connecting = true;
  }
  // The descriptor becomes writable when the connect ends, whether it succeeded or not; WriteReady
  // then asks for the outcome.
  m_writeNotifier->setEnabled(true);
  return ZV_EWOULDBLOCK;
}

// Needs a successful Create() first. On a listening descriptor, readable means that a connection
// is waiting.
int CAsyncSocket::Listen(int backlog) {
  if (!IsMainThread() || m_state != EState::kCreated) return ZV_EINVAL;
  if (::listen(m_shared->fd, backlog) != 0) return LastError();
  m_state = EState::kListening;
  if (!m_readPaused) m_readNotifier->setEnabled(true);
  return 0;
}

// Moves one waiting connection into an unused socket. When none is waiting, the would-block error
// of accept4 comes back as the return value.
int CAsyncSocket::Accept(CAsyncSocket& into) {
  if (!IsMainThread() || m_state != EState::kListening) return ZV_EINVAL;
  if (into.m_state != EState::kNone) return ZV_EISCONN;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  int fd;
  do {
    fd = ::accept4(m_shared->fd, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  // Attach owns the descriptor from here and closes it if it fails, so there is nothing to clean
  // up in this method.
  const int err = into.Attach(fd);
  if (err != 0) return err;
  return 0;
}

// Takes ownership of fd, which is closed on the error paths too. The socket is connected right
// away, and OnConnect is not called.
int CAsyncSocket::Attach(int fd) {
  if (fd < 0) return ZV_EINVAL;
  if (!IsMainThread() || m_state != EState::kNone) {
    ::close(fd);
    return IsMainThread() ? ZV_EISCONN : ZV_EINVAL;
  }
  if (!SetNonBlockingCloexec(fd)) {
    ::close(fd);
    return ZV_EINVAL;
  }
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->fd = fd;
    m_shared->queue.clear();
    m_shared->headSent = 0;
    m_shared->queued = 0;
    m_shared->connecting = false;
    m_shared->broken = false;
    m_shared->writeArmed = false;
  }
  m_closeReported = false;
  m_state = EState::kConnected;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  m_remoteAddress.clear();
  m_remotePort = 0;
  // A peer that is not IPv4 leaves the address empty and the port 0, but the socket still works.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    m_remoteAddress = ZVFormatIPv4(ntohl(sin->sin_addr.s_addr));
    m_remotePort = ntohs(sin->sin_port);
  }
  MakeNotifiers();
  m_readNotifier->setEnabled(true);
  return 0;
}

// Returns the number of bytes read, 0 at the end of the stream or for an empty buffer, or a
// negated error code. With peek the bytes stay in the kernel for the next call.
long CAsyncSocket::Receive(std::span<uint8_t> buf, bool peek) {
  if (m_state != EState::kConnected) return -ZV_ENOTCONN;
  if (buf.empty()) return 0;
  ssize_t n;
  do {
    n = ::recv(m_shared->fd, buf.data(), buf.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -static_cast<long>(LastError());
  return static_cast<long>(n);
}

// Accepts a message whole or refuses it for lack of room, and never waits. It writes directly only
// when nothing is queued, since otherwise the new bytes would overtake older ones. The lock is
// held throughout, so messages from two threads cannot mix.
int CAsyncSocket::Send(std::span<const uint8_t> message) {
  bool enable = false;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    SShared& s = *m_shared;
    if (s.fd < 0) return ZV_ENOTCONN;
    if (s.broken) return ZV_ESHUTDOWN;
    if (message.empty()) return 0;
    // Testing the size first keeps the subtraction from wrapping. With a limit of 1000 and 900
    // bytes queued, a message of 100 is accepted, 101 is refused by the second test and 1200 by
    // the first.
    if (message.size() > s.limit || s.queued > s.limit - message.size()) return ZV_ENOBUFS;
    size_t written = 0;
    if (s.queue.empty() && !s.connecting) {
      while (written < message.size()) {
        const ssize_t n =
            ::send(s.fd, message.data() + written, message.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          written += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Not marked broken: the descriptor may simply not be connected yet and can still be used
        // later.
        if (n < 0 && errno == ENOTCONN) return ZV_ENOTCONN;
        // Only a flag, because this may be another thread and OnClose belongs to the main one.
        // Later calls return ZV_ESHUTDOWN.
        s.broken = true;
        return n < 0 ? LastError() : ZV_ESHUTDOWN;
      }
      if (written == message.size()) return 0;
    }
    // Only the unwritten tail is kept: 400 of 1000 bytes written leaves 600 to queue.
    s.queue.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(written), message.end());
    s.queued += message.size() - written;
    // One enabling is enough for several messages. While connecting none is needed, since
    // WriteReady arms the notifier itself once the connection stands.
    if (!s.writeArmed && !s.connecting) {
      s.writeArmed = true;
      enable = true;
    }
  }
  // Done after the lock is released, because EnableWriteFromMain takes the same lock.
  if (enable) {
    if (IsMainThread()) {
      EnableWriteFromMain();
    } else {
      std::weak_ptr<SShared> weak = m_shared;
      PostToMain([weak] {
        if (auto shared = weak.lock(); shared && shared->owner) shared->owner->EnableWriteFromMain();
      });
    }
  }
  return 0;
}

void CAsyncSocket::EnableWriteFromMain() {
  bool want;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    // Checked again because posted work may run late, when the queue has drained or the socket has
    // closed. Disarming then lets the next Send() ask for a new enabling.
    want = m_shared->fd >= 0 && !m_shared->queue.empty();
    if (!want) m_shared->writeArmed = false;
  }
  if (want && m_state == EState::kConnected && !m_closeReported) m_writeNotifier->setEnabled(true);
}

size_t CAsyncSocket::QueuedBytes() const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return m_shared->queued;
}

void CAsyncSocket::SetSendQueueLimit(size_t bytes) {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  // A lower limit drops nothing already queued; new messages are refused until enough has been
  // written.
  m_shared->limit = bytes;
}

void CAsyncSocket::ReadReady() {
  if (m_state == EState::kListening) {
    // Called once per event; the notifier fires again as long as connections are waiting.
    OnAccept(0);
    return;
  }
  if (m_state != EState::kConnected || m_closeReported) {
    m_readNotifier->setEnabled(false);
    return;
  }
  uint8_t probe;
  // Looks at one byte without taking it, to tell data from the end of the stream or an error.
  // OnReceive then finds all the bytes, and if it leaves some unread the notifier fires again.
  const long n = Receive(std::span<uint8_t>(&probe, 1), /*peek=*/true);
  if (n > 0) {
    OnReceive(0);
  } else if (n == 0) {
    // Everything the remote sent before its FIN has been read.
    ReportClose(0);
  } else if (n != -ZV_EWOULDBLOCK) {
    ReportClose(static_cast<int>(-n));
  }
}

// Calls OnClose at most once per connection, even when reading, writing and a deadline all find an
// end. The descriptor stays open until Close() or the destructor.
void CAsyncSocket::ReportClose(int err) {
  if (m_closeReported) return;
  m_closeReported = true;
  m_readNotifier->setEnabled(false);
  m_writeNotifier->setEnabled(false);
  OnClose(err);
}

// Serves two purposes: while connecting, writable means that the attempt has ended; later it means
// that queued data can go out.
void CAsyncSocket::WriteReady() {
  if (m_state == EState::kConnecting) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(m_shared->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    m_connectDueSet = false;
    bool queued;
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      m_shared->connecting = false;
      queued = !m_shared->queue.empty();
      // Messages may have been queued while connecting. The flag has to match the notifier setting
      // below, or a later Send() would wrongly rely on it or enable it needlessly.
      m_shared->writeArmed = queued && soerr == 0;
    }
    if (soerr != 0) {
      m_writeNotifier->setEnabled(false);
      m_state = EState::kCreated;
      OnConnect(ZVMapErrno(soerr));
      return;
    }
    m_state = EState::kConnected;
    m_writeNotifier->setEnabled(queued);
    if (!m_readPaused) m_readNotifier->setEnabled(true);
    // Comes last, with state and notifiers already set, because the callback may send or close the
    // socket.
    OnConnect(0);
    return;
  }
  if (m_state != EState::kConnected || m_closeReported) {
    m_writeNotifier->setEnabled(false);
    return;
  }
  Flush();
}

// Writes queued messages in order until the kernel takes no more. Errors and the drained state are
// only noted under the lock and are reported after it is released.
void CAsyncSocket::Flush() {
  int err = 0;
  bool drained;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    SShared& s = *m_shared;
    while (!s.queue.empty() && s.fd >= 0) {
      std::vector<uint8_t>& head = s.queue.front();
      const ssize_t n =
          ::send(s.fd, head.data() + s.headSent, head.size() - s.headSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // With a head of 600 bytes and 250 written, headSent becomes 250, queued drops by 250, and
        // the next send starts at byte 250.
        s.headSent += static_cast<size_t>(n);
        s.queued -= static_cast<size_t>(n);
        if (s.headSent == head.size()) {
          s.queue.pop_front();
          s.headSent = 0;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      err = n < 0 ? LastError() : ZV_ESHUTDOWN;
      s.broken = true;
      s.queue.clear();
      s.headSent = 0;
      s.queued = 0;
      break;
    }
    drained = s.queue.empty();
    // Cleared under the same lock that saw the queue empty. Otherwise a Send() in between would
    // find it still armed, ask for no enabling, and leave its message waiting.
    if (drained) s.writeArmed = false;
  }
  // If another thread queues a message just before this line, its enabling is posted to the main
  // thread and so takes effect afterwards.
  if (drained) m_writeNotifier->setEnabled(false);
  if (err != 0) {
    ReportClose(err);
    return;
  }
  // Reported when the queue has run empty, not after each partial write.
  if (drained) OnSend(0);
}

// Drops unsent data and does not call OnClose. From another thread it only posts the request, so
// the socket may still be open on return. Afterwards the object can be opened again.
void CAsyncSocket::Close() {
  if (!IsMainThread()) {
    PostClose();
    return;
  }
  StopNotifiers();
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    // Closed under the lock so that a Send() in progress elsewhere finishes its write on the right
    // descriptor.
    if (m_shared->fd >= 0) ::close(m_shared->fd);
    m_shared->fd = -1;
    m_shared->queue.clear();
    m_shared->headSent = 0;
    m_shared->queued = 0;
    m_shared->connecting = false;
    m_shared->writeArmed = false;
  }
  m_state = EState::kNone;
  // Makes an answer still on its way from the resolver count as outdated.
  m_lookup = 0;
  m_connectDueSet = false;
  m_totalDueSet = false;
}

void CAsyncSocket::PostClose() {
  std::weak_ptr<SShared> weak = m_shared;
  PostToMain([weak] {
    if (auto shared = weak.lock(); shared && shared->owner) shared->owner->Close();
  });
}

// Both times count from this call and replace earlier ones; 0 switches that deadline off. The
// unsigned sums may wrap around, and comparing them is left to ZVTickDue.
void CAsyncSocket::SetDeadlines(uint32_t connect_ms, uint32_t total_ms) {
  const uint32_t now = ZVGetTick();
  m_connectDueSet = connect_ms != 0;
  m_connectDue = now + connect_ms;
  m_totalDueSet = total_ms != 0;
  m_totalDue = now + total_ms;
  if (!m_connectDueSet && !m_totalDueSet) {
    if (m_deadlineTimer) m_deadlineTimer->stop();
    return;
  }
  if (!m_deadlineTimer) {
    m_deadlineTimer = new QTimer;
    // A deadline is noticed at the next check, so one of 1000 ms may take effect up to about 250
    // ms late.
    m_deadlineTimer->setInterval(kDeadlineCheckMs);
    QObject::connect(m_deadlineTimer, &QTimer::timeout, [this] { CheckDeadlines(); });
  }
  m_deadlineTimer->start();
}

// While resolving or connecting, either deadline ends the attempt through OnConnect. Once
// connected only the total one counts, and it ends in OnClose.
void CAsyncSocket::CheckDeadlines() {
  const uint32_t now = ZVGetTick();
  const bool connecting = m_state == EState::kResolving || m_state == EState::kConnecting;
  const bool connect_due = m_connectDueSet && ZVTickDue(m_connectDue, now);
  const bool total_due = m_totalDueSet && ZVTickDue(m_totalDue, now);
  if (connecting && (connect_due || total_due)) {
    m_connectDueSet = false;
    // With 5 s to connect and 30 s in total, a timeout at 5 s leaves the total deadline running.
    if (total_due) m_totalDueSet = false;
    // A resolver answer arriving after the timeout is then ignored by Resolved.
    m_lookup = 0;
    m_writeNotifier->setEnabled(false);
    m_state = EState::kCreated;
    {
      std::lock_guard<std::mutex> guard(m_shared->lock);
      m_shared->connecting = false;
    }
    if (!m_totalDueSet && m_deadlineTimer) m_deadlineTimer->stop();
    OnConnect(ZV_ETIMEDOUT);
    return;
  }
  if (total_due && m_state == EState::kConnected && !m_closeReported) {
    m_totalDueSet = false;
    if (m_deadlineTimer) m_deadlineTimer->stop();
    ReportClose(ZV_ETIMEDOUT);
    return;
  }
  if (!m_connectDueSet && !m_totalDueSet && m_deadlineTimer) m_deadlineTimer->stop();
}

int CAsyncSocket::SetNoDelay(bool on) {
  const int fd = Descriptor();
  if (fd < 0) return ZV_ENOTCONN;
  const int value = on ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return LastError();
  return 0;
}

int CAsyncSocket::SetCork(bool on) {
  // Under the lock Close() takes: called from tick threads too, and a number
  // closed and reused meanwhile would cork someone else's connection.
  std::lock_guard<std::mutex> guard(m_shared->lock);
  if (m_shared->fd < 0) return ZV_ENOTCONN;
  const int value = on ? 1 : 0;
  if (::setsockopt(m_shared->fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) != 0) return LastError();
  return 0;
}

// Incoming data waits in the kernel meanwhile. A second call restarts the time, a socket without
// notifiers ignores the call, and Close() cancels the pause.
void CAsyncSocket::PauseReading(uint32_t ms) {
  if (!m_readNotifier) return;
  m_readPaused = true;
  m_readNotifier->setEnabled(false);
  if (!m_pauseTimer) {
    m_pauseTimer = new QTimer;
    m_pauseTimer->setSingleShot(true);
    QObject::connect(m_pauseTimer, &QTimer::timeout, [this] {
      m_readPaused = false;
      // The socket may have changed state during the pause, so reading resumes only where it is
      // still wanted.
      if ((m_state == EState::kListening || m_state == EState::kConnected) && !m_closeReported)
        m_readNotifier->setEnabled(true);
    });
  }
  m_pauseTimer->start(static_cast<int>(ms));
}

// Empty when the socket is closed or the query fails; a socket bound to no particular interface
// gives 0.0.0.0.
std::string CAsyncSocket::LocalAddress() const {
  const int fd = Descriptor();
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
    return {};
  return ZVFormatIPv4(ntohl(sin.sin_addr.s_addr));
}

// Asks the kernel, so it also finds a port that the kernel picked itself. 0 means closed or
// failed.
uint16_t CAsyncSocket::LocalPort() const {
  const int fd = Descriptor();
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || sin.sin_family != AF_INET)
    return 0;
  return ntohs(sin.sin_port);
}

// The lock covers only the reading of the number. Just the main thread can rely on the descriptor
// staying open afterwards, since it is closed there.
int CAsyncSocket::Descriptor() const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return m_shared->fd;
}
