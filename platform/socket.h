#pragma once
// The asynchronous socket: one raw non-blocking IPv4 TCP socket whose
// readiness is turned into notifications on the main thread (the thread that
// runs the Qt event loop and the network work of the engine). Peer
// connections, the listener and tracker announces all derive from it and
// override the notifications they care about:
//
//   OnConnect(err)  an outgoing connect finished (0) or failed (an error
//                   number of platform/errors.h, ZV_HOST_NOT_FOUND for a name
//                   that could not be resolved, ZV_ETIMEDOUT for the connect
//                   deadline);
//   OnReceive(err)  bytes are waiting; the override reads them with Receive().
//                   Readiness is level-triggered: bytes left unread bring the
//                   notification back at the next turn of the loop;
//   OnSend(err)     the outbound queue ran empty after it had to wait for the
//                   kernel (the last queued byte has left);
//   OnClose(err)    the remote closed (0) or the connection broke (an error);
//                   reported once, and only after every byte the remote sent
//                   before its close has been read. ZV_ETIMEDOUT when the
//                   overall deadline passed;
//   OnAccept(err)   a listening socket has a connection to Accept().
//
// Threads:
// - Create, Connect, Listen, Accept, Attach, Receive, the options, the
//   deadlines, Close and destruction belong to the main thread. Close() called
//   on another thread is posted to the main thread (PostClose).
// - Send() may be called from any thread at any time, also concurrently: each
//   socket has a mutex-guarded outbound queue, every call queues one whole
//   message (all of it or none of it), so messages from different threads
//   never interleave, and nothing is ever written to a closed descriptor (the
//   descriptor is closed under the same mutex, so a reused descriptor number
//   can never receive bytes meant for this connection). The write notifier is
//   enabled, on the main thread, only while bytes are waiting.
// - Notifications are delivered on the main thread only, never from inside
//   Send(), and never after Close(). An override may call Close() or Send()
//   from inside a notification, but must not destroy the object there (owners
//   that are reference counted destroy on a later turn of the loop).
// - Sends use MSG_NOSIGNAL: a reset peer is an error result, never SIGPIPE.
//
// Names: Connect() accepts a dotted IPv4 address (connected at once) or a host
// name, resolved on a worker thread (getaddrinfo, IPv4 only) with the result
// handed back to the main thread; the main thread never waits for a lookup.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;

// IPv4 helpers. Addresses are held in host byte order.
// Parses a dotted-quad address ("127.0.0.1"); nothing else (no names, no
// shortened forms like "127.1") is accepted.
std::optional<uint32_t> ZVParseIPv4(std::string_view text);
// "a.b.c.d".
std::string ZVFormatIPv4(uint32_t address);

// The local address new sockets bind to when Create() is given none: empty
// means any address (the default). Set once at start (the --bind option);
// any thread.
void ZVSetDefaultBindAddress(std::string address);
std::string ZVGetDefaultBindAddress();

class CAsyncSocket {
 public:
  // Bytes an outbound queue holds at most by default; a Send() that would go
  // beyond the limit is refused whole.
  static constexpr size_t kDefaultSendQueueLimit = 4u << 20;

  enum class EState {
    kNone,        // no descriptor yet (or closed)
    kCreated,     // descriptor made and bound, not connected
    kResolving,   // waiting for a host name lookup
    kConnecting,  // connect() in progress
    kConnected,   // connected (outgoing, accepted or attached)
    kListening,   // listening for connections
  };

  CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;
  // Main thread. Closes the descriptor when still open (without notifying).
  virtual ~CAsyncSocket();

  // Makes a non-blocking IPv4 stream socket and binds it to local_address
  // (dotted IPv4; empty: the default bind address, else any address) and
  // local_port (0: any port). A non-zero port also sets SO_REUSEADDR, which is
  // what a listener needs to rebind a port whose old connections linger in
  // TIME_WAIT (it still refuses a port someone listens on). Returns 0 or an
  // error number; on error the socket stays in kNone.
  [[nodiscard]] int Create(std::string_view local_address = {}, uint16_t local_port = 0);

  // Starts connecting to host (dotted IPv4 or a name) and port. Creates the
  // socket first when Create() was not called. Returns ZV_EWOULDBLOCK when the
  // connect was started: OnConnect follows, exactly once. Any other value is an
  // immediate failure (no OnConnect follows): ZV_EINVAL for port 0 or an empty
  // host, ZV_EISCONN when already connecting or connected, or the system's
  // error for connect().
  [[nodiscard]] int Connect(std::string_view host, uint16_t port);

  // Listens on the created and bound socket. Returns 0 or an error number
  // (a failed listen leaves the socket as it was; the caller closes it).
  [[nodiscard]] int Listen(int backlog = 5);

  // Accepts one waiting connection into `into`, which must be fresh (kNone):
  // it becomes a connected socket with its own notifications. Returns 0, or
  // ZV_EWOULDBLOCK when nothing is waiting, or the error of accept4 (ZV_EMFILE
  // when out of descriptors: the connection stays queued, so a listener must
  // stop asking for a while or it is notified again at once).
  [[nodiscard]] int Accept(CAsyncSocket& into);

