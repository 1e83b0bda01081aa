/*
 * Runs opentracker, a libtorrent script, transmission-daemon and aria2c as child processes, so
 * that tests can meet real trackers and peers. A Start method prepares a temporary folder, chooses
 * ports, launches the program and returns true only once it answers. After that the state comes
 * from HTTP requests or, for libtorrent, from JSON lines in its log, and the Wait methods poll
 * that state until a condition holds, the time is up or the program has died. Stopping a peer
 * keeps its folder, so its log can still be read; the next launch of a peer replaces the folder
 * and everything in it.
 */
#include "support/reference_peers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/loopback_http.h"
#include "support/torrent_data.h"

namespace zvtest {
namespace {

// WaitFor that gives up at once when the program has exited: a dead peer
// never gets there, and its log says why.
template <class Pred>
bool WaitWhileRunning(ChildProcess& proc, Pred pred, int timeout_ms) {
  bool dead = false;
  bool ok = WaitFor(
      [&] {
        // The condition comes first, so a state reached just before the program ended still
        // counts.
        if (pred()) return true;
        dead = !proc.Running();
        // Returning true ends the wait early; the final test of dead then turns that into a
        // failure.
        return dead;
      },
      timeout_ms);
  return ok && !dead;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The form of a SHA-1 info hash: 20 bytes as 40 hex digits, in either case.
bool IsHex40(const std::string& s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Escapes quotes and backslashes only, so the text must not contain control characters such as
// line breaks.
std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------
// opentracker

OpentrackerProcess::OpentrackerProcess() = default;
OpentrackerProcess::~OpentrackerProcess() { Stop(); }

bool OpentrackerProcess::Start(int timeout_ms) {
  if (dir_.path().empty()) return false;
  // The tracker chroots into its folder and then runs as "nobody": the folder
  // and the files in it must be readable by everyone, and the whitelist is named
  // relative to the folder.
  chmod(dir_.path().c_str(), 0755);
  // The list starts empty. AddToWhitelist rewrites it later and has the tracker load it again.
  if (!WriteFile(dir_ / "whitelist", "")) return false;
  if (!WriteFile(dir_ / "opentracker.conf", "access.whitelist whitelist\ntracker.rootdir " + dir_.path() + "\n"))
    return false;
  chmod((dir_ / "whitelist").c_str(), 0644);
  chmod((dir_ / "opentracker.conf").c_str(), 0644);
  // TCP and UDP share the number; a UDP clash makes the start fail, so try a
  // few ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // FreePort tries the number for TCP only, so the same number can still be taken for UDP.
    port_ = FreePort("127.0.0.1");
    std::string p = std::to_string(port_);
    if (!proc_.Start({"opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-f", dir_ / "opentracker.conf"},
                     dir_ / "tracker.log"))
      return false;
    bool up = WaitFor(
        [&] {
          // An exit ends the wait at once, and the next attempt follows without using up the
          // timeout. The check after the wait tells an exit from a successful start.
          if (!proc_.Running()) return true;
          return HttpRequest("127.0.0.1", port_, "GET", "/stats", {}, {}, 500).ok;
        },
        timeout_ms);
    if (up && proc_.Running()) return true;
    proc_.Stop();
  }
  // All attempts failed; 0 keeps a stale port out of later URLs.
  port_ = 0;
  return false;
}

std::string OpentrackerProcess::AnnounceUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

std::string OpentrackerProcess::Announce(const std::string& info_hash_hex, const std::string& query_extra,
                                         int timeout_ms) const {
  // The peer id has the required 20 bytes: 8 for "-ZV0000-" and 12 for "harnessprobe". Port 1
  // marks the probe, so that Peers can leave it out. Without a left value in query_extra the probe
  // announces left=0, which is a seeder. query_extra must begin with '&', as it is appended as it
  // stands.
  std::string path = "/announce?info_hash=" + UrlEscapedInfoHash(Lower(info_hash_hex)) +
                     "&peer_id=-ZV0000-harnessprobe&port=1&uploaded=0&downloaded=0&compact=1" +
                     (query_extra.find("&left=") == std::string::npos ? "&left=0" : "") + query_extra;
  auto r = HttpRequest("127.0.0.1", port_, "GET", path, {}, {}, timeout_ms);
  return r.ok ? r.body : std::string();
}

namespace {

// The integer after "<key>i" in a bencoded text, or -1.
int BencodedInt(const std::string& text, const std::string& key) {
  // The length prefix keeps similar keys apart: "complete" is searched as "8:completei", which
  // does not occur in "10:incompletei4e". From "8:completei3e" the result is 3.
  std::string needle = std::to_string(key.size()) + ":" + key + "i";
  auto p = text.find(needle);
  if (p == std::string::npos) return -1;
  return std::atoi(text.c_str() + p + needle.size());
}

}  // namespace

OpentrackerProcess::SwarmCounts OpentrackerProcess::Scrape(const std::string& info_hash_hex, int timeout_ms) const {
  SwarmCounts c;
  auto r = HttpRequest("127.0.0.1", port_, "GET", "/scrape?info_hash=" + UrlEscapedInfoHash(Lower(info_hash_hex)),
                       {}, {}, timeout_ms);
  // On failure the counts go back as SwarmCounts initialises them.
  if (!r.ok || r.status != 200) return c;
  c.complete = BencodedInt(r.body, "complete");
  c.incomplete = BencodedInt(r.body, "incomplete");
  c.downloaded = BencodedInt(r.body, "downloaded");
  return c;
}

std::vector<std::string> OpentrackerProcess::Peers(const std::string& info_hash_hex, int timeout_ms) const {
  std::vector<std::string> out;
  // left=1: the probe joins as a leecher, so seeders and leechers both come back.
  std::string body = Announce(info_hash_hex, "&numwant=200&left=1", timeout_ms);
  (void)Announce(info_hash_hex, "&event=stopped", timeout_ms);
  auto p = body.find("5:peers");
  if (p == std::string::npos) return out;
  // Skips "5:peers" to reach the length of the byte string. In "5:peers12:" the 12 bytes after the
  // colon hold two peers.
  p += 7;
  char* end = nullptr;
  unsigned long len = std::strtoul(body.c_str() + p, &end, 10);
  if (!end || *end != ':') return out;
  size_t at = static_cast<size_t>(end - body.c_str()) + 1;
  // A length beyond the end of the body would make the loop read outside the string.
  if (at + len > body.size()) return out;
  // Each entry is four address bytes and a port, high byte first: 0x1A 0xE1 is 0x1A * 256 + 0xE1 =
  // 6881. A remainder shorter than six bytes is ignored.
  for (size_t i = 0; i + 6 <= len; i += 6) {
    // Goes through uint8_t because char may be signed; a byte such as 0xE1 would otherwise turn
    // into a huge unsigned number.
    auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<uint8_t>(body[at + i + k])); };
    std::string ip =
        std::to_string(b(0)) + "." + std::to_string(b(1)) + "." + std::to_string(b(2)) + "." + std::to_string(b(3));
    unsigned port = b(4) << 8 | b(5);
    // Drops the probe's own entry, known by its address and port 1.
    if (ip == "127.0.0.1" && port == 1) continue;
    out.push_back(ip + ":" + std::to_string(port));
  }
  return out;
}

bool OpentrackerProcess::AddToWhitelist(const std::string& info_hash_hex, int timeout_ms) {
  if (!IsHex40(info_hash_hex) || !proc_.Running()) return false;
  // The file is written anew on each call, so the earlier hashes are kept here and written out
  // again with the new one.
  whitelist_.push_back(Lower(info_hash_hex));
  std::string text;
  for (auto& h : whitelist_) text += h + "\n";
  if (!WriteFile(dir_ / "whitelist", text)) return false;
  chmod((dir_ / "whitelist").c_str(), 0644);
  // The signal returns before the tracker has read the file, hence the polling below.
  proc_.Signal(SIGHUP);
  // The whitelist is not consulted for event=stopped, so the probe joins as a
  // leecher (accepted only once the reload is done) and withdraws at once.
  bool listed = WaitFor(
      [&] {
        auto body = Announce(info_hash_hex, "&left=1&numwant=0", 500);
        return !body.empty() && body.find("failure reason") == std::string::npos;
      },
      timeout_ms);
  // Takes the probe out of the swarm again, so that it does not stay in the tracker's counts and
  // peer lists.
  if (listed) (void)Announce(info_hash_hex, "&event=stopped");
  return listed;
}

void OpentrackerProcess::Stop() { proc_.Stop(); }

std::string OpentrackerProcess::Log() const { return ReadFile(dir_ / "tracker.log"); }

// ---------------------------------------------------------------------------
// libtorrent

// One JSON line of lt_peer.py folded into what is known so far.
void LibtorrentPeer::ApplyLine(const std::string& line, ParsedLog& out) {
  // A status line overwrites the current figures. The finished flag, the announce count and the
  // list of connected addresses come from lines of their own and are kept until the next Start.
  if (line.empty() || line[0] != '{') return;  // python's own complaints
  auto type = JsonField(line, "type").value_or("");
  PeerStatus& s = out.status;
  if (type == "listening") {
    out.listening = true;
    out.port = static_cast<uint16_t>(JsonNumber(line, "port"));
  } else if (type == "listen_failed") {
    out.listen_error = JsonField(line, "message").value_or("?");
  } else if (type == "status") {
    s.state = JsonField(line, "state").value_or("");
    s.progress = JsonNumber(line, "progress");
    s.done = static_cast<int64_t>(JsonNumber(line, "done"));
    s.total = static_cast<int64_t>(JsonNumber(line, "total"));
    s.pieces = static_cast<int>(JsonNumber(line, "pieces"));
    s.num_pieces = static_cast<int>(JsonNumber(line, "num_pieces"));
    s.peers = static_cast<int>(JsonNumber(line, "peers"));
    s.ever_connected = static_cast<int>(JsonNumber(line, "ever_connected"));
    s.uploaded = static_cast<int64_t>(JsonNumber(line, "uploaded"));
    s.error = JsonField(line, "error").value_or("");
  } else if (type == "finished") {
    s.finished = true;
  } else if (type == "tracker_reply") {
    // Counted from their own lines: a status line only follows the next change.
    ++s.announces;
  } else if (type == "peer_connected") {
    s.connected_ips.push_back(JsonField(line, "ip").value_or(""));
    // JsonField returns a bare true as the text "true", so it is compared as a string.
    if (JsonField(line, "encrypted").value_or("") == "true") ++s.encrypted_connections;
  }
}

// Reads the lines added to the log since the last call; a line still being
// written (no newline yet) waits for the next call.
void LibtorrentPeer::Refresh() const {
  if (!dir_) return;
  std::ifstream f(dir_->path() + "/peer.log", std::ios::binary);
  if (!f) return;
  // Continues where the last complete line ended, so a line is counted once however often the
  // status is asked for.
  f.seekg(static_cast<std::streamoff>(parsed_.offset));
  std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  for (;;) {
    auto nl = chunk.find('\n', pos);
    if (nl == std::string::npos) break;
    ApplyLine(chunk.substr(pos, nl - pos), parsed_);
    pos = nl + 1;
  }
  // Moves past complete lines only. If the chunk is "A\nB\nC", pos ends at 4 and the next call
  // reads from "C" again.
  parsed_.offset += pos;
}

bool LibtorrentPeer::Start(const Options& opt, int timeout_ms) {
  // The old process must be gone before its folder is replaced below.
  Stop();
  dir_ = std::make_unique<TempDir>();
  // The new log starts at offset 0; the old offset would skip its first lines, and old events
  // would count for the new peer.
  parsed_ = ParsedLog{};
  address_ = opt.address.empty() ? NextLoopbackAddress() : opt.address;
  std::vector<std::string> argv = {kPython,         ScriptDir() + "/lt_peer.py",
                                   "--torrent",     opt.torrent,
                                   "--save",        opt.save_dir,
                                   "--listen",      address_ + ":" + std::to_string(opt.port),
                                   "--max-seconds", std::to_string(opt.max_seconds),
                                   "--encryption",  opt.encryption ? "enabled" : "off"};
  for (auto& c : opt.connect) {
    argv.push_back("--connect");
    argv.push_back(c);
  }
  if (opt.no_download) argv.push_back("--no-download");
  if (opt.seed_mode) argv.push_back("--seed-mode");
  if (opt.upload_limit > 0) {
    argv.push_back("--upload-limit");
    argv.push_back(std::to_string(opt.upload_limit));
  }
  // A limit of 0 or less leaves the option out, as with the upload limit above.
  if (opt.download_limit > 0) {
    argv.push_back("--download-limit");
    argv.push_back(std::to_string(opt.download_limit));
  }
  if (!proc_.Start(argv, dir_->path() + "/peer.log")) return false;
  bool ok = WaitFor(
      [&] {
        Refresh();
        // Three events end the wait: the peer listens, it reports that it cannot, or it exits.
        // Only the first is a success, which the test after the wait decides.
        return parsed_.listening || !parsed_.listen_error.empty() || !proc_.Running();
      },
      timeout_ms);
  if (!ok || !parsed_.listening) {
    Stop();
    return false;
  }
  // The port that the peer reports is kept, not the one that was asked for.
  port_ = parsed_.port;
  return true;
}

// Reads new log lines first and returns a copy, so a caller's snapshot does not change afterwards.
PeerStatus LibtorrentPeer::Status() const {
  Refresh();
  return parsed_.status;
}

// libtorrent reports "seeding" once the last piece has passed its check; its
// count of pieces held follows when that piece is on disk. A seeder holds
// them all, so both are waited for.
bool LibtorrentPeer::WaitSeeding(int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = Status();
        return s.state == "seeding" && s.pieces == s.num_pieces;
      },
      timeout_ms);
}

