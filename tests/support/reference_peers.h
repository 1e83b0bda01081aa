// Real BitTorrent programs for end-to-end tests, each one a child process on
// loopback that the owning object stops by its PID (destructor or Stop()).
//
//   OpentrackerProcess  Debian's opentracker on 127.0.0.1:<free port>, whitelist mode
//   LibtorrentPeer      python3-libtorrent seeder/leecher (scripts/lt_peer.py)
//   TransmissionPeer    transmission-daemon 3.00 with its own config folder
//   Aria2Peer           aria2c 1.36 seeder/leecher with JSON-RPC for status
//
// Every peer listens on its own 127.X.Y.Z address (NextLoopbackAddress()) and
// a free port, with DHT, local peer discovery, PEX, UPnP/NAT-PMP and uTP off and
// encryption allowed but never required: each accepts the plain handshake our
// client speaks. Every Wait...() has a deadline, returns false when it passes
// or when the program has exited; on failure print Log() for the program's view.
// The objects are for the test's own thread (no locking).
//
// Typical swarm (tracker first; the seeder announced before the leecher starts):
//   OpentrackerProcess tracker;
//   ASSERT_TRUE(tracker.Start()) << tracker.Log();
//   ASSERT_TRUE(MakeRandomFile(dir / "seed/data.bin", 4 << 20, 1));
//   ASSERT_TRUE(MakeTorrentMktorrent(dir / "seed/data.bin", dir / "t.torrent",
//                                    {.piece_length = 65536, .announce = {tracker.AnnounceUrl()}}));
//   auto info = LibtorrentInfo(dir / "t.torrent");
//   ASSERT_TRUE(info && tracker.AddToWhitelist(info->info_hash));
//   LibtorrentPeer seed;
//   ASSERT_TRUE(seed.Start({dir / "t.torrent", dir / "seed"}));
//   ASSERT_TRUE(seed.WaitSeeding(10000) && seed.WaitAnnounced(10000)) << seed.Log();
//   ... run zorvane-cli on t.torrent; compare with SameFileContents() ...
//   EXPECT_TRUE(seed.WaitPeerConnected(5000, "127.0.0.1"));
// Without a tracker: LibtorrentPeer::Options::connect, or dial seed.Endpoint().
//
// Observed on this machine (15 cores, loopback; 4 MiB and 64 MiB single files):
//  - opentracker answers ~5 ms after start. It chroots to its folder and drops
//    to "nobody", so the folder is world-readable and the whitelist is named
//    relative to it. An empty whitelist logs "Can't open accesslist file" at
//    start; harmless, the SIGHUP reload reads it. The reload
//    takes effect within a few ms; AddToWhitelist() confirms it with a probe
//    announce and withdraws the probe at once (event=stopped is answered even
//    for unlisted torrents, so it proves nothing). Intervals are ~30 min (min
//    interval ~15 min), so a leecher that announces before the seeder gets no
//    peers until much later: start seeders first, or use Reannounce(). It lists
//    every peer under the address its TCP connection came from; each reference
//    peer here announces from its own 127.X.Y.Z.
//  - libtorrent: Start() (python, session, listen) ~0.1-0.2 s; a 64 MiB seed is
//    checked in ~0.1 s and announced at once. A libtorrent leecher fetches 4 MiB
//    from it in ~0.1 s, 64 MiB in ~0.5 s. Stop ~0.2 s.
//  - transmission-daemon: Start() (RPC up, torrent added) ~0.13 s; data present
//    is verified at once (64 MiB in ~0.17 s; pieces that fail are dropped) and
//    the torrent then seeds ("status" 6). The first announce succeeds ~1.3 s
//    after the add; "torrent-reannounce" is ignored until the tracker's min
//    interval has passed, so Reannounce() stops and restarts the torrent. As a
//    seeder it unchokes only on its 10-second rechoke timer (first data 0-10 s
//    after the handshake) and then serves slowly: a libtorrent leecher took
//    ~7-12 s for 4 MiB and ~24 s for 64 MiB (~2.7 MiB/s). Budget 30 s for a
//    few MiB. Its tracker requests leave from bind-address-ipv4. Stop ~0.2 s.
//  - aria2c: Start() (RPC up) ~30 ms; -V verifies 64 MiB in ~0.1 s, listens and
//    announces right after. --interface=ADDR binds the listen socket and every
//    outgoing connection (tracker requests included) to ADDR. A libtorrent
//    leecher got 4 MiB in ~1.7 s, 64 MiB in ~2.2 s. On SIGTERM it announces
//    "stopped" and exits in ~1-1.5 s. --stop-with-process ends it if the test
//    process dies; lt_peer.py likewise exits when its parent goes.
//  - Partial seeders (ClobberPieces / CopyTorrentFiles): all three verify and
//    serve only good pieces. Only LibtorrentPeer (no_download) keeps from
//    fetching the rest; transmission and aria2 would download the missing
//    pieces from any other seeder they meet, so give them no other seeder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace zvtest {

