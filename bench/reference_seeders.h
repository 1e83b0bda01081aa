// The seeders of the swarm benchmark, each a child process on its own loopback
// address that its object stops by its PID: a libtorrent seeder (lt_peer.py in
// seed mode) and transmission-daemon with a settings file of its own. Plus
// the small file and text helpers they share with the benchmark.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "bench/loopback_services.h"

namespace bench {

constexpr const char* kSeederPython = "/usr/bin/python3";  // the one with libtorrent

inline bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

inline std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Polls a log file until it holds needle, the child exits or the deadline passes.
inline bool WaitLog(const std::string& path, const std::string& needle, int timeout_ms, CChild* alive) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (ReadAll(path).find(needle) != std::string::npos) return true;
    if (alive && !alive->Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

inline std::string Tail(const std::string& path, size_t n = 2000) {
  const std::string text = ReadAll(path);
  return text.substr(text.size() > n ? text.size() - n : 0);
}

class CSeeder {
 public:
  virtual ~CSeeder() = default;
  // Serves data_dir's copy of torrent on ip; work: a folder for its files and
  // logs. True once it is ready to serve.
  virtual bool Start(const std::string& ip, const std::string& work, const std::string& torrent,
                     const std::string& data_dir) = 0;
  virtual SEndpoint Endpoint() const = 0;
  virtual std::string Log() const = 0;
  virtual const char* Name() const = 0;
  // A seeder whose serving follows a clock of its own, once a second from
  // its start, says when that clock started; others return nullopt.
  virtual std::optional<Clock::time_point> SecondClock() const { return std::nullopt; }
};

// lt_peer.py in seed mode (the data is trusted, no check; libtorrent then
// hashes each piece the first time a peer asks for it).
//
// libtorrent sizes a connection's send buffer from what the connection
// uploaded in the last second, sampled on the session's once-a-second tick:
// until the first tick after the first request it keeps about 10 KiB queued
// and serves about a tenth of its later rate. When that tick comes is the
// seeder's clock, counted from its start, not the leecher's.
class CLibtorrentSeeder : public CSeeder {
 public:
  explicit CLibtorrentSeeder(std::string scripts) : m_scripts(std::move(scripts)) {}
  ~CLibtorrentSeeder() override { m_child.Stop(5000); }
  bool Start(const std::string& ip, const std::string& work, const std::string& torrent,
             const std::string& data_dir) override {
    m_ip = ip;
    m_log = work + "/seeder-libtorrent.log";
    if (!m_child.Start({kSeederPython, m_scripts + "/lt_peer.py", "--torrent", torrent, "--save", data_dir,
                        "--listen", m_ip + ":0", "--seed-mode", "--encryption", "off", "--max-seconds", "7200"},
                       m_log) ||
        !WaitLog(m_log, "\"type\":\"listening\"", 60000, &m_child))
      return false;
    // The session starts its clock just before it reports its listener.
    m_born = Clock::now();
    if (!WaitLog(m_log, "\"state\":\"seeding\"", 60000, &m_child)) return false;
    const std::string text = ReadAll(m_log);
    const std::string key = "\"type\":\"listening\",\"port\":";
    const size_t at = text.find(key);
    if (at != std::string::npos) m_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + key.size()));
    return m_port != 0;
  }
  SEndpoint Endpoint() const override { return {m_ip, m_port}; }
  std::string Log() const override { return Tail(m_log); }
  const char* Name() const override { return "libtorrent"; }
  std::optional<Clock::time_point> SecondClock() const override { return m_born; }

 private:
  CChild m_child;  // stopped by its PID when this goes
  std::string m_scripts, m_ip, m_log;
  uint16_t m_port = 0;
  Clock::time_point m_born{};
};

