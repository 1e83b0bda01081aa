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
#include <utility>
#include <vector>

// One file of the metainfo's list, as parsed (lengths already numbers).
struct SFileSpec {
  SFileSpec() = default;
  SFileSpec(std::vector<std::string> p, int64_t len) : path(std::move(p)), length(len) {}

  std::vector<std::string> path;  // path elements, the last one is the file's name
  int64_t length = 0;
  // Padding that aligns the next file to a piece: its bytes are zeros known in
  // advance, so it is never stored, requested or written.
  bool pad = false;
  bool executable = false;
  // A symbolic link entry: target holds the link's target as elements below the
  // torrent's folder ("symlink path"), before any check.
  bool symlink = false;
  std::vector<std::string> target;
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
  bool pad = false;         // never on disk: reads give zeros, writes are dropped
  bool executable = false;  // created with the executable bits
  bool symlink = false;
  // For a symbolic link: the link's text, relative to the link's own folder;
  // empty when the target would leave the torrent's folder (no link is made).
  std::string link;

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

// One element made safe: leading '/' and '\' removed (an absolute path becomes
// relative), '/', '\', NUL and control characters replaced with '_', shortened
// to kMaxPathElement bytes keeping its extension and whole UTF-8 characters.
// Empty when nothing usable is left ("", ".", ".."): the element is dropped.
std::string SafePathElement(std::string_view raw);

// Makes the names of spec safe in place: the torrent's name (fallback_name when
// nothing of it is left), every file's path (elements made safe, dropped ones
// left out; "file_N" for the N-th file when none is left), and later files whose path is already a file or a folder of the
// torrent renamed "name.1.ext", "name.2.ext", ... Pad files take no place on
// disk: their names are made safe but never renamed. Logs "File path ... stored as ..." (category
// 0x200) once per change, the torrent's own name in what for messages.
// Returns the files changed, in order, each with its path as it was.
struct SNameChange {
  size_t file;       // index in spec.files
  std::string from;  // the path before, elements joined with '/' (raw text)
};
std::vector<SNameChange> MakeSafeNames(SStorageSpec& spec, const std::string& fallback_name);

// Text safe to print in a log line or a notice: control characters and bytes that
// would end the line come out as \xNN.
std::string PrintableName(std::string_view text);

// Checks a torrent's file list and places its files in the byte range. Names
// are expected safe already (MakeSafeNames); any that is not is made safe here
// first, so nothing this returns can leave the save folder. On failure returns
// false, sets *error to a message naming what was refused and logs it (category
// 0x200). Refused: an empty file list, a negative length, a total beyond
// kMaxTotalSize, a piece count that does not match the total size, a
// non-positive piece length.
// Symbolic links get their text here: a link whose target would leave the
// torrent's folder keeps an empty text and is never made.
[[nodiscard]] bool BuildLayout(const SStorageSpec& spec, SLayout* out, std::string* error);

// The byte ranges of piece index that belong to pad files, as [from, to) offsets
// in the piece, in order, neighbours merged. Those bytes are zeros by
// definition: present without being fetched, never requested nor written.
std::vector<std::pair<uint32_t, uint32_t>> KnownZeroRanges(const SLayout& layout, uint32_t index);
