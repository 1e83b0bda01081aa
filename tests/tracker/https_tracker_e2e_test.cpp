// The tracker client over https: a small TLS front of the test's own, with a
// certificate authority the test generates and hands to the client through
// SSL_CERT_FILE, in front of Debian's opentracker. A certificate the client
// cannot trust, or one for another host name, fails the attempt with a clear
// status and the next URL is tried; our CLI downloads a torrent whose only
// tracker is the https front.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/thread.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/reference_peers.h"
#include "support/small_fs.h"
#include "support/torrent_data.h"
#include "tracker/fake_host.h"
#include "tracker/scripted_http_server.h"
#include "tracker/tracker.h"

namespace {

using namespace zvtest;

// Runs the tracker client against local TLS fronts and judges it by its status, the fronts'
// counters and opentracker's scrape numbers. An announce goes from the client to a front's thread,
// which passes it to a plain-HTTP backend and returns the reply inside TLS. The fixture makes the
// certificates and points SSL_CERT_FILE at them before a test creates a tracker. Waits on the
// client go through Pump, which keeps Qt events and posted work running on the test thread; a bare
// sleep would leave both undone.
template <class Pred>
bool Pump(Pred pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    // The predicate is tested before the deadline, so a condition met in the last round still
    // counts as success.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 10 is an upper limit in milliseconds, not a wait: with nothing pending the call returns
    // at once, so this loop polls.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ProcessPosted();
  }
  return true;
}

// Certificate authorities and server certificates made for this run with the
// openssl command (keys never leave the test's folder).
class CTestCertificates {
 public:
  // Authorities come first because signing needs their key and certificate files. Each bad
  // certificate has a single fault: "elsewhere" has the trusted signer but another name,
  // "untrusted" has the right name but a signer outside ca.pem.
  bool Make() {
    return Authority("ca") && Authority("stranger_ca") && Server("localhost", "ca", "DNS:localhost") &&
           Server("elsewhere", "ca", "DNS:elsewhere.example") &&
           Server("untrusted", "stranger_ca", "DNS:localhost");
  }
  std::string Path(const std::string& name) const { return m_dir / name; }
  const std::string& Log() const { return m_log; }

