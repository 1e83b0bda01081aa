/*
 * Runs the command-line client and a Python peer script as child processes, and learns what they
 * did from their log files alone. Each Start() makes a fresh temporary folder, settles the
 * address, and points the child's output at a log in that folder. The queries read and parse the
 * whole log again on every call, so they keep no parsed state and see whatever has been written by
 * then. The client's log is searched for percentages, the script's for JSON lines picked out by
 * type and connection number.
 */
#include "support/swarm_clients.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "support/loopback_http.h"
#include "support/torrent_data.h"

namespace zvtest {

namespace {

// Splits at newlines, then at '\r', and drops empty pieces: "10%\r20%\n" gives "10%" and "20%".
// Text after the last newline is returned too, so the last entry of a growing log may be half a
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  // Progress redrawn in place ends lines with '\r' too.
  while (std::getline(in, line)) {
    std::istringstream parts(line);
    std::string part;
    while (std::getline(parts, part, '\r'))
      if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The number right before the last '%' of a line, -1 when there is none.
double PercentOf(const std::string& line) {
  const size_t pct = line.rfind('%');
  if (pct == std::string::npos || pct == 0) return -1;
  // Walks back over digits and dots: "5% of 45.5%" gives 45.5, while "45 %" stops at the space and
  // gives -1. A minus sign is not taken in, so -1 can only mean that no number was found.
  size_t b = pct;
  while (b > 0 && (std::isdigit(static_cast<unsigned char>(line[b - 1])) || line[b - 1] == '.')) --b;
  if (b == pct) return -1;
  return std::atof(line.substr(b, pct - b).c_str());
}

}  // namespace

// ---------------------------------------------------------------------------

bool CliDownloader::CanDownload(std::string* why) {
  auto r = RunCommand({ZV_CLI_PATH, "--help"}, 10000);
  if (r.exit_code != 0) {
    *why = "zorvane-cli --help failed: " + r.err;
    return false;
  }
  // Both names must appear on stdout. *why is written only on the paths that return false.
  if (r.out.find("--bind") == std::string::npos || r.out.find("--port") == std::string::npos) {
    *why = "this zorvane-cli has no download mode yet (--help names no --bind/--port)";
    return false;
  }
  return true;
}

bool CliDownloader::Start(const Options& opt) {
  dir_ = std::make_unique<TempDir>();
  address_ = opt.address.empty() ? NextLoopbackAddress() : opt.address;
  // The address has to be settled first, because a free port is looked up on that very address.
  port_ = opt.port ? opt.port : FreePort(address_.c_str());
  // The default lies inside dir_, which each Start() replaces. Pass a config_dir to let several
  // runs share one configuration.
  config_dir_ = opt.config_dir.empty() ? *dir_ / "config" : opt.config_dir;
  log_path_ = *dir_ / "cli.log";
  std::vector<std::string> argv = {ZV_CLI_PATH, "--save", opt.save_dir,         "--bind",
                                   address_,    "--port", std::to_string(port_)};
  if (opt.verbose) argv.push_back("-v");
  argv.push_back(opt.torrent);
  // Equal times make seconds() 0 until Wait() has seen an exit.
  start_time_ = exit_time_ = std::chrono::steady_clock::now();
  return proc_.Start(argv, log_path_, {"XDG_CONFIG_HOME=" + config_dir_});
}

int CliDownloader::Wait(int timeout_ms) {
  const int rc = proc_.Wait(timeout_ms);
  // The pid decides here because rc cannot: -1 stands for the deadline as well as for a death by
  // signal. While the child still has a pid, exit_time_ stays as it was.
  if (proc_.pid() <= 0) exit_time_ = std::chrono::steady_clock::now();
  return rc;
}

std::string CliDownloader::Log() const { return log_path_.empty() ? std::string() : ReadFile(log_path_); }

std::string CliDownloader::LastProgressLine() const {
  const auto lines = Lines(Log());
  // Goes from the newest line back. A line containing "ZV" is passed over even when it holds a
  // percentage.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (PercentOf(*it) >= 0 && it->find("ZV") == std::string::npos) return *it;
  return {};
}

double CliDownloader::LastPercent() const { return PercentOf(LastProgressLine()); }

std::string CliDownloader::Tail() const {
  const std::string log = Log();
  // The cut counts bytes, so the first line shown may begin in the middle.
  return log.size() > 4096 ? "..." + log.substr(log.size() - 4096) : log;
}

// ---------------------------------------------------------------------------

bool HostilePeer::Start(const Options& opt, int timeout_ms) {
  dir_ = std::make_unique<TempDir>();
  address_ = opt.address.empty() ? NextLoopbackAddress() : opt.address;
  // Kept for WaitProbes(), which waits for this many reports.
  probes_ = opt.probes.size();
  // Port 0 leaves the choice to the system, so the real port is known only once the script logs
  // its "listening" line.
  std::vector<std::string> argv = {kPython,         ScriptDir() + "/hostile_peer.py",
                                   "--torrent",     opt.torrent,
                                   "--listen",      address_ + ":0",
                                   "--probe-wait",  std::to_string(opt.probe_wait_s),
                                   "--max-seconds", std::to_string(opt.max_seconds)};
  if (!opt.tracker.empty()) argv.insert(argv.end(), {"--tracker", opt.tracker});
  if (!opt.target.empty()) argv.insert(argv.end(), {"--target", opt.target});
  if (opt.silent) argv.push_back("--silent");
  // Every probe dials from its own address: a client may hold one connection
  // per address, and the listener's may be banned by then.
  for (const auto& mode : opt.probes) argv.insert(argv.end(), {"--probe", mode + "@" + NextLoopbackAddress()});
  if (!proc_.Start(argv, *dir_ / "hostile.log")) return false;
  return WaitFor(
             [&] {
               if (!proc_.Running()) return false;
               for (const auto& line : Lines(Log())) {
                 if (line.find("\"listening\"") != std::string::npos)
                   port_ = static_cast<uint16_t>(JsonNumber(line, "port"));
                 // A failed announce ends the wait early. The conditions repeated after WaitFor()
                 // then decide, so this path alone does not make Start() succeed.
                 if (!opt.tracker.empty() && line.find("\"announce_failed\"") != std::string::npos) return true;
               }
               return port_ != 0 && (opt.tracker.empty() || Log().find("\"announced\"") != std::string::npos);
             },
             timeout_ms) &&
         port_ != 0 && (opt.tracker.empty() || Log().find("\"announced\"") != std::string::npos);
}

std::vector<HostilePeer::Connection> HostilePeer::Connections() const {
  std::vector<Connection> out;
  // The pointer leads into out and is good only until the next push_back, which may move the
  // elements. Each log line therefore looks its connection up anew.
  auto find = [&](int conn) -> Connection* {
    for (auto& c : out)
      if (c.conn == conn) return &c;
    return nullptr;
  };
  for (const auto& line : Lines(Log())) {
    const std::string type = JsonField(line, "type").value_or("");
    const int conn = static_cast<int>(JsonNumber(line, "conn"));
    // Only an "accepted" line creates an entry, so the result is in order of acceptance; events
    // with an unknown number are ignored.
    if (type == "accepted") {
      Connection c;
      c.conn = conn;
      c.ip = JsonField(line, "ip").value_or("");
      c.accepted_t = JsonNumber(line, "t");
      out.push_back(c);
    } else if (Connection* c = find(conn)) {
      if (type == "handshake") c->handshake = true;
      if (type == "closed") {
        c->closed = true;
        c->closed_by = JsonField(line, "by").value_or("");
        c->closed_t = JsonNumber(line, "t");
        // The counts come with the closing line alone. On a connection that is still open they
        // read 0, whatever it has requested so far.
        c->requests = static_cast<int>(JsonNumber(line, "requests"));
        c->bad_blocks = static_cast<int>(JsonNumber(line, "bad_blocks"));
        c->cancels = static_cast<int>(JsonNumber(line, "cancels"));
      }
    }
  }
  return out;
}

std::vector<HostilePeer::Probe> HostilePeer::Probes() const {
  std::vector<Probe> out;
  for (const auto& line : Lines(Log())) {
    if (JsonField(line, "type").value_or("") != "probe") continue;
    Probe p;
    p.mode = JsonField(line, "mode").value_or("");
    p.src = JsonField(line, "src").value_or("");
    // The fields are compared as text, so a missing one counts as false.
    p.connected = JsonField(line, "connected").value_or("") == "true";
    p.handshake = JsonField(line, "handshake").value_or("") == "true";
    p.dropped = JsonField(line, "dropped").value_or("") == "true";
    p.after_ms = static_cast<int>(JsonNumber(line, "after_ms"));
    p.error = JsonField(line, "error").value_or("");
    out.push_back(p);
  }
  return out;
}

bool HostilePeer::WaitProbes(int timeout_ms) const {
  // Counts reports whatever their outcome, so the caller still has to look at connected and
  // dropped. Without probes the condition holds at once.
  return WaitFor([&] { return Probes().size() >= probes_; }, timeout_ms);
}

std::string HostilePeer::Log() const { return dir_ ? ReadFile(*dir_ / "hostile.log") : std::string(); }

}  // namespace zvtest