bool LibtorrentPeer::WaitFinished(int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = Status();
        // Either sign is enough: the finished event, or the seeding state with all pieces held.
        return s.finished || (s.state == "seeding" && s.pieces == s.num_pieces);
      },
      timeout_ms);
}

bool LibtorrentPeer::WaitAnnounced(int timeout_ms, int count) {
  // The count runs from Start and is not reset by a wait. To see one more announce after
  // Reannounce, pass the earlier count plus one.
  return WaitWhileRunning(
      proc_, [&] { return Status().announces >= count; }, timeout_ms);
}

bool LibtorrentPeer::WaitPeerConnected(int timeout_ms, const std::string& ip) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = Status();
        // The list only grows, so a peer that has left since still satisfies the wait. An empty ip
        // accepts any peer.
        if (ip.empty()) return !s.connected_ips.empty();
        return std::find(s.connected_ips.begin(), s.connected_ips.end(), ip) != s.connected_ips.end();
      },
      timeout_ms);
}

bool LibtorrentPeer::WaitPieces(int count, int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = Status();
        // The count must match exactly. While files are being checked the number is not final and
        // could equal count in passing, so the checking states are left out.
        return s.pieces == count && s.state != "checking_files" && s.state != "checking_resume_data";
      },
      timeout_ms);
}

