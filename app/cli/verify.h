// zorvane-cli --verify: checks a torrent's data on disk with the engine and
// remembers the torrent in the configuration, so the next start resumes it.
#pragma once

#include <cstdio>
#include <string>

#include "torrent/bitfield.h"

struct SVerifyArgs {
  std::string torrent_path;
  // The folder the data lies in (for a multi-file torrent, the folder holding
  // the torrent's own folder). Empty: the torrent must be in the configuration.
  std::string save_dir;
  bool verbose = false;  // engine log lines to stderr
};

// Exit statuses.
inline constexpr int kVerifyComplete = 0;
inline constexpr int kVerifyFailed = 1;
inline constexpr int kVerifyMissing = 3;

// Opens the torrent (or resumes it from the configuration), verifies it with a
// progress line on out (redrawn in place on a terminal, periodic plain lines
// otherwise), prints the summary and shuts the engine down. Returns one of the
// statuses above; a failure prints one line with the reason to err. Needs the
// Qt application object (posted work runs on its event loop).
int RunVerify(const SVerifyArgs& args, FILE* out, FILE* err);

// "3-5, 9": the clear bits of a field as compact index ranges ("" when none).
std::string MissingRanges(const CBitField& have);
