// The metainfo of a torrent: what a ".torrent" file says once it has been read,
// validated and hashed. Storage lays out files from it, pieces are checked
// against it, and the command-line front end shows it, all without a running
// torrent.
//
// Reading is strict where a wrong value would corrupt data (piece sizes, file
// lengths), makes names safe where other clients open odd ones (see
// file_layout.h: nothing may reach outside the chosen folder), and keeps the
// traditional leniency elsewhere (junk in front of the document, unknown keys).
// Every failure is logged with the torrent file's path and also returned, so a
// caller that has no log page can show it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bencode/bencode.h"

using SInfoHash = std::array<uint8_t, 20>;

// Limits on a metainfo file that are not the wire format's.
struct SMetaLimits {
  // Larger files are refused before they are read.
  static constexpr uint64_t kMaxFileSize = SBEncodeLimits::kLocalFileStringCap;
  static constexpr uint32_t kMinPieceLength = 16 * 1024;
  static constexpr uint32_t kMaxPieceLength = 64 * 1024 * 1024;
};

// One file of the torrent's byte range, in metainfo order.
struct SMetaFile {
  // Path elements below the save location: for a multi-file torrent the folders
  // under the torrent's own folder and, last, the file name; for a single-file
  // torrent just the name. These are the names as stored on disk, made safe:
  // not empty, not "." or "..", no '/', '\\', NUL or other control character,
  // at most 255 bytes, no two files on one path (MakeSafeNames).
  SMetaFile() = default;
  SMetaFile(std::vector<std::string> p, int64_t len, int64_t off) : path(std::move(p)), length(len), offset(off) {}

  std::vector<std::string> path;
  int64_t length = 0;    // 0 for a link, whatever its entry says
  int64_t offset = 0;    // first byte of the file in the torrent's data
  bool pad = false;      // padding: zeros known in advance, never stored
  bool symlink = false;  // a link entry; target is its "symlink path"
  bool executable = false;
  std::vector<std::string> target;
  // Making the names safe changed this file's path; metainfo_path is then the
  // path as the metainfo has it, elements joined with '/' (raw text: print it
  // through PrintableName), and empty otherwise.
  bool renamed = false;
  std::string metainfo_path;

  const std::string& name() const { return path.back(); }
  // The elements joined with '/'.
  std::string JoinedPath() const;
};

struct SMetaInfo {
  std::string torrent_path;   // the file it was read from (used in messages)
  std::string name;           // the torrent's name as stored on disk (made safe)
  std::string metainfo_name;  // "name" of the info dictionary as it stands (raw)
  SInfoHash info_hash{};      // SHA-1 of the info value's bytes as stored
  uint32_t piece_length = 0;
  uint32_t piece_count = 0;
  std::string piece_hashes;  // piece_count x 20 bytes, as stored in "pieces"
  bool multi_file = false;   // a "files" list (the data lives in a folder)
  std::vector<SMetaFile> files;
  int64_t total_size = 0;

  // Length of piece index: piece_length, except for a shorter last piece.
  uint32_t PieceSize(uint32_t index) const;
  std::span<const uint8_t, 20> PieceHash(uint32_t index) const {
    return std::span<const uint8_t, 20>(reinterpret_cast<const uint8_t*>(piece_hashes.data()) + size_t{index} * 20,
                                        20);
  }
  std::string InfoHashHex() const;
};

// A failure as logged: the line that says why opening failed is last.
struct SMetaFailure {
  struct SLine {
    uint32_t category;
    std::string text;
  };
  std::vector<SLine> lines;
  const std::string& message() const { return lines.back().text; }
};

// Reads, parses and validates the metainfo in bytes (the content of the file at
// path). On success fills info, and doc with the parsed document when asked (the
// tracker reads the announce URLs from it). On failure logs every line in failure
// and returns false.
[[nodiscard]] bool ParseMetaInfo(std::span<const uint8_t> bytes, const std::string& path, SMetaInfo& info,
                                 SMetaFailure* failure = nullptr, std::unique_ptr<CBEncode>* doc = nullptr);

// Reads the whole file (at most SMetaLimits::kMaxFileSize bytes) into bytes;
// false with the message logged when it cannot.
[[nodiscard]] bool ReadMetaInfoFile(const std::string& path, std::vector<uint8_t>& bytes,
                                    SMetaFailure* failure = nullptr);

// Both steps: the file at path.
[[nodiscard]] bool LoadMetaInfo(const std::string& path, SMetaInfo& info, SMetaFailure* failure = nullptr,
                                std::unique_ptr<CBEncode>* doc = nullptr);

// Lower-case hex of bytes.
std::string HexString(std::span<const uint8_t> bytes);
