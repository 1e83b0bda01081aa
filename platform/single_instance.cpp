/*
 * Lets one process per folder hold a file lock and serve a local socket, while later starts pass
 * their request to it and learn the outcome. Claim drives this: it tries the lock, listens when it
 * wins, and otherwise sends one frame through SendFrame, repeating both steps until an answer or
 * the deadline. On the winning side SServer collects and checks each frame, answers one byte, and
 * queues the request for the handler. The lock has to be held before Listen runs, because Listen
 * removes whatever socket file it finds.
 */
#include "platform/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr size_t kHeaderBytes = 5;  // tag, 4-byte length
constexpr char kTaken = 1;
constexpr char kRefused = 0;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  // vsnprintf cuts a longer line to 511 characters plus the NUL.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  PlatformLog(text);
}

int RemainingMs(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0. The result is never negative, which
  // matters because poll() takes a negative time as no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Makes (or checks) a folder only this user may enter: a real directory, not
// a link, owned by us, with no access for anyone else.
bool MakePrivateFolder(const std::string& path) {
  // EEXIST is no failure yet: the checks below decide whether what already stands there will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat, not stat, so that a symbolic link is seen as a link and fails the directory test.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // 077 picks the group and other bits: mode 0750 leaves 050 and is changed to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool UsableRuntimeFolder(const char* dir) {
  if (!dir || dir[0] != '/') return false;
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The longest socket path the kernel takes (sun_path, with its NUL).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Busy: the running instance closed the connection without an answer, which
// is how it turns away a connection over its limit (a moment later, once
// connections it holds have gone, it takes one again).
enum class EHandOverResult { NotListening, Busy, Taken, Refused, NoAnswer };

bool ClosedByPeer(int error) { return error == ECONNRESET || error == EPIPE; }

// Makes one attempt, with one deadline over connecting, sending and waiting for the answer: each
// poll() gets only the time still left. The result separates what Claim tries again (NotListening,
// Busy) from what it takes as final.
EHandOverResult SendFrame(const std::string& socket_path, const SInstanceRequest& request, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  if (socket_path.size() > kMaxSocketPath) return EHandOverResult::NotListening;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return EHandOverResult::NotListening;
  struct SCloser {
    int fd;
    ~SCloser() { ::close(fd); }
  } closer{fd};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL. The length check at the top guarantees that it fits.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog answers EAGAIN on a non-blocking local socket: the
    // instance is there but busy, so this counts as no answer yet.
    if (errno == EAGAIN) return EHandOverResult::NotListening;
    if (errno != EINPROGRESS) return EHandOverResult::NotListening;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return EHandOverResult::NotListening;
    // A writable socket only means that the connect has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return EHandOverResult::NotListening;
  }

  std::string frame;
  // A Raise request goes out with length 0 even when its path is set, since the receiver refuses a
  // payload there.
  const QByteArray payload = request.tag == ZVInstanceTag::Open ? request.path.toUtf8() : QByteArray();
  const auto size = static_cast<uint32_t>(payload.size());
  frame.push_back(static_cast<char>(request.tag));
  // Highest byte first: a path of 300 bytes (0x12C) gives the length bytes 0, 0, 1, 44.
  frame.push_back(static_cast<char>((size >> 24) & 0xFF));
  frame.push_back(static_cast<char>((size >> 16) & 0xFF));
  frame.push_back(static_cast<char>((size >> 8) & 0xFF));
  frame.push_back(static_cast<char>(size & 0xFF));
  frame.append(payload.constData(), payload.size());
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return ClosedByPeer(errno) ? EHandOverResult::Busy : EHandOverResult::NoAnswer;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return EHandOverResult::NoAnswer;
  }
  for (;;) {
    char answer = 0;
    const ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) return answer == kTaken ? EHandOverResult::Taken : EHandOverResult::Refused;
    // A refusal is answered; a connection closed without one was turned away.
    if (n == 0) return EHandOverResult::Busy;
    if (errno != EAGAIN && errno != EINTR) {
      return ClosedByPeer(errno) ? EHandOverResult::Busy : EHandOverResult::NoAnswer;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return EHandOverResult::NoAnswer;
  }
}

}  // namespace

// The listening side: the server and the requests taken but not yet handled.
struct ZVSingleInstance::SServer {
  // Context object of the posted deliveries and of the newConnection handler, so that none of them
  // runs once it is destroyed.
  QLocalServer server;
  int connections = 0;
  std::function<void(const SInstanceRequest&)> handler;
  std::deque<SInstanceRequest> pending;

  // Without a handler the requests stay queued. A request leaves the queue before its handler
  // runs, so a handler that opens a nested event loop can re-enter here without the same request
  // being delivered twice.
  void Deliver() {
    if (!handler) return;
    while (!pending.empty()) {
      SInstanceRequest request = std::move(pending.front());
      pending.pop_front();
      handler(request);
    }
  }

