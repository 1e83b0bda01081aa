// The single-instance guard in one process: the lock, the hand-over socket and
// what it refuses. The sending side blocks, so it runs on a thread of its own
// while the test's main thread turns the event loop for the listening side.
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn on another thread and turns the event loop here until it is done
// (at most timeout_ms); then a little longer, so that what the listening side
// queued after its answer runs too.
template <class Fn>
auto OffThread(Fn fn, int timeout_ms = 10000) {
  // launch::async forces a real thread. With the default policy fn could be deferred until get(),
  // and the loop below would then run to its deadline without fn ever starting.
  auto future = std::async(std::launch::async, std::move(fn));
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A zero wait only asks whether fn is done, so this thread is free to turn the loop; blocking on
  // the future here would starve the listening side that fn waits for.
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && Clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a timeout
  // get() below still blocks until fn returns, so every fn passed in needs a time limit of its
  // own.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the sender hung";
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return future.get();
}

// Builds one request as raw bytes: the tag, the length as four bytes with the highest first, then
// the payload. Frame(1, "/abc") gives 01 00 00 00 04 and the four path bytes, 9 in all. A declared
// value of 0 or more replaces the real size in the header, so a test can send a length that does
// not match.
std::string Frame(uint8_t tag, const std::string& payload, int64_t declared = -1) {
  const auto size = static_cast<uint32_t>(declared >= 0 ? declared : static_cast<int64_t>(payload.size()));
  std::string f;
  f.push_back(static_cast<char>(tag));
  f.push_back(static_cast<char>(size >> 24));
  f.push_back(static_cast<char>(size >> 16));
  f.push_back(static_cast<char>(size >> 8));
  f.push_back(static_cast<char>(size));
  return f + payload;
}

// Returns a connected descriptor that the caller has to close, or -1. The address is zeroed and at
// most its size minus one is copied, so the path stays terminated.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes as they are and reads the answer: the byte, -1 when the
// connection closed without one, -2 when nothing came within timeout_ms.
int Exchange(const std::string& path, const std::string& bytes, int timeout_ms = 6000) {
  const int fd = Connect(path);
  // -3 stands apart from the answers above: no connection was made, or the bytes could not all be
  // sent. Empty bytes skip the send and leave the connection open and silent.
  if (fd < 0) return -3;
  if (!bytes.empty() &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -3;
  }
  // The sending direction is not shut down before waiting, so the listener sees no end of data
  // after a short request and has to rely on its own time limit.
  pollfd p{fd, POLLIN, 0};
  int result = -2;
  if (::poll(&p, 1, timeout_ms) > 0) {
    char answer = 0;
    const ssize_t n = ::recv(fd, &answer, 1, 0);
    // poll also wakes when the other end hangs up; recv then returns 0, or -1 after a reset, and
    // both become -1.
    result = n == 1 ? answer : -1;
  }
  ::close(fd);
  return result;
}

SInstanceRequest OpenRequest(const QString& path) {
  SInstanceRequest r;
  r.tag = ZVInstanceTag::Open;
  r.path = path;
  return r;
}

// Each test starts with primary already claimed on the main thread and its handler collecting
// requests in received. That vector has no lock: it is filled while OffThread turns the loop and
// read after OffThread has returned.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() + "/instance";
    ASSERT_EQ(primary.Claim(SInstanceRequest{}), ZVInstanceRole::Primary);
    primary.SetHandler([this](const SInstanceRequest& r) { received.push_back(r); });
  }

  // A second start in the same folder, on a thread of its own.
  ZVInstanceRole SecondStart(const SInstanceRequest& request, int timeout_ms = 5000) {
    // The request is captured by value, and second is created, used and destroyed on the worker,
    // so nothing of the second start outlives this call.
    return OffThread([this, request, timeout_ms] {
      ZVSingleInstance second(folder);
      return second.Claim(request, timeout_ms);
    });
  }

  // Has to be declared before primary: primary's initializer reads dir.path(), and members are
  // destroyed in reverse, so primary goes before its folder does.
  zvtest::TempDir dir;
  std::string folder;
  // Spells the path out because folder is still empty while members are initialized; SetUp fills
  // it later with the same value.
  ZVSingleInstance primary{dir.path() + "/instance"};
  std::vector<SInstanceRequest> received;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsPathOverAndTheRunningInstanceGetsIt) {
  EXPECT_EQ(SecondStart(OpenRequest("/data/some file \xc3\xa9.torrent")), ZVInstanceRole::HandedOver);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].tag, ZVInstanceTag::Open);
  EXPECT_EQ(received[0].path, QString::fromUtf8("/data/some file \xc3\xa9.torrent"));
}

TEST_F(SingleInstanceTest, SecondStartWithoutAFileAsksToShowTheWindow) {
  // A default request carries no path and reaches the running instance with the tag Raise.
  EXPECT_EQ(SecondStart(SInstanceRequest{}), ZVInstanceRole::HandedOver);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].tag, ZVInstanceTag::Raise);
  EXPECT_TRUE(received[0].path.isEmpty());
}

