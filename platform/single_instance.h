#pragma once
// One desktop program per user: the first start becomes the running instance;
// a later start hands its request (open this .torrent, or just show the
// window) to it and ends.
//
// Who runs is decided by an exclusive lock (flock) on a file in a private
// folder of the user ($XDG_RUNTIME_DIR/ZorvaneTorrent, mode 0700; without a
// usable runtime folder, /tmp/ZorvaneTorrent-<uid> made and checked the same
// way). The kernel drops the lock when its process dies, however it dies, so
// two starts at the same moment give exactly one winner and a crash leaves
// nothing that blocks the next start. The winner removes the socket file a
// crashed instance left behind and listens on a local socket in the same
// folder, restricted to the user.
//
// A hand-over is one frame: a tag byte, the payload length (4 bytes, big
// endian) and the payload. Tag 1 carries an absolute path in UTF-8 (open that
// torrent), tag 2 carries nothing (show and raise the window). The running
// instance answers one byte at once (1: taken, 0: refused) and carries the
// request out later on its main thread, so the sender never waits for a
// dialog. Anything else (an unknown tag, a payload over 4 KiB, a path that is
// not UTF-8 or not absolute, a connection that sends nothing for a few
// seconds) is refused with a log line and disturbs nothing.
//
// Threads: Claim and the request handler run on the main thread; the sending
// side (HandOver) blocks with time-outs and may run on any thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class ZVInstanceTag : uint8_t { Open = 1, Raise = 2 };

struct SInstanceRequest {
  ZVInstanceTag tag = ZVInstanceTag::Raise;
  QString path;  // Open: the absolute path of the .torrent
};

enum class ZVInstanceRole {
  Primary,     // this process is the running instance and listens for hand-overs
  HandedOver,  // another instance runs and took the request: end this process
  Refused,     // another instance runs and refused the request (logged there)
  NoAnswer,    // another instance holds the lock but took nothing in time
  Alone,       // no private folder could be made: run without the single-instance guard
};

class ZVSingleInstance {
 public:
  // Largest payload taken (a path's UTF-8 bytes).
  static constexpr uint32_t kMaxPayload = 4096;
  // A connection must deliver its whole frame within this time.
  static constexpr int kReceiveTimeoutMs = 3000;
  // At most this many hand-over connections are served at once; more are
  // closed at once (a local flood must not use up the descriptors).
  static constexpr int kMaxConnections = 16;
  // How long a second start keeps trying to reach the running instance (it
  // may still be starting up: the lock is taken before the socket listens).
  static constexpr int kHandOverTimeoutMs = 10000;

  // folder: where the lock and the socket live; empty: the user's private
  // runtime folder (see the top of this file).
  explicit ZVSingleInstance(std::string folder = {});
  ~ZVSingleInstance();
  ZVSingleInstance(const ZVSingleInstance&) = delete;
  ZVSingleInstance& operator=(const ZVSingleInstance&) = delete;

  // Decides the role of this process. When another instance holds the lock,
  // request is handed to it. Primary: the socket listens from now on (the
  // handler, if set, gets later requests). Main thread; needs the Qt
  // application object.
  [[nodiscard]] ZVInstanceRole Claim(const SInstanceRequest& request, int timeout_ms = kHandOverTimeoutMs);

  // Called on the main thread, after the sender has had its answer, for
  // every accepted request. Set it before the event loop runs; requests that
  // came in before it was set wait for it.
  void SetHandler(std::function<void(const SInstanceRequest&)> handler);

  // The folder, lock file and socket path in use ("" before Claim decides).
  const std::string& Folder() const { return m_folder; }
  std::string SocketPath() const;
  std::string LockPath() const;

  // The default private folder of this user (made when missing), or "" when
  // none can be made safely.
  static std::string DefaultFolder();

  // Sends one request to the instance listening at socket_path and waits for
  // its answer, at most timeout_ms. True when it took the request. Any thread.
  [[nodiscard]] static bool HandOver(const std::string& socket_path, const SInstanceRequest& request,
                                     int timeout_ms);

  // Makes a relative path absolute against the current folder (without
  // resolving links; a path that does not exist is made absolute all the same,
  // so the running instance can say what is missing).
  static QString AbsolutePath(const QString& path);

 private:
  struct SServer;
  bool TakeLock();
  bool Listen();

  std::string m_folder;
  int m_lockFd = -1;
  std::unique_ptr<SServer> m_server;
};