// Only sends the signal. Whether an announce followed is seen through WaitAnnounced.
void LibtorrentPeer::Reannounce() { proc_.Signal(SIGUSR1); }

void LibtorrentPeer::Stop() { proc_.Stop(); }

std::string LibtorrentPeer::Log() const { return dir_ ? ReadFile(dir_->path() + "/peer.log") : std::string(); }

// ---------------------------------------------------------------------------
// transmission-daemon

bool TransmissionPeer::Start(const Options& opt, int timeout_ms) {
  Stop();
  // Other values are turned down before anything is created or started.
  if (opt.encryption < 0 || opt.encryption > 1) return false;
  dir_ = std::make_unique<TempDir>();
  address_ = opt.address.empty() ? NextLoopbackAddress() : opt.address;
  peer_port_ = FreePort(address_.c_str());
  // The control port lives on the daemon's own loopback address too: two tests
  // that happen to draw the same free port then still reach their own daemon.
  rpc_port_ = FreePort(address_.c_str());
  // Without a folder from the caller the data lives in the temporary folder and is deleted
  // together with it.
  std::string data_dir = opt.data_dir.empty() ? dir_->path() + "/data" : opt.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // Peer discovery through DHT, local discovery and peer exchange is off, so peers are found
  // through the tracker or by incoming connections. The queues are off too, so a torrent does not
  // wait for its turn, and partial files keep their final names.
  std::string settings =
      "{\n"
      " \"bind-address-ipv4\": " +
      JsonQuote(address_) +
      ",\n"
      " \"bind-address-ipv6\": \"::1\",\n"
      " \"peer-port\": " +
      std::to_string(peer_port_) +
      ",\n"
      " \"peer-port-random-on-start\": false,\n"
      " \"port-forwarding-enabled\": false,\n"
      " \"dht-enabled\": false,\n"
      " \"lpd-enabled\": false,\n"
      " \"pex-enabled\": false,\n"
      " \"utp-enabled\": false,\n"
      " \"encryption\": " +
      std::to_string(opt.encryption) +
      ",\n"
      " \"rpc-enabled\": true,\n"
      " \"rpc-bind-address\": " +
      JsonQuote(address_) +
      ",\n"
      " \"rpc-port\": " +
      std::to_string(rpc_port_) +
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
      " \"speed-limit-up-enabled\": " +
      std::string(opt.upload_limit_kib > 0 ? "true" : "false") +
      ",\n"
      " \"speed-limit-up\": " +
      std::to_string(opt.upload_limit_kib) +
      ",\n"
      " \"speed-limit-down-enabled\": false,\n"
      " \"ratio-limit-enabled\": false,\n"
      " \"idle-seeding-limit-enabled\": false,\n"
      " \"download-queue-enabled\": false,\n"
      " \"seed-queue-enabled\": false,\n"
      " \"queue-stalled-enabled\": false,\n"
      " \"scrape-paused-torrents-enabled\": false\n"
      "}\n";
  if (!WriteFile(dir_->path() + "/config/settings.json", settings)) return false;
  // -f keeps the daemon in the foreground. If it went to the background, the process known to
  // proc_ would exit and the real one could be neither watched nor stopped.
  if (!proc_.Start(
          {"transmission-daemon", "-f", "-g", dir_->path() + "/config", "--logfile", dir_->path() + "/daemon.log"},
          dir_->path() + "/stdout.log")) {
    return false;
  }
  bool rpc_up = WaitFor(
      [&] {
        if (!proc_.Running()) return true;
        // A successful answer shows that the control port is open, and leaves the session id
        // stored for the later calls.
        return Rpc("session-get", "{}").find("\"success\"") != std::string::npos;
      },
      timeout_ms);
  if (!rpc_up || !proc_.Running()) {
    Stop();
    return false;
  }
  // The torrent goes in base64 so the daemon does not need to read our paths.
  std::string meta = ReadFile(opt.torrent);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  // Base64 by hand: three bytes form 24 bits, which are cut into four groups of six. "Man" is
  // 0x4D616E and gives "TWFu". The loop leaves zero, one or two bytes over.
  for (; i + 2 < meta.size(); i += 3) {
    uint32_t v = (uint8_t(meta[i]) << 16) | (uint8_t(meta[i + 1]) << 8) | uint8_t(meta[i + 2]);
    enc += b64[v >> 18];
    enc += b64[(v >> 12) & 63];
    enc += b64[(v >> 6) & 63];
    enc += b64[v & 63];
  }
  // One byte left gives two characters and two pad signs: "M" becomes "TQ==".
  if (i + 1 == meta.size()) {
    uint32_t v = uint8_t(meta[i]) << 16;
    enc += b64[v >> 18];
    enc += b64[(v >> 12) & 63];
    enc += "==";
  } else if (i + 2 == meta.size()) {
    // Two bytes left give three characters and one pad sign: "Ma" becomes "TWE=".
    uint32_t v = (uint8_t(meta[i]) << 16) | (uint8_t(meta[i + 1]) << 8);
    enc += b64[v >> 18];
    enc += b64[(v >> 12) & 63];
    enc += b64[(v >> 6) & 63];
    enc += '=';
  }
  auto added = Rpc("torrent-add",
                   "{\"metainfo\":\"" + enc + "\",\"download-dir\":" + JsonQuote(data_dir) + ",\"paused\":false}");
  // Success alone is not enough: the daemon also reports success for a torrent it already has, but
  // then without "torrent-added".
  if (added.find("\"success\"") == std::string::npos || added.find("\"torrent-added\"") == std::string::npos) {
    Stop();
    return false;
  }
  return true;
}