 private:
  // Output is kept on success too, so after a failure the log ends with the command that failed.
  bool Run(const std::vector<std::string>& argv) {
    const CommandResult r = RunCommand(argv, 30000);
    m_log += r.out + r.err;
    return r.exit_code == 0;
  }
  // Writes a self-signed certificate and its key. -nodes leaves the key unencrypted, so no later
  // command stops to ask for a passphrase. The CA and keyCertSign extensions are what allow it to
  // act as an issuer when a chain is checked.
  bool Authority(const std::string& name) {
    return Run({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                m_dir / (name + ".key"),
                "-out",
                m_dir / (name + ".pem"),
                "-days",
                "2",
                "-subj",
                "/CN=ZorvaneTorrent test " + name,
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // The host name is checked against subjectAltName, not the CN, so "untrusted" still matches
  // localhost. The extensions come from a file at the signing step, because openssl x509 -req does
  // not by default copy them from the request.
  bool Server(const std::string& name, const std::string& ca, const std::string& san) {
    if (!WriteFile(m_dir / (name + ".ext"), "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n"))
      return false;
    // The first command makes the key and the request; the second signs that request with the
    // authority's key. -CAcreateserial makes the authority's serial file if there is none yet.
    return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                m_dir / (name + ".key"), "-out", m_dir / (name + ".csr"), "-subj", "/CN=" + name}) &&
           Run({"openssl", "x509", "-req", "-in", m_dir / (name + ".csr"), "-CA", m_dir / (ca + ".pem"), "-CAkey",
                m_dir / (ca + ".key"), "-CAcreateserial", "-out", m_dir / (name + ".pem"), "-days", "2", "-extfile",
                m_dir / (name + ".ext")});
  }

  TempDir m_dir;
  std::string m_log;
};

// A TLS front on 127.0.0.1: each connection's request head is passed to the
// plain-HTTP backend and its reply sent back inside TLS. One connection at a
// time; every wait bounded.
class CTlsFront {
 public:
  // Destroying a thread that is still joinable ends the process, so leaving a test early on a
  // failed assertion must also pass through Stop.
  ~CTlsFront() { Stop(); }
  // On failure, whatever was already opened stays in the members, and Stop releases it.
  bool Start(const std::string& cert, const std::string& key, uint16_t backend_port) {
    m_backend = backend_port;
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for Url.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    m_port = ntohs(a.sin_port);
    // Started last: the loop reads the context, socket and backend port without a lock, so they
    // must be set before it runs.
    m_thread = std::thread([this] { Loop(); });
    return true;
  }
  // The join must come before the close and the free, as the loop uses both until it returns. A
  // second call finds nothing left to do. The stop flag is not cleared again, so a front serves
  // for one Start only.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
  // "https://<host>:PORT/announce"
  std::string Url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(m_port) + "/announce";
  }
  // Counts connections for which the backend gave a reply. A client that rejects the certificate
  // during the handshake raises neither counter.
  int Served() const { return m_served.load(); }
  int Handshakes() const { return m_handshakes.load(); }
  std::string LastSni() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sni;
  }

 private:
  static void Timeouts(int fd) {
    // Two seconds for each blocking call, not for the whole connection. A silent peer makes the
    // call fail, which ends the read loops below.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  void Loop() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      // Waking every 50 ms lets the loop see the stop flag when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Timeouts(fd);
      Serve(fd);
      ::close(fd);
    }
  }
  void Serve(int fd) {
    SSL* ssl = SSL_new(m_ctx);
    // SSL_free does not close a descriptor set this way; Loop closes it after Serve returns.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++m_handshakes;
      // Null when the client sent no server name; the name from an earlier connection then stays.
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sni = sni;
      }
      std::string head;
      char buf[4096];
      // One read may bring only part of the head, so reading goes on to the blank line. Anything
      // after the head is not waited for, which suits requests without a body.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = Forward(head);
      if (!reply.empty()) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        ++m_served;
      }
      // Sends the TLS close notice, which lets the client tell a finished reply from a cut one.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // The error queue belongs to the thread and outlives the SSL object, so entries from a failed
    // handshake would stay for the next connection.
    ERR_clear_error();
  }
  // Opens a new backend connection for each request and returns an empty string if connecting or
  // sending fails. Content-Length is not read: the reply ends when the backend closes, stays
  // silent for two seconds or has sent 65536 bytes. The limit is tested before each read, so at
  // most 65535 + 4096 bytes come back.
  std::string Forward(const std::string& head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_backend);
    std::string reply;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      Timeouts(fd);
      // MSG_NOSIGNAL turns a backend that has hung up into a failed send instead of a SIGPIPE that
      // would end the test process.
      if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        char buf[4096];
        for (ssize_t n; reply.size() < 65536 && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
          reply.append(buf, static_cast<size_t>(n));
      }
    }
    if (fd >= 0) ::close(fd);
    return reply;
  }

  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  uint16_t m_port = 0;
  uint16_t m_backend = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_served{0};
  std::atomic<int> m_handshakes{0};
  // Guards m_sni alone, which the loop writes while the test may be reading it.
  std::mutex m_lock;
  std::string m_sni;
  std::thread m_thread;
};

// High half of each byte first, so 0x1f gives "1f" and the fake host's 20 bytes give 40 digits,
// "1011" up to "23".
std::string HexOf(const SInfoHash& h) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) {
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

class HttpsTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("opentracker") || !HaveProgram("openssl"))
      ZV_CANNOT_RUN_HERE("opentracker and openssl are needed");
    ASSERT_TRUE(certs.Make()) << certs.Log();
    ASSERT_TRUE(ot.Start()) << ot.Log();
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) saved = old;
    // Kept apart from the saved text so that a variable set to an empty string is told from one
    // not set at all.
    had = old != nullptr;
    setenv("SSL_CERT_FILE", certs.Path("ca.pem").c_str(), 1);
  }
  // Trackers go first so that their engine threads can end, and pumping lets work those threads
  // post still run. The environment is put back last, since changing it while another thread reads
  // it is not safe.
  void TearDown() override {
    for (auto& t : trackers) t.reset();
    trackers.clear();
    Pump([] { return EngineThreads().Count() == 0; }, 5000);
    ProcessPosted();
    EngineThreads().WaitIdle(5000);
    if (had)
      setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }
  // The fixture keeps a reference of its own, so a tracker outlives the test body and is let go in
  // TearDown. The outer list holds tiers and the inner one URLs: {{a, b}} is one tier with two
  // URLs.
  CRefCountPtrT<ZVTracker> MakeTracker(CRefCountPtrT<CFakeTrackerHost> host, STrackerTiers tiers) {
    auto t = MakeRef<ZVTracker>(CRefCountPtrT<ITrackerHost>(host.get()), std::move(tiers));
    trackers.push_back(t);
    return t;
  }
  // True means the attempt is over, not that it succeeded; a rejected certificate also gives true.
  // Callers read Status for the result.
  static bool Announce(ZVTracker& t, int timeout_ms = 10000) {
    t.Start();
    return Pump([&] { return !t.IsBusy() && EngineThreads().Count() == 0; }, timeout_ms);
  }
  // Takes a status ending in "dropped.", 8 characters, as an answered announce. The size test
  // comes first because substr would throw on a shorter string.
  static bool Usable(ZVTracker& t) {
    const std::string s = t.Status();
    return s.size() >= 8 && s.substr(s.size() - 8) == "dropped.";
  }

  CTestCertificates certs;
  OpentrackerProcess ot;
  std::string saved;
  bool had = false;
  std::vector<CRefCountPtrT<ZVTracker>> trackers;
};

