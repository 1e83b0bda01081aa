// Small pieces the command-line modes share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/prefs.h"
#include "foundation/log.h"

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