// arguments_json goes into the request unchanged and must be valid JSON. An empty result stands
// for any failure: no answer, a status other than 200, or a second 409.
std::string TransmissionPeer::Rpc(const std::string& method, const std::string& arguments_json) {
  std::string body = "{\"method\":" + JsonQuote(method) + ",\"arguments\":" + arguments_json + "}";
  // The first call gets 409 with the session id to repeat in every later call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!session_id_.empty()) headers.push_back("X-Transmission-Session-Id: " + session_id_);
    auto r = HttpRequest(address_, rpc_port_, "POST", "/transmission/rpc", body, headers, 3000);
    if (!r.ok) return {};
    if (r.status == 409) {
      // This also renews an id that has expired during a later call. The loop then sends the same
      // request once more with the new id.
      session_id_ = r.Header("X-Transmission-Session-Id");
      continue;
    }
    return r.status == 200 ? r.body : std::string();
  }
  return {};
}

TransmissionPeer::Status TransmissionPeer::GetStatus() {
  Status s;
  // The daemon starts with a fresh configuration and gets a single torrent, which therefore has
  // the id 1.
  s.raw = Rpc("torrent-get",
              "{\"ids\":[1],\"fields\":[\"status\",\"percentDone\",\"haveValid\","
              "\"peersConnected\",\"errorString\",\"trackerStats\"]}");
  // Without a torrent list only raw is filled, so a caller can still see what came back.
  if (s.raw.find("\"torrents\"") == std::string::npos) return s;
  if (auto v = JsonField(s.raw, "status")) s.status = std::atoi(v->c_str());
  s.percent_done = JsonNumber(s.raw, "percentDone");
  s.have_valid = static_cast<int64_t>(JsonNumber(s.raw, "haveValid"));
  s.peers = static_cast<int>(JsonNumber(s.raw, "peersConnected"));
  // This and the announce time are inside trackerStats. JsonField takes the first occurrence, so
  // with several trackers they describe the first one listed.
  s.announced = JsonField(s.raw, "lastAnnounceSucceeded").value_or("") == "true";
  s.announce_time = static_cast<int64_t>(JsonNumber(s.raw, "lastAnnounceTime"));
  s.error = JsonField(s.raw, "errorString").value_or("");
  return s;
}