  // Adopts a connected stream descriptor (a socketpair end in tests; any
  // address family). The socket owns it from then on; on failure (ZV_EINVAL,
  // or ZV_EISCONN when this socket is open already) it is closed.
  [[nodiscard]] int Attach(int fd);

  // Reads up to buf.size() bytes (peek: without consuming them). Returns the
  // number of bytes read (> 0), 0 when the remote has closed and nothing is
  // left, or a negative error number: -ZV_EWOULDBLOCK when nothing is waiting,
  // -ZV_ENOTCONN when the socket is not connected. Main thread.
  [[nodiscard]] long Receive(std::span<uint8_t> buf, bool peek = false);

  // Queues one whole message for sending; any thread. Bytes go to the kernel at
  // once when nothing is waiting ahead of them, the rest is flushed from the
  // main thread as the socket becomes writable. Returns 0 when the message was
  // accepted (all of it), otherwise an error and nothing more of it is
  // queued: ZV_ENOTCONN when closed, never opened or not connected; the
  // system's error (ZV_ECONNRESET, ZV_ESHUTDOWN for a broken pipe) when the
  // write fails, ZV_ESHUTDOWN for every later call; ZV_ENOBUFS when the queue
  // limit would be passed. Bytes queued while a connect (or its lookup) is in
  // progress leave once it succeeds.
  [[nodiscard]] int Send(std::span<const uint8_t> message);
  [[nodiscard]] int Send(std::string_view message) {
    return Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  }
  // Bytes accepted by Send() and not yet handed to the kernel. Any thread.
  size_t QueuedBytes() const;
  // Any thread.
  void SetSendQueueLimit(size_t bytes);

  // Closes the socket: notifiers off, descriptor closed (under the send
  // mutex), queued bytes dropped, a pending lookup or deadline forgotten. No
  // notification follows. Idempotent. On the main thread it runs at once; on
  // any other thread it is posted (PostClose). Overrides must call it.
  virtual void Close();
  // Runs Close() on the main thread later, if the object still exists then.
  // Any thread.
  void PostClose();

  // Deadlines, counted from this call in ticks of the engine clock
  // (platform/tick.h); 0 turns one off. If the connect (with its lookup) has
  // not finished connect_ms after the call, OnConnect(ZV_ETIMEDOUT) is
  // reported instead. If the socket is still open total_ms after the call,
  // OnClose(ZV_ETIMEDOUT) is reported (once; the notifiers are turned off,
  // the owner closes). Checked about four times a second on the main thread,
  // and whenever CheckDeadlines() is called (tests with a fake clock).
  void SetDeadlines(uint32_t connect_ms, uint32_t total_ms);
  void CheckDeadlines();

  // TCP_NODELAY: peer connections send small requests that must not wait for
  // the remote's delayed ACK. Returns 0 or an error number.
  [[nodiscard]] int SetNoDelay(bool on);
  // TCP_CORK: while on, small sends are held and leave as full segments; off
  // sends what is held at once (the kernel also does after 200 ms). A burst of
  // requests is sent between the two. Returns 0 or an error number.
  [[nodiscard]] int SetCork(bool on);

  // Stops read/accept notifications for ms milliseconds (a listener out of
  // descriptors); they resume by themselves. Main thread.
  void PauseReading(uint32_t ms);

  EState State() const { return m_state; }
  bool IsOpen() const { return m_state != EState::kNone; }
  // The remote's dotted address and port: from Connect() (the host name as
  // given while it is being looked up) or from Accept(); empty / 0 otherwise.
  const std::string& RemoteAddress() const { return m_remoteAddress; }
  uint16_t RemotePort() const { return m_remotePort; }
  // The bound local address and port (getsockname); empty / 0 when unknown.
  std::string LocalAddress() const;
  uint16_t LocalPort() const;
  // The descriptor, -1 when closed. For tests and diagnostics only.
  int Descriptor() const;

 protected:
  virtual void OnConnect(int err) { (void)err; }
  virtual void OnReceive(int err) { (void)err; }
  virtual void OnSend(int err) { (void)err; }
  virtual void OnClose(int err) { (void)err; }
  virtual void OnAccept(int err) { (void)err; }

 private:
  struct SShared;  // what posted work and other threads' Send() may touch

  int Open(std::string_view local_address, uint16_t local_port);
  int StartConnect(uint32_t address, uint16_t port);
  void Resolved(uint64_t lookup, std::optional<uint32_t> address);
  void MakeNotifiers();
  void ReadReady();
  void WriteReady();
  void Flush();
  void EnableWriteFromMain();
  void ReportClose(int err);
  void StopNotifiers();

  std::shared_ptr<SShared> m_shared;
  EState m_state = EState::kNone;
  std::string m_remoteAddress;
  uint16_t m_remotePort = 0;
  QSocketNotifier* m_readNotifier = nullptr;
  QSocketNotifier* m_writeNotifier = nullptr;
  QTimer* m_deadlineTimer = nullptr;
  QTimer* m_pauseTimer = nullptr;
  bool m_closeReported = false;
  bool m_readPaused = false;
  uint64_t m_lookup = 0;  // number of the lookup being waited for (0: none)
  uint32_t m_connectDue = 0;
  uint32_t m_totalDue = 0;
  bool m_connectDueSet = false;
  bool m_totalDueSet = false;
};
