// Small pieces the command-line modes share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/prefs.h"
#include "foundation/log.h"
#include "foundation/refcount.h"

// Engine log lines on stderr (--verbose), one write per line: engine threads
// log at once.
class CStderrLog final : public CFdLineSink {
 public:
  CStderrLog() : CFdLineSink(STDERR_FILENO) {}
};

// The canonical absolute path of an existing file or folder; "" otherwise.
inline std::string AbsolutePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

inline bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells the user when the configuration could not be used as it was: a damaged
// file is moved aside (never overwritten), an unusable one leaves saving off.
inline void ReportConfigLoad(const SLoadResult& load, FILE* err) {
  if (load.status == ZVLoadStatus::MovedAside) {
    std::fprintf(err, "zorvane-cli: the configuration was damaged (%s) and moved to %s\n", load.reason.c_str(),
                 load.movedTo.c_str());
  } else if (load.status == ZVLoadStatus::Unusable) {
    std::fprintf(err, "zorvane-cli: the configuration cannot be used (%s); nothing will be remembered\n",
                 load.reason.c_str());
  }
}

class ZVEngine;
class ZVTorrent;

// True when the torrent's data lies where --save DIR puts it: DIR is the
// folder of a single file, or (multi-file) holds the torrent's own folder or
// is it. save_dir is canonical.
bool SavedIn(const ZVTorrent& torrent, const std::string& save_dir);

// An explicit --save for a torrent the configuration holds elsewhere wins: the
// user names where the data is (moved there, or meant to go there). The
// stored torrent is closed, its entry goes, and the torrent opens afresh at
// save_dir (the start-up check finds what is there); the configuration then
// follows the new place. Prints which folder the configuration held.
// Returns the torrent reopened, or null with the reason printed (the stored
// torrent is then opened again as it was).
CRefCountPtrT<ZVTorrent> ReopenElsewhere(ZVEngine& engine, CRefCountPtrT<ZVTorrent> stored,
                                         const std::string& torrent_path, const std::string& save_dir, FILE* out,
                                         FILE* err);

// The one line for a torrent that could not be set up: the path and the
// reason (the folder in the way, the OS's error, the check that refused it).
void ReportSetupFailure(ZVEngine& engine, const std::string& torrent_path, FILE* err);

// After the engine's shutdown: where the torrent is remembered, or why it is
// not, so that no run claims a resume the configuration cannot give. True
// when the final save wrote the configuration.
bool ReportFinalSave(const ZVEngine& engine, FILE* out, FILE* err);

// Text for a one-line message: control bytes (which would end the line or
// drive the terminal) come out as \xNN; quotes and the rest stay readable.
std::string ShownText(std::string_view text);

struct SMetaFailure;
// A metainfo failure in one line: the failure, with the reason the first of
// its log lines gave when there were several ("not a torrent" when none).
std::string MetaFailureText(const SMetaFailure& failure);

// Why a --save folder cannot be used as one ("no such folder", "not a
// folder", the OS's reason); "" when it is a folder.
std::string FolderProblem(const std::string& path);