bool TransmissionPeer::WaitSeeding(int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = GetStatus();
        // In Transmission's RPC the status 6 means seeding.
        return s.status == 6 && s.percent_done >= 1.0;
      },
      timeout_ms);
}

bool TransmissionPeer::WaitFinished(int timeout_ms) {
  return WaitWhileRunning(
      proc_, [&] { return GetStatus().percent_done >= 1.0; }, timeout_ms);
}

bool TransmissionPeer::WaitAnnounced(int timeout_ms) {
  return WaitWhileRunning(
      proc_, [&] { return GetStatus().announced; }, timeout_ms);
}

bool TransmissionPeer::WaitPeerConnected(int timeout_ms) {
  return WaitWhileRunning(
      proc_, [&] { return GetStatus().peers > 0; }, timeout_ms);
}

bool TransmissionPeer::WaitHave(int64_t bytes, int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = GetStatus();
        // 1 and 2 are waiting for a check and checking. have_valid can still change in those
        // states, so a match there would prove nothing.
        return s.status != 1 && s.status != 2 && s.status >= 0 && s.have_valid == bytes;
      },
      timeout_ms);
}

bool TransmissionPeer::Reannounce() {
  // "torrent-reannounce" is ignored until the tracker's min interval (~15 min
  // on opentracker) has passed; a stop and start sends "stopped" and then
  // "started" at once, without a new check.
  if (Rpc("torrent-stop", "{\"ids\":[1]}").find("\"success\"") == std::string::npos) return false;
  // The start must not overtake the stop, so status 0, stopped, is awaited first.
  if (!WaitWhileRunning(
          proc_, [&] { return GetStatus().status == 0; }, 5000))
    return false;
  return Rpc("torrent-start-now", "{\"ids\":[1]}").find("\"success\"") != std::string::npos;
}