// transmission-daemon with a settings file of its own: no DHT, LPD, PEX, uTP,
// port mapping or queueing; plain connections preferred; control over RPC on
// its own address.
class CTransmissionSeeder : public CSeeder {
 public:
  ~CTransmissionSeeder() override { m_child.Stop(5000); }
  bool Start(const std::string& ip, const std::string& work, const std::string& torrent,
             const std::string& data_dir) override {
    m_ip = ip;
    m_port = FreePort(m_ip);
    m_rpc = {m_ip, FreePort(m_ip)};
    const std::string conf = work + "/transmission";
    std::filesystem::remove_all(conf);
    std::filesystem::create_directories(conf);
    m_log = conf + "/daemon.log";
    const std::string settings =
        "{\n"
        " \"bind-address-ipv4\": \"" +
        m_ip +
        "\",\n"
        " \"bind-address-ipv6\": \"::1\",\n"
        " \"peer-port\": " +
        std::to_string(m_port) +
        ",\n"
        " \"peer-port-random-on-start\": false,\n"
        " \"port-forwarding-enabled\": false,\n"
        " \"dht-enabled\": false,\n"
        " \"lpd-enabled\": false,\n"
        " \"pex-enabled\": false,\n"
        " \"utp-enabled\": false,\n"
        " \"encryption\": 0,\n"
        " \"rpc-enabled\": true,\n"
        " \"rpc-bind-address\": \"" +
        m_ip +
        "\",\n"
        " \"rpc-port\": " +
        std::to_string(m_rpc.port) +
        ",\n"
        " \"rpc-authentication-required\": false,\n"
        " \"rpc-whitelist-enabled\": false,\n"
        " \"rpc-host-whitelist-enabled\": false,\n"
        " \"download-dir\": " +
        JsonQuote(data_dir) +
        ",\n"
        " \"incomplete-dir-enabled\": false,\n"
        " \"watch-dir-enabled\": false,\n"
        " \"start-added-torrents\": true,\n"
        " \"rename-partial-files\": false,\n"
        " \"message-level\": 2,\n"
        " \"speed-limit-up-enabled\": false,\n"
        " \"speed-limit-down-enabled\": false,\n"
        " \"ratio-limit-enabled\": false,\n"
        " \"idle-seeding-limit-enabled\": false,\n"
        " \"download-queue-enabled\": false,\n"
        " \"seed-queue-enabled\": false,\n"
        " \"queue-stalled-enabled\": false,\n"
        " \"peer-limit-per-torrent\": 500,\n"
        " \"peer-limit-global\": 1000\n"
        "}\n";
    if (m_port == 0 || m_rpc.port == 0 || !WriteText(conf + "/settings.json", settings)) return false;
    if (!m_child.Start({"transmission-daemon", "-f", "-g", conf, "--logfile", m_log}, conf + "/stdout.log"))
      return false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && Clock::now() < deadline && m_child.Running()) {
      up = Rpc("session-get", "{}").find("\"success\"") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) return false;
    const std::string added =
        Rpc("torrent-add", "{\"metainfo\":\"" + Base64(ReadAll(torrent)) +
                               "\",\"download-dir\":" + JsonQuote(data_dir) + ",\"paused\":false}");
    if (added.find("\"torrent-added\"") == std::string::npos) return false;
    // Seeding (status 6) once its check of the data has passed.
    const auto seeded = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < seeded && m_child.Running()) {
      const std::string s = Rpc("torrent-get", "{\"ids\":[1],\"fields\":[\"status\",\"percentDone\"]}");
      if (s.find("\"status\":6") != std::string::npos && s.find("\"percentDone\":1") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  SEndpoint Endpoint() const override { return {m_ip, m_port}; }
  std::string Log() const override { return Tail(m_log); }
  const char* Name() const override { return "Transmission"; }

 private:
  std::string Rpc(const std::string& method, const std::string& arguments) {
    const std::string body = "{\"method\":\"" + method + "\",\"arguments\":" + arguments + "}";
    // The first call is answered 409 with the session id every later call carries.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<std::string> headers = {"Content-Type: application/json"};
      if (!m_session.empty()) headers.push_back("X-Transmission-Session-Id: " + m_session);
      const auto r = HttpPost(m_rpc, "/transmission/rpc", body, headers, 3000);
      if (r.status == 409) {
        m_session = r.Header("X-Transmission-Session-Id");
        continue;
      }
      return r.status == 200 ? r.body : std::string();
    }
    return {};
  }

  CChild m_child;
  std::string m_ip, m_log, m_session;
  uint16_t m_port = 0;
  SEndpoint m_rpc;
};

}  // namespace bench