// ---------------------------------------------------------------------------
class OpentrackerProcess {
 public:
  OpentrackerProcess();
  ~OpentrackerProcess();
  OpentrackerProcess(const OpentrackerProcess&) = delete;
  OpentrackerProcess& operator=(const OpentrackerProcess&) = delete;

  // Starts the tracker with an empty whitelist on 127.0.0.1 at a free port
  // (TCP and UDP) and waits until it answers HTTP.
  [[nodiscard]] bool Start(int timeout_ms = 5000);
  // Adds an info hash (40 hex digits, any case) to the whitelist, reloads it
  // with SIGHUP and waits until the tracker accepts announces for it.
  [[nodiscard]] bool AddToWhitelist(const std::string& info_hash_hex, int timeout_ms = 5000);
  // "http://127.0.0.1:PORT/announce"
  std::string AnnounceUrl() const;
  uint16_t port() const { return port_; }
  // What the tracker holds for a torrent, from a scrape (no side effect);
  // -1 each when it did not answer or does not know the torrent.
  struct SwarmCounts {
    int complete = -1;
    int incomplete = -1;
    int downloaded = -1;
  };
  SwarmCounts Scrape(const std::string& info_hash_hex, int timeout_ms = 3000) const;
  // The peers ("ip:port") the tracker hands out for a torrent. Asked with a
  // probe announce from 127.0.0.1 port 1 that is withdrawn (event=stopped) at
  // once; the probe itself is left out of the list.
  std::vector<std::string> Peers(const std::string& info_hash_hex, int timeout_ms = 3000) const;
  // One raw announce from the probe peer (query_extra e.g. "&event=stopped");
  // returns the bencoded answer, "" when the tracker did not answer. Without
  // event=stopped the probe stays in the swarm as a seed at 127.0.0.1:1.
  std::string Announce(const std::string& info_hash_hex, const std::string& query_extra = {},
                       int timeout_ms = 3000) const;
  void Stop();
  std::string Log() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  TempDir dir_;
  ChildProcess proc_;
  uint16_t port_ = 0;
  std::vector<std::string> whitelist_;
};

// ---------------------------------------------------------------------------
// What a reference peer reports about its torrent.
struct PeerStatus {
  std::string state;                       // libtorrent's words: "checking_files", "downloading",
                                           // "finished" (all wanted pieces), "seeding", "error"
  double progress = 0;                     // 0..1 of the wanted data
  int64_t done = 0;                        // bytes of wanted data on disk and verified
  int64_t total = 0;                       // wanted bytes
  int pieces = 0;                          // pieces held
  int num_pieces = 0;                      // pieces in the torrent
  int peers = 0;                           // connected now
  int ever_connected = 0;                  // distinct connections seen so far
  int announces = 0;                       // successful tracker replies
  int64_t uploaded = 0;                    // payload bytes sent
  bool finished = false;                   // the "finished" event arrived
  std::string error;                       // torrent error text, "" when none
  std::vector<std::string> connected_ips;  // every peer address that connected
  int encrypted_connections = 0;           // of those, how many used the obfuscated handshake
};