void TransmissionPeer::Stop() {
  proc_.Stop(5000);
  // The next daemon hands out its own session id.
  session_id_.clear();
}

std::string TransmissionPeer::Log() const {
  if (!dir_) return {};
  // The console output comes first and the daemon's own log after it, so the lines are not in
  // order of time across the two.
  return ReadFile(dir_->path() + "/stdout.log") + ReadFile(dir_->path() + "/daemon.log");
}

// ---------------------------------------------------------------------------
// aria2c

bool Aria2Peer::Start(const Options& opt, int timeout_ms) {
  Stop();
  dir_ = std::make_unique<TempDir>();
  address_ = opt.address.empty() ? NextLoopbackAddress() : opt.address;
  peer_port_ = FreePort(address_.c_str());
  rpc_port_ = FreePort("127.0.0.1");
  std::string data_dir = opt.data_dir.empty() ? dir_->path() + "/data" : opt.data_dir;
  // Existing data is hashed first and then seeded, and a seed ratio of 0.0 means seeding without a
  // ratio limit. --stop-with-process makes aria2 quit when the test process is gone, even if no
  // destructor ran.
  std::vector<std::string> argv = {
      "aria2c",
      "--no-conf",
      "--quiet=false",
      "--console-log-level=notice",
      "--summary-interval=0",
      "--enable-color=false",
      "--log=" + dir_->path() + "/aria2.log",
      "--log-level=info",
      "--dir=" + data_dir,
      "--interface=" + address_,
      "--listen-port=" + std::to_string(peer_port_),
      "--enable-dht=false",
      "--enable-dht6=false",
      "--bt-enable-lpd=false",
      "--enable-peer-exchange=false",
      "--bt-require-crypto=false",
      "--seed-ratio=0.0",
      "--check-integrity=true",
      "--bt-hash-check-seed=true",
      "--file-allocation=none",
      "--auto-file-renaming=false",
      "--allow-overwrite=true",
      "--enable-rpc=true",
      "--rpc-listen-all=false",
      "--rpc-listen-port=" + std::to_string(rpc_port_),
      "--stop-with-process=" + std::to_string(getpid()),
  };
  if (opt.upload_limit_kib > 0)
    argv.push_back("--max-overall-upload-limit=" + std::to_string(opt.upload_limit_kib) + "K");
  if (opt.tracker_interval_s > 0) argv.push_back("--bt-tracker-interval=" + std::to_string(opt.tracker_interval_s));
  // The torrent is the one argument without an option name.
  argv.push_back(opt.torrent);
  if (!proc_.Start(argv, dir_->path() + "/stdout.log")) return false;
  // Any answer with status 200 fills raw, so this waits for the control port and not for the
  // download to be active.
  bool up = WaitFor([&] { return !proc_.Running() || !GetStatus().raw.empty(); }, timeout_ms);
  if (!up || !proc_.Running()) {
    Stop();
    return false;
  }
  return true;
}