TEST_F(SingleInstanceTest, TheSenderHasItsAnswerBeforeTheRequestIsCarriedOut) {
  // An open that asks where the data goes keeps the main thread for as long
  // as the user takes; the second start must not wait for that.
  primary.SetHandler([this](const SInstanceRequest& r) {
    received.push_back(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  // Timed inside the worker, since OffThread itself returns only after the main thread has come
  // out of the 1500 ms handler. If the answer were sent after the handler, the time would be at
  // least 1500 and miss the limit of 1000.
  const long long took = OffThread([this] {
    const Clock::time_point start = Clock::now();
    ZVSingleInstance second(folder);
    EXPECT_EQ(second.Claim(OpenRequest("/slow.torrent"), 5000), ZVInstanceRole::HandedOver);
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  });
  EXPECT_LT(took, 1000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, QString("/slow.torrent"));
}

TEST_F(SingleInstanceTest, FolderAndSocketAreTheUsersAlone) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder would fail the type
  // check. The mask 077 keeps the group and other bits: 0700 leaves 0, 0755 would leave 055.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  ASSERT_EQ(::lstat(primary.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_F(SingleInstanceTest, AnOpenFolderIsClosedToOthersBeforeUse) {
  zvtest::TempDir other;
  const std::string loose = other.path() + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask (022 turns 0777 into 0755); chmod is not, so the folder
  // really starts open to everybody and Claim has to tighten it.
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  ZVSingleInstance guard(loose);
  ASSERT_EQ(guard.Claim(SInstanceRequest{}), ZVInstanceRole::Primary);
  struct stat st {};
  ASSERT_EQ(::lstat(loose.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_F(SingleInstanceTest, BadHandOversAreRefusedAndDisturbNothing) {
  const std::string sock = primary.SocketPath();
  struct SCase {
    const char* what;
    std::string bytes;
  };
  const std::string long_path = "/" + std::string(ZVSingleInstance::kMaxPayload, 'a');  // 4097 bytes
  // The overlong pair would give a careless decoder 0x2F, a slash; its literal is split because
  // the e of etc would otherwise be read as another hex digit. The NUL case passes its length, 12,
  // since a plain C string would end at the NUL.
  const std::vector<SCase> cases = {
      {"unknown tag", Frame(7, "/x.torrent")},
      {"tag zero", Frame(0, "")},
      {"show request with a payload", Frame(2, "/x.torrent")},
      {"path over 4 KiB", Frame(1, long_path)},
      {"declared length over 4 KiB", Frame(1, "/x", 0x7FFFFFFF)},
      {"not UTF-8", Frame(1, "/bad\xff\xfe.torrent")},
      {"overlong UTF-8 encoding of '/'", Frame(1,
                                               "\xc0\xaf"
                                               "etc/passwd")},
      {"relative path", Frame(1, "x.torrent")},
      {"NUL inside the path", Frame(1, std::string("/a\0b.torrent", 12))},
      {"empty path", Frame(1, "")},
      {"bytes after the request", Frame(1, "/x.torrent") + "junk"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int answer = OffThread([&] { return Exchange(sock, c.bytes); });
    // An answer byte of 0 and a close without one both count as a refusal. 1 would mean accepted,
    // -2 that the connection was left hanging, -3 that the bytes did not get out.
    EXPECT_TRUE(answer == 0 || answer == -1) << "answer " << answer;
  }
  EXPECT_TRUE(received.empty());
  // The running instance still takes a good hand-over afterwards.
  EXPECT_EQ(SecondStart(OpenRequest("/ok.torrent")), ZVInstanceRole::HandedOver);
  // Exactly one request also shows that none of the refused ones was delivered late.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, QString("/ok.torrent"));
}

TEST_F(SingleInstanceTest, SilentAndHalfSentConnectionsAreClosedWithinTheirTime) {
  const std::string sock = primary.SocketPath();
  const Clock::time_point start = Clock::now();
  // Connected, nothing sent; the header only; half a path.
  std::vector<std::string> payloads = {"", Frame(1, "/abc").substr(0, 5), Frame(1, "/abcdef").substr(0, 8)};
  // The three connections wait side by side, so the whole run lasts about one receive timeout and
  // not three, which the upper bound below depends on.
  const std::vector<int> answers = OffThread([&] {
    std::vector<std::future<int>> all;
    for (const std::string& p : payloads) {
      all.push_back(std::async(std::launch::async, [&sock, p] { return Exchange(sock, p, 8000); }));
    }
    std::vector<int> out;
    for (auto& f : all) out.push_back(f.get());
    return out;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // -2 would mean a connection was still open after 8 seconds.
  for (int a : answers) EXPECT_TRUE(a == 0 || a == -1) << a;
  // Qt's coarse timers may fire up to 5% early.
  EXPECT_GE(took, ZVSingleInstance::kReceiveTimeoutMs * 9 / 10);
  EXPECT_LT(took, ZVSingleInstance::kReceiveTimeoutMs + 3000);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(SecondStart(SInstanceRequest{}), ZVInstanceRole::HandedOver);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(SingleInstanceTest, AFloodOfIdleConnectionsDoesNotShutOutAGoodOne) {
  const std::string sock = primary.SocketPath();
  std::vector<int> idle;
  // The loop does not turn here, so the connections wait in the kernel's listen queue until the
  // listener gets to accept them below.
  for (int i = 0; i < ZVSingleInstance::kMaxConnections + 8; ++i) {
    const int fd = Connect(sock);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The ones over the cap were closed at once.
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char b;
      // Readable with nothing to read means the other end closed it. A place that was kept is not
      // readable and is not counted.
      if (::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++closed;
    }
  }
  EXPECT_GE(closed, 8);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(SecondStart(OpenRequest("/after-flood.torrent")), ZVInstanceRole::HandedOver);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, QString("/after-flood.torrent"));
}

TEST_F(SingleInstanceTest, ASecondStartThatFindsTheInstanceFullWaitsForRoom) {
  const std::string sock = primary.SocketPath();
  std::vector<int> idle;
  for (int i = 0; i < ZVSingleInstance::kMaxConnections; ++i) {
    const int fd = Connect(sock);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Every place is taken; they are let go a moment into the second start's
  // wait, which is turned away until then.
  std::thread closer([&idle] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : idle) ::close(fd);
  });
  const ZVInstanceRole role = SecondStart(OpenRequest("/when-there-is-room.torrent"));
  // Joined before the checks: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  closer.join();
  EXPECT_EQ(role, ZVInstanceRole::HandedOver);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, QString("/when-there-is-room.torrent"));
}

TEST(SingleInstanceStaleTest, ASocketLeftByACrashIsTakenOver) {
  zvtest::TempDir dir;
  const std::string folder = dir.path() + "/instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // What a killed instance leaves: a socket file nobody listens on, and the
  // lock file (its lock went with the process).
  const std::string sock = folder + "/instance.sock";
  {
    // bind creates the socket file and close does not remove it; with no listener behind it, a
    // connect is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(zvtest::WriteFile(folder + "/instance.lock", ""));
  ASSERT_EQ(Exchange(sock, Frame(2, "")), -3) << "the stale socket should refuse connections";

  ZVSingleInstance guard(folder);
  ASSERT_EQ(guard.Claim(SInstanceRequest{}), ZVInstanceRole::Primary);
  std::vector<SInstanceRequest> got;
  guard.SetHandler([&](const SInstanceRequest& r) { got.push_back(r); });
  // Goes through the raw protocol to see the answer itself: 1 for a request that was taken.
  EXPECT_EQ(OffThread([&] { return Exchange(sock, Frame(1, "/t.torrent")); }), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, QString("/t.torrent"));
}

TEST(SingleInstanceStaleTest, ALockHolderThatNeverListensGetsNoAnswerInBoundedTime) {
  zvtest::TempDir dir;
  const std::string folder = dir.path() + "/instance";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int fd = ::open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process, so this one shuts out the guard's own
  // open of the same file although both are in one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const Clock::time_point start = Clock::now();
  ZVSingleInstance second(folder);
  // Runs on this thread directly, as there is no listener here whose loop would have to turn.
  EXPECT_EQ(second.Claim(SInstanceRequest{}, 600), ZVInstanceRole::NoAnswer);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 550);
  EXPECT_LT(took, 3000);
  ::close(fd);
  // With the lock free again, the next start runs.
  ZVSingleInstance third(folder);
  // second is still alive here, so this also shows that a start that got no answer holds no lock.
  EXPECT_EQ(third.Claim(SInstanceRequest{}, 600), ZVInstanceRole::Primary);
}

TEST(SingleInstancePathTest, RelativePathsAreMadeAbsolute) {
  const QString cwd = QDir::currentPath();
  EXPECT_EQ(ZVSingleInstance::AbsolutePath("a/b.torrent"), cwd + "/a/b.torrent");
  EXPECT_EQ(ZVSingleInstance::AbsolutePath("./b.torrent"), cwd + "/b.torrent");
  // A path that is already absolute comes back untouched, with its .. left in.
  EXPECT_EQ(ZVSingleInstance::AbsolutePath("/x/../y.torrent"), QString("/x/../y.torrent"));
}

TEST(SingleInstancePathTest, DefaultFolderLivesInTheRuntimeFolder) {
  zvtest::TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  // A null result means the variable was not set, which differs from set but empty. It is put back
  // before the first check, so a failure cannot leave it changed for later tests.
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
  const std::string folder = ZVSingleInstance::DefaultFolder();
  if (saved.isNull()) {
    qunsetenv("XDG_RUNTIME_DIR");
  } else {
    qputenv("XDG_RUNTIME_DIR", saved);
  }
  EXPECT_EQ(folder, runtime.path() + "/ZorvaneTorrent");
  struct stat st {};
  // The folder exists already, so DefaultFolder creates it as well as naming it.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
