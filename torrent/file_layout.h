// The file list of a torrent as the storage layer sees it, and the rules that make
// it safe to lay out on disk.
//
// A torrent's data is one contiguous byte range cut into pieces; on disk it is one
// file (single-file torrent) or a tree of files under a folder named after the
// torrent (multi-file torrent). Every name and path element comes from a metainfo
// file somebody else wrote, so nothing here trusts it: an element that could
// leave the chosen folder, hide a control character in a log line or make two
// entries address one disk file refuses the whole torrent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One file of the metainfo's list, as parsed (lengths already numbers).
struct SFileSpec {
  std::vector<std::string> path;  // path elements, the last one is the file's name
  int64_t length = 0;
};

// What the storage layer needs from a torrent's metainfo.
struct SStorageSpec {
  std::string name;  // the torrent's name ("name", or the resume "Name")
  bool multi_file = false;
  // Multi-file: the "files" list in order. Single-file: exactly one entry whose
  // path is empty (the file takes the torrent's name).
  std::vector<SFileSpec> files;
  int64_t piece_length = 0;
  uint32_t piece_count = 0;
};

// One file placed in the torrent's byte range.
struct SLayoutFile {
  std::vector<std::string> folders;  // elements between the save path and the name
  std::string name;
  int64_t size = 0;
  int64_t start = 0;  // torrent byte offset of the first byte
  // Pieces the file overlaps, [first_piece, last_piece]; a zero-length file
  // overlaps none (piece_span == 0) and is skipped by every per-piece loop.
  uint32_t first_piece = 0;
  uint32_t last_piece = 0;
  uint32_t piece_span = 0;

  int64_t end() const { return start + size; }
  // "dir/sub/name", for messages and the file list.
  std::string RelativePath() const;
};

struct SLayout {
  std::string name;
  bool multi_file = false;
  std::vector<SLayoutFile> files;  // every file, zero-length ones included, in order
  int64_t total_size = 0;
  int64_t piece_length = 0;
  uint32_t piece_count = 0;
};

// The largest torrent we lay out (2^50 bytes, a petabyte): far beyond any real
// torrent, small enough that offset arithmetic never overflows.
constexpr int64_t kMaxTotalSize = int64_t{1} << 50;
// Longest single path element we accept; the usual file-system limit.
constexpr size_t kMaxPathElement = 255;

// True when text may be used as one folder or file name: not empty, not "." or
// "..", at most kMaxPathElement bytes, and free of '/', '\', NUL and control
// characters (0x01-0x1F, 0x7F).
[[nodiscard]] bool IsSafePathElement(std::string_view text);

// Text safe to print in a log line or a notice: control characters and bytes that
// would end the line come out as \xNN.
std::string PrintableName(std::string_view text);

// Checks a torrent's file list and places its files in the byte range. On failure
// returns false, sets *error to a message naming what was refused and logs it
// (category 0x200). Refused: an unsafe torrent name or path element, a file
// without path elements, a negative length, a total beyond kMaxTotalSize, two
// files with the same path, a file whose path is also a folder of another file,
// a piece count that does not match the total size, a non-positive piece length.
[[nodiscard]] bool BuildLayout(const SStorageSpec& spec, SLayout* out, std::string* error);