class LibtorrentPeer {
 public:
  // Options{torrent, save_dir}, then set the rest by name (GCC's -Wextra warns
  // about designated initializers that skip members).
  struct Options {
    Options() = default;
    Options(std::string t, std::string dir) : torrent(std::move(t)), save_dir(std::move(dir)) {}
    std::string torrent;               // .torrent path
    std::string save_dir;              // data folder (the torrent's name goes below it)
    std::string address;               // "" = NextLoopbackAddress()
    uint16_t port = 0;                 // 0 = a free one chosen by libtorrent
    std::vector<std::string> connect;  // "IP:PORT" peers to dial once checked
    bool no_download = false;          // partial seeder: serve what it has, fetch nothing
    bool seed_mode = false;            // trust the data without checking it
    int64_t upload_limit = 0;          // bytes/s, 0 = unlimited
    int64_t download_limit = 0;        // bytes/s, 0 = unlimited
    bool encryption = true;            // false = plain handshakes only; never forced
    int max_seconds = 600;             // the script exits by itself after this
  };

  LibtorrentPeer() = default;
  ~LibtorrentPeer() { Stop(); }
  LibtorrentPeer(const LibtorrentPeer&) = delete;
  LibtorrentPeer& operator=(const LibtorrentPeer&) = delete;

  // Starts the script and waits until its listen socket is up.
  [[nodiscard]] bool Start(const Options& opt, int timeout_ms = 10000);
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(port_); }

  PeerStatus Status() const;
  [[nodiscard]] bool WaitSeeding(int timeout_ms);                   // "seeding", every piece on disk
  [[nodiscard]] bool WaitFinished(int timeout_ms);                  // "finished" event or seeding
  [[nodiscard]] bool WaitAnnounced(int timeout_ms, int count = 1);  // tracker replies
  // A peer from ip ("" = anyone) has connected at some point.
  [[nodiscard]] bool WaitPeerConnected(int timeout_ms, const std::string& ip = {});
  // Holds the pieces count; for partial seeders after their check.
  [[nodiscard]] bool WaitPieces(int count, int timeout_ms);
  // Announces again now, past the tracker's interval (SIGUSR1 to the script);
  // WaitAnnounced(t, previous + 1) sees the reply.
  void Reannounce();
  void Stop();
  std::string Log() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  // What the script's log has said so far, read incrementally.
  struct ParsedLog {
    PeerStatus status;
    bool listening = false;
    uint16_t port = 0;
    std::string listen_error;
    size_t offset = 0;  // bytes of the log already folded in
  };
  static void ApplyLine(const std::string& line, ParsedLog& out);
  void Refresh() const;

  std::unique_ptr<TempDir> dir_;
  ChildProcess proc_;
  std::string address_;
  uint16_t port_ = 0;
  mutable ParsedLog parsed_;
};

// ---------------------------------------------------------------------------
class TransmissionPeer {
 public:
  struct Options {  // Options{torrent, data_dir}, then the rest by name
    Options() = default;
    Options(std::string t, std::string dir) : torrent(std::move(t)), data_dir(std::move(dir)) {}
    std::string torrent;       // .torrent path
    std::string data_dir;      // download-dir; holds the data for a seeder ("" = own folder)
    std::string address;       // "" = NextLoopbackAddress()
    int encryption = 1;        // 0 = tolerated (plain preferred), 1 = preferred; 2 (required) refused
    int upload_limit_kib = 0;  // KiB/s, 0 = unlimited
  };
  struct Status {
    int status = -1;            // 0 stopped, 1/2 check wait/checking, 3/4 download, 5/6 seed
    double percent_done = 0;    // 0..1
    int64_t have_valid = 0;     // verified bytes
    int peers = 0;              // connected now
    bool announced = false;     // last announce succeeded
    int64_t announce_time = 0;  // unix time of the last announce, 0 = none yet
    std::string error;          // errorString, "" when none
    std::string raw;            // the RPC answer
  };