Aria2Peer::Status Aria2Peer::GetStatus() {
  Status s;
  // tellActive returns a list, and the field reader takes the first match, which is the first
  // download. If the list is empty, the numbers come out as 0 and the status as an empty string.
  auto r = HttpRequest("127.0.0.1", rpc_port_, "POST", "/jsonrpc",
                       "{\"jsonrpc\":\"2.0\",\"id\":\"zv\",\"method\":\"aria2.tellActive\",\"params\":"
                       "[[\"status\",\"completedLength\",\"totalLength\",\"seeder\",\"connections\"]]}",
                       {"Content-Type: application/json"}, 3000);
  if (!r.ok || r.status != 200) return s;
  s.raw = r.body;
  s.status = JsonField(r.body, "status").value_or("");
  s.completed = static_cast<int64_t>(JsonNumber(r.body, "completedLength"));
  s.total = static_cast<int64_t>(JsonNumber(r.body, "totalLength"));
  s.seeder = JsonField(r.body, "seeder").value_or("") == "true";
  s.connections = static_cast<int>(JsonNumber(r.body, "connections"));
  return s;
}

bool Aria2Peer::WaitSeeding(int timeout_ms) {
  return WaitWhileRunning(
      proc_,
      [&] {
        auto s = GetStatus();
        // total > 0 rules out an answer without a download, where 0 == 0 would look complete.
        return s.seeder && s.total > 0 && s.completed == s.total;
      },
      timeout_ms);
}

bool Aria2Peer::WaitPeerConnected(int timeout_ms) {
  return WaitWhileRunning(
      proc_, [&] { return GetStatus().connections > 0; }, timeout_ms);
}

bool Aria2Peer::WaitHave(int64_t bytes, int timeout_ms) {
  // The match is exact. With bytes = 0 it also holds while aria2 answers with an empty list.
  return WaitWhileRunning(
      proc_, [&] { return GetStatus().completed == bytes; }, timeout_ms);
}

void Aria2Peer::Stop() { proc_.Stop(5000); }

std::string Aria2Peer::Log() const {
  if (!dir_) return {};
  // Returns the console output only; the more detailed aria2.log stays in the folder.
  return ReadFile(dir_->path() + "/stdout.log");
}

}  // namespace zvtest
