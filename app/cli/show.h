// zorvane-cli --show: what a metainfo file holds, as the engine reads it.
#pragma once

#include <cstdio>
#include <string>

// Prints the torrent's name, info hash, piece length and count, total size and
// files to out and returns 0; when the file does not open as a torrent, prints
// the engine's failure lines to err and returns 1.
int RunShow(const std::string& torrent_path, FILE* out, FILE* err);