  void Accept(QLocalSocket* socket) {
    if (connections >= kMaxConnections) {
      Log("ZVSingleInstance - Too many hand-over connections at once; one closed unread.");
      // No answer byte is written: the sender sees the connection end and reads that as Busy,
      // which makes Claim try again.
      socket->abort();
      socket->deleteLater();
      return;
    }
    ++connections;
    // Shared by the callbacks below, which outlive this call; both objects go when the socket and
    // its connections are destroyed.
    auto buffer = std::make_shared<QByteArray>();
    auto finished = std::make_shared<bool>(false);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // Ends the connection once: answered, refused, timed out or dropped.
    auto finish = [this, socket, finished, timer](char answer, const char* why) {
      // disconnectFromServer() below can emit disconnected, which leads back here. The flag is set
      // first, so the connection is counted down and answered only once.
      if (*finished) return;
      *finished = true;
      timer->stop();
      --connections;
      if (why) Log("ZVSingleInstance - A hand-over was refused: %s.", why);
      // After a disconnect nobody is left to answer, so only the counting and the clean-up are
      // done.
      if (socket->state() == QLocalSocket::ConnectedState) {
        socket->write(&answer, 1);
        socket->flush();
        socket->disconnectFromServer();
      }
      socket->deleteLater();
    };
    QObject::connect(timer, &QTimer::timeout, socket,
                     [finish] { finish(kRefused, "the sender sent no whole request in time"); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [finish, finished] {
      if (!*finished) finish(kRefused, "the sender went away before its request was whole");
    });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, finished, finish] {
      if (*finished) return;
      // A stream socket may deliver the frame in pieces, so the bytes gather here and the header
      // is parsed again on each arrival until the frame is whole.
      buffer->append(socket->readAll());
      if (buffer->size() < static_cast<qsizetype>(kHeaderBytes)) return;
      const auto tag = static_cast<uint8_t>((*buffer)[0]);
      // The casts through uint8_t stop a plain char of 0x80 or more from being sign-extended and
      // spoiling the higher bytes. Bytes 0, 0, 1, 44 give 256 + 44 = 300.
      const uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>((*buffer)[1])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>((*buffer)[2])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>((*buffer)[3])) << 8) |
                            static_cast<uint32_t>(static_cast<uint8_t>((*buffer)[4]));
      if (tag != static_cast<uint8_t>(ZVInstanceTag::Open) && tag != static_cast<uint8_t>(ZVInstanceTag::Raise))
        return finish(kRefused, "unknown request tag");
      if (tag == static_cast<uint8_t>(ZVInstanceTag::Raise) && size != 0)
        return finish(kRefused, "a show request with a payload");
      // Judged from the header alone, before waiting for the payload: a length of 4096 passes and
      // 4097 is refused at once. It also keeps the sum below small.
      if (size > kMaxPayload) return finish(kRefused, "the path is longer than 4 KiB");
      const qsizetype whole = static_cast<qsizetype>(kHeaderBytes + size);
      if (buffer->size() < whole) return;
      // One connection carries exactly one frame, so surplus bytes are an error and not the start
      // of another request.
      if (buffer->size() > whole) return finish(kRefused, "bytes after the request");
      SInstanceRequest request;
      request.tag = static_cast<ZVInstanceTag>(tag);
      if (request.tag == ZVInstanceTag::Open) {
        const QByteArray bytes = buffer->mid(static_cast<qsizetype>(kHeaderBytes));
        if (bytes.isEmpty()) return finish(kRefused, "an empty path");
        if (bytes.contains('\0')) return finish(kRefused, "a NUL byte in the path");
        // Stateless makes a sequence cut off at the end count as an error now, instead of being
        // kept for a next call.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString path = decode(bytes);
        if (decode.hasError()) return finish(kRefused, "the path is not UTF-8");
        if (!path.startsWith(QLatin1Char('/'))) return finish(kRefused, "the path is not absolute");
        request.path = std::move(path);
      }
      finish(kTaken, nullptr);
      // The sender has its answer; the request is carried out later, from
      // the event loop, so an open that asks questions never holds it up.
      pending.push_back(std::move(request));
      QTimer::singleShot(0, &server, [this] { Deliver(); });
    });
    // Started once and not restarted by arriving data, so a sender that trickles single bytes
    // still has to finish within the limit.
    timer->start(kReceiveTimeoutMs);
  }
};

ZVSingleInstance::ZVSingleInstance(std::string folder) : m_folder(std::move(folder)) {}

// The server closes while the lock is still held. With the lock released first, a new instance
// could already be listening at the same path when this one cleans up its socket file.
ZVSingleInstance::~ZVSingleInstance() {
  if (m_server) {
    m_server->server.close();
    m_server.reset();
  }
  if (m_lockFd >= 0) ::close(m_lockFd);
}

std::string ZVSingleInstance::SocketPath() const {
  return m_folder.empty() ? std::string() : m_folder + "/" + kSocketName;
}
std::string ZVSingleInstance::LockPath() const {
  return m_folder.empty() ? std::string() : m_folder + "/" + kLockName;
}