TEST_F(HttpsTracker, AnUntrustedOrMisnamedCertificateFailsTheAttemptAndTheNextUrlAnswers) {
  CTlsFront good, elsewhere, untrusted;
  ASSERT_TRUE(good.Start(certs.Path("localhost.pem"), certs.Path("localhost.key"), ot.port()));
  ASSERT_TRUE(elsewhere.Start(certs.Path("elsewhere.pem"), certs.Path("elsewhere.key"), ot.port()));
  ASSERT_TRUE(untrusted.Start(certs.Path("untrusted.pem"), certs.Path("untrusted.key"), ot.port()));
  auto host = MakeRef<CFakeTrackerHost>();
  host->listen_port = 40011;
  ASSERT_TRUE(ot.AddToWhitelist(HexOf(host->info_hash))) << ot.Log();

  struct SCase {
    const char* what;
    std::string url;
    std::string status;
  } cases[] = {
      {"authority not trusted", untrusted.Url(), "certificate not trusted: unable to get local issuer certificate"},
      {"certificate for another host", elsewhere.Url(), "certificate not trusted: hostname mismatch"},
      {"an address the certificate does not name", good.Url("127.0.0.1"),
       "certificate not trusted: IP address mismatch"},
  };
  for (const SCase& c : cases) {
    // A single URL leaves nothing to fall back on, so the status is the one for this certificate.
    auto tracker = MakeTracker(host, {{c.url}});
    ASSERT_TRUE(Announce(*tracker)) << c.what;
    EXPECT_EQ(tracker->Status(), c.status) << c.what;
    tracker->Stop();  // never answered: nothing to tell, the torrent is let go at once
  }
  // Nothing reached the tracker behind the fronts that failed the check.
  EXPECT_EQ(untrusted.Served() + elsewhere.Served() + good.Served(), 0);

  // In one tier: the two that fail give way to the one that is trusted, and
  // its reply is opentracker's.
  auto tracker = MakeTracker(host, {{untrusted.Url(), elsewhere.Url(), good.Url()}});
  // At most 20 announces, with 100 ms after each that gives no usable answer. Running out is not
  // an error here; the assertion after the loop reports it.
  for (int i = 0; i < 20 && !Usable(*tracker); ++i) {
    ASSERT_TRUE(Announce(*tracker));
    if (!Usable(*tracker)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Usable(*tracker)) << tracker->Status();
  EXPECT_GE(good.Served(), 1);
  EXPECT_EQ(good.LastSni(), "localhost");
  // The good URL was given third, at index 2; once it answers it stands first in its tier.
  EXPECT_EQ(tracker->Tiers()[0][0], good.Url());
  EXPECT_EQ(tracker->AnsweredUrl(), good.Url());
  // The fake host reports 5678 bytes left, so the tracker counts it as incomplete rather than as a
  // seed.
  EXPECT_EQ(ot.Scrape(HexOf(host->info_hash)).incomplete, 1);
  // "stopped" goes inside TLS too and takes us out of the swarm.
  tracker->Stop();
  // A count of 1 is the test's own pointer, so each tracker has let the host go and the "stopped"
  // announce is over. A scrape before that could still show 1.
  ASSERT_TRUE(Pump([&] { return host->GetRefCount() == 1; }, 5000));
  EXPECT_EQ(ot.Scrape(HexOf(host->info_hash)).incomplete, 0);
}

TEST_F(HttpsTracker, ARedirectNeverLeavesTls) {
  // Behind the front, a server that sends every announce to a plain-http URL.
  CScriptedHttpServer plain, redirecting;
  // Started first because its URL goes into the redirect. It would answer with 200, so a request
  // count of 0 shows that the client did not follow.
  ASSERT_TRUE(plain.Start(CScriptedHttpServer::Reply("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")));
  ASSERT_TRUE(redirecting.Start(CScriptedHttpServer::Reply("HTTP/1.1 302 Found\r\nLocation: " + plain.Url() +
                                                           "\r\nContent-Length: 0\r\n\r\n")));
  CTlsFront front;
  ASSERT_TRUE(front.Start(certs.Path("localhost.pem"), certs.Path("localhost.key"), redirecting.port()));
  auto host = MakeRef<CFakeTrackerHost>();
  auto tracker = MakeTracker(host, {{front.Url()}});
  ASSERT_TRUE(Announce(*tracker));
  EXPECT_EQ(tracker->Status(), "Redirect not followed (unsupported scheme)");
  // The redirect itself did arrive through TLS, so the refusal is the client's choice and not a
  // failed connection.
  EXPECT_EQ(front.Served(), 1);
  EXPECT_EQ(plain.RequestCount(), 0u);
  tracker->Stop();
}

TEST_F(HttpsTracker, ATorrentWhoseOnlyTrackerIsHttpsDownloadsFromALibtorrentSeeder) {
  CTlsFront front;
  ASSERT_TRUE(front.Start(certs.Path("localhost.pem"), certs.Path("localhost.key"), ot.port()));
  TempDir tmp, config;
  const std::string source = tmp / "seed/data.bin";
  ASSERT_TRUE(MakeRandomFile(source, 4 << 20, 23));
  // 4 MiB in pieces of 65536 bytes makes 64 pieces.
  TorrentOptions seed_opt{.piece_length = 65536, .announce = {ot.AnnounceUrl()}};
  TorrentOptions our_opt{.piece_length = 65536, .announce = {front.Url()}};
  ASSERT_TRUE(MakeTorrentLibtorrent(source, tmp / "seed.torrent", seed_opt));
  ASSERT_TRUE(MakeTorrentLibtorrent(source, tmp / "ours.torrent", our_opt));
  const auto seed_info = LibtorrentInfo(tmp / "seed.torrent");
  const auto our_info = LibtorrentInfo(tmp / "ours.torrent");
  ASSERT_TRUE(seed_info && our_info);
  // The announce URL lies outside the info dictionary that is hashed, so the two torrents differ
  // in tracker but name one swarm.
  ASSERT_EQ(seed_info->info_hash, our_info->info_hash);
  ASSERT_TRUE(ot.AddToWhitelist(seed_info->info_hash)) << ot.Log();

  LibtorrentPeer seed;
  LibtorrentPeer::Options opt(tmp / "seed.torrent", tmp / "seed");
  opt.encryption = false;
  opt.max_seconds = 120;
  // The seeder must be known to opentracker before our CLI starts, or the CLI's first announce
  // could come back without a peer.
  ASSERT_TRUE(seed.Start(opt) && seed.WaitSeeding(20000) && seed.WaitAnnounced(20000)) << seed.Log();

  const std::string address = NextLoopbackAddress();
  const uint16_t port = FreePort(address.c_str());
  ChildProcess cli;
  // The port was free only when it was looked up, so the CLI gets a range of six, such as
  // 40000-40005. The empty config folder keeps the user's own settings out of the run.
  ASSERT_TRUE(cli.Start({ZV_CLI_PATH, "--save", tmp / "ours", "--bind", address, "--port",
                         std::to_string(port) + "-" + std::to_string(port + 5), tmp / "ours.torrent"},
                        tmp / "cli.log",
                        {"XDG_CONFIG_HOME=" + config.path(), "SSL_CERT_FILE=" + certs.Path("ca.pem")}));
  const int rc = cli.Wait(120000);
  const std::string log = ReadFile(tmp / "cli.log");
  ASSERT_EQ(rc, 0) << log << seed.Log();
  EXPECT_TRUE(SameFileContents(source, tmp / "ours/data.bin"));
  EXPECT_GE(front.Served(), 2) << "started, completed (and stopped) went through the front";
  // The newlines on both sides make this match a whole line, not a part of one.
  EXPECT_NE(log.find("\ntracker answered: " + front.Url() + "\n"), std::string::npos) << log;
  // The seeder had the whole file from the start, so the one completed download counted here is
  // our CLI's.
  EXPECT_EQ(ot.Scrape(seed_info->info_hash).downloaded, 1) << log;
}

}  // namespace
