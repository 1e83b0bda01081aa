// zorvane-cli --show: what a metainfo file holds, as the engine reads it.
#pragma once

#include <cstdio>
#include <string>

// Prints the torrent's name, info hash, piece length and count, total size,
// the private flag, the trackers by tier and the files to out and returns 0;
// when the file does not open as a torrent, prints one line with the failure
// and its reason to err (verbose: every line the engine logged) and returns 1.
int RunShow(const std::string& torrent_path, FILE* out, FILE* err, bool verbose = false);