// The runtime folder is used only if the socket path fits: /run/user/1000 gives a folder of 29
// characters and a socket path of 43. An unset, foreign or too long runtime folder leads to /tmp,
// but a failure to make the chosen folder private gives an empty string without trying the other.
std::string ZVSingleInstance::DefaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (UsableRuntimeFolder(runtime)) folder = std::string(runtime) + "/ZorvaneTorrent";
  if (folder.empty() || folder.size() + 1 + std::strlen(kSocketName) > kMaxSocketPath) {
    folder = "/tmp/ZorvaneTorrent-" + std::to_string(::geteuid());
  }
  if (!MakePrivateFolder(folder)) {
    Log("ZVSingleInstance - The private folder %s cannot be used: %s.", folder.c_str(), std::strerror(errno));
    return {};
  }
  return folder;
}

// An empty path stays empty instead of becoming the current folder.
QString ZVSingleInstance::AbsolutePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return path;
  return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// Returns false both when another process holds the lock and when the file cannot be opened; only
// the second is logged, and Claim tells them apart.
bool ZVSingleInstance::TakeLock() {
  const std::string path = LockPath();
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
  // the lock beyond this process. O_NOFOLLOW makes the open fail if the name is a link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Log("ZVSingleInstance - Cannot open the lock file %s: %s.", path.c_str(), std::strerror(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The open descriptor is the lock, so it stays open until the destructor closes it.
  m_lockFd = fd;
  return true;
}

bool ZVSingleInstance::Listen() {
  const std::string path = SocketPath();
  if (path.size() > kMaxSocketPath) {
    Log("ZVSingleInstance - The socket path %s is too long.", path.c_str());
    return false;
  }
  m_server = std::make_unique<SServer>();
  const QString name = QString::fromStdString(path);
  // We hold the lock, so a socket file there is what a crashed instance left.
  (void)QLocalServer::removeServer(name);
  // Has to come before listen(), which applies the access option while creating the socket.
  m_server->server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->server.listen(name)) {
    Log("ZVSingleInstance - Cannot listen at %s: %s.", path.c_str(),
        m_server->server.errorString().toLocal8Bit().constData());
    m_server.reset();
    return false;
  }
  SServer* server = m_server.get();
  // One signal may stand for several waiting connections, so they are taken until none is left.
  QObject::connect(&server->server, &QLocalServer::newConnection, &server->server, [server] {
    while (QLocalSocket* socket = server->server.nextPendingConnection()) server->Accept(socket);
  });
  return true;
}

// Each round tries the lock first, because the holder may have ended since the last one; this
// process then takes over instead of sending.
ZVInstanceRole ZVSingleInstance::Claim(const SInstanceRequest& request, int timeout_ms) {
  if (m_folder.empty()) m_folder = DefaultFolder();
  if (m_folder.empty() || !MakePrivateFolder(m_folder)) {
    // Folder() and both paths read as empty from here on, matching a process that runs without the
    // guard.
    m_folder.clear();
    return ZVInstanceRole::Alone;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (TakeLock()) return Listen() ? ZVInstanceRole::Primary : ZVInstanceRole::Alone;
    if (m_lockFd < 0 && ::access(LockPath().c_str(), F_OK) != 0) {
      // The lock file could not even be opened (logged): no guard to be had.
      return ZVInstanceRole::Alone;
    }
    switch (SendFrame(SocketPath(), request, RemainingMs(deadline))) {
      case EHandOverResult::Taken: return ZVInstanceRole::HandedOver;
      case EHandOverResult::Refused: return ZVInstanceRole::Refused;
      case EHandOverResult::NoAnswer: return ZVInstanceRole::NoAnswer;
      case EHandOverResult::NotListening:  // still starting, or just gone: look again
      case EHandOverResult::Busy: break;   // full for now: again in a moment
    }
    if (RemainingMs(deadline) == 0) return ZVInstanceRole::NoAnswer;
    // Never sleeps past the deadline: with 20 ms left it sleeps 20, not 50. One last round follows
    // with no time to wait before NoAnswer is returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, RemainingMs(deadline))));
  }
}

// Has an effect only after Claim returned Primary, since no server exists otherwise. Requests
// already waiting are delivered from the event loop, so the handler is not called from inside this
// method.
void ZVSingleInstance::SetHandler(std::function<void(const SInstanceRequest&)> handler) {
  if (!m_server) return;
  m_server->handler = std::move(handler);
  if (!m_server->pending.empty()) {
    SServer* server = m_server.get();
    QTimer::singleShot(0, &server->server, [server] { server->Deliver(); });
  }
}

// A single attempt without the retries of Claim: a busy or absent instance gives false, just like
// a refusal.
bool ZVSingleInstance::HandOver(const std::string& socket_path, const SInstanceRequest& request, int timeout_ms) {
  return SendFrame(socket_path, request, timeout_ms) == EHandOverResult::Taken;
}
