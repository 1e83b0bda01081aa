// zorvane-cli --save DIR FILE.torrent: downloads a torrent with the whole
// engine (start-up check, tracker, listener, peers) until every piece is
// verified; a download that completed in this run then waits (10 s at most)
// for the torrent's finished state and the tracker's answer to "completed",
// and shuts down in order. The configuration keeps the torrent, so an
// interrupted download resumes on the next run.
#pragma once

#include <cstdio>
#include <string>

struct SDownloadArgs {
  std::string torrent_path;
  // The folder the data goes to (for a multi-file torrent, the folder that
  // holds the torrent's own folder); created when missing. Empty: the torrent
  // must be in the configuration.
  std::string save_dir;
  // The one local IPv4 address of the listener, the peer connections and the
  // tracker's connections ("" : any).
  std::string bind_address;
  // The listening range of this run (0, 0: the configuration's).
  int port_min = 0;
  int port_max = 0;
  bool verbose = false;  // engine log lines to stderr
};

// Exit statuses: complete; failure (the reason on stderr); interrupted by
// SIGINT or SIGTERM after the resume data was saved (128 + the signal).
inline constexpr int kDownloadComplete = 0;
inline constexpr int kDownloadFailed = 1;
inline constexpr int kDownloadInterrupted = 128;

// Runs the download with a progress line on out (percent, down rate, peers
// connected/known, ETA, the tracker's status and the peers it gave),
// redrawn in place on a terminal, plain periodic lines otherwise, and a
// summary at the end. Needs the Qt application object.
int RunDownload(const SDownloadArgs& args, FILE* out, FILE* err);

// "--port MIN[-MAX]": true with the range when text is one port or an
// ascending range of ports 1..65535.
bool ParsePortRange(const std::string& text, int* min, int* max);