  TransmissionPeer() = default;
  ~TransmissionPeer() { Stop(); }
  TransmissionPeer(const TransmissionPeer&) = delete;
  TransmissionPeer& operator=(const TransmissionPeer&) = delete;

  // Writes settings.json, starts the daemon, waits for RPC and adds the torrent.
  [[nodiscard]] bool Start(const Options& opt, int timeout_ms = 15000);
  const std::string& address() const { return address_; }
  uint16_t port() const { return peer_port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(peer_port_); }

  Status GetStatus();
  [[nodiscard]] bool WaitSeeding(int timeout_ms);   // verified complete, seeding
  [[nodiscard]] bool WaitFinished(int timeout_ms);  // percentDone reached 1
  [[nodiscard]] bool WaitAnnounced(int timeout_ms);
  [[nodiscard]] bool WaitPeerConnected(int timeout_ms);
  // Checked and holding exactly `bytes` verified bytes (partial seeders).
  [[nodiscard]] bool WaitHave(int64_t bytes, int timeout_ms);
  // Announces again now (the tracker interval would be ~30 min): stops and
  // starts the torrent, as transmission ignores a plain reannounce request until
  // the tracker's min interval has passed. The "started" announce follows ~1 s later.
  [[nodiscard]] bool Reannounce();
  // One RPC call: method and its "arguments" object as JSON; returns the answer.
  std::string Rpc(const std::string& method, const std::string& arguments_json);
  void Stop();
  std::string Log() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess proc_;
  std::string address_;
  uint16_t peer_port_ = 0;
  uint16_t rpc_port_ = 0;
  std::string session_id_;
};

// ---------------------------------------------------------------------------
class Aria2Peer {
 public:
  struct Options {  // Options{torrent, data_dir}, then the rest by name
    Options() = default;
    Options(std::string t, std::string dir) : torrent(std::move(t)), data_dir(std::move(dir)) {}
    std::string torrent;
    // -d ("" = own folder). aria2 always checks what is there (-V): with the data present it seeds,
    // otherwise it downloads the rest, then keeps seeding (--seed-ratio=0.0).
    std::string data_dir;
    std::string address;  // "" = NextLoopbackAddress(); --interface binds everything to it
    int upload_limit_kib = 0;
    int tracker_interval_s = 0;  // --bt-tracker-interval: announce this often; 0 = as told
  };
  struct Status {
    std::string status;     // "active", "complete", "error", ...
    int64_t completed = 0;  // bytes
    int64_t total = 0;
    bool seeder = false;  // aria2 holds every piece
    int connections = 0;
    std::string raw;
  };

  Aria2Peer() = default;
  ~Aria2Peer() { Stop(); }
  Aria2Peer(const Aria2Peer&) = delete;
  Aria2Peer& operator=(const Aria2Peer&) = delete;

  // Starts aria2c and waits until its RPC answers.
  [[nodiscard]] bool Start(const Options& opt, int timeout_ms = 10000);
  const std::string& address() const { return address_; }
  uint16_t port() const { return peer_port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(peer_port_); }

  Status GetStatus();
  [[nodiscard]] bool WaitSeeding(int timeout_ms);  // checked, every piece held
  [[nodiscard]] bool WaitFinished(int timeout_ms) { return WaitSeeding(timeout_ms); }
  [[nodiscard]] bool WaitPeerConnected(int timeout_ms);
  // Holding exactly `bytes` verified bytes (partial seeders, after -V).
  [[nodiscard]] bool WaitHave(int64_t bytes, int timeout_ms);
  void Stop();
  std::string Log() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess proc_;
  std::string address_;
  uint16_t peer_port_ = 0;
  uint16_t rpc_port_ = 0;
};

}  // namespace zvtest
