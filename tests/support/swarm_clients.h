// Our own command-line client and the hostile test peer as children of a test,
// next to the reference peers of reference_peers.h.
//
//   CliDownloader  zorvane-cli --save DIR --bind ADDR --port P FILE.torrent, on
//                  its own 127.X.Y.Z address with its own XDG_CONFIG_HOME
//   HostilePeer    scripts/hostile_peer.py: claims every piece, answers every
//                  request with wrong bytes (or, silent, never), and dials
//                  probe connections that send an oversized message or a HAVE
//                  beyond the last piece
//
// Both are stopped by their PID (destructor or Stop()); every wait has a
// deadline. The objects are for the test's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace zvtest {

class CliDownloader {
 public:
  struct Options {  // Options{torrent, save_dir}, then the rest by name
    Options() = default;
    Options(std::string t, std::string dir) : torrent(std::move(t)), save_dir(std::move(dir)) {}
    std::string torrent;
    std::string save_dir;
    std::string address;     // "" = NextLoopbackAddress()
    uint16_t port = 0;       // 0 = a free port on the address
    bool verbose = true;     // -v: the engine's log lines on stderr (in Log())
    std::string config_dir;  // XDG_CONFIG_HOME; "" = a fresh folder of this object
  };

  CliDownloader() = default;
  ~CliDownloader() { Stop(); }
  CliDownloader(const CliDownloader&) = delete;
  CliDownloader& operator=(const CliDownloader&) = delete;

  // True when this build's zorvane-cli has the download mode (its --help names
  // --bind and --port); otherwise *why says what is missing.
  static bool CanDownload(std::string* why);

  [[nodiscard]] bool Start(const Options& opt);
  // Waits for the exit; its code, or -1 on the deadline or a death by signal.
  int Wait(int timeout_ms);
  // SIGTERM, then SIGKILL after grace_ms.
  void Stop(int grace_ms = 5000) { proc_.Stop(grace_ms); }
  void Signal(int sig) { proc_.Signal(sig); }
  bool Running() { return proc_.Running(); }

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(port_); }
  const std::string& config_dir() const { return config_dir_; }
  pid_t pid() const { return proc_.pid(); }
  // When Wait() saw the exit (steady clock).
  std::chrono::steady_clock::time_point exit_time() const { return exit_time_; }
  double seconds() const { return std::chrono::duration<double>(exit_time_ - start_time_).count(); }

  std::string Log() const;  // stdout and stderr as written so far
  // The last progress line (a line with a percentage) and its percentage; -1
  // when none yet.
  std::string LastProgressLine() const;
  double LastPercent() const;
  // The log's last 4 KiB, for failure messages.
  std::string Tail() const;

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess proc_;
  std::string address_, config_dir_, log_path_;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point start_time_{}, exit_time_{};
};

class HostilePeer {
 public:
  struct Options {
    std::string torrent;
    std::string address;              // "" = NextLoopbackAddress(); its listener
    std::string tracker;              // announce URL, "" = do not announce
    std::string target;               // "IP:PORT" the probes dial
    std::vector<std::string> probes;  // "oversized", "have-beyond", "control"
    double probe_wait_s = 3;
    int max_seconds = 300;
    bool silent = false;  // take requests and never answer them
  };
  struct Connection {  // one accepted connection
    int conn = 0;
    std::string ip;
    double accepted_t = 0, closed_t = 0;  // time() of the events, 0 = not yet
    bool handshake = false, closed = false;
    std::string closed_by;  // "remote" or "local"
    int requests = 0, bad_blocks = 0, cancels = 0;
  };
  struct Probe {
    std::string mode, src;
    bool connected = false, handshake = false, dropped = false;
    int after_ms = -1;
    std::string error;
  };

  HostilePeer() = default;
  ~HostilePeer() { Stop(); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Starts the script; waits until it listens and, with a tracker, has announced.
  [[nodiscard]] bool Start(const Options& opt, int timeout_ms = 10000);
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  std::string Endpoint() const { return address_ + ":" + std::to_string(port_); }

  std::vector<Connection> Connections() const;
  std::vector<Probe> Probes() const;
  // Every probe has reported.
  [[nodiscard]] bool WaitProbes(int timeout_ms) const;
  void Stop() { proc_.Stop(2000); }
  std::string Log() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess proc_;
  std::string address_;
  uint16_t port_ = 0;
  size_t probes_ = 0;
};

}  // namespace zvtest
