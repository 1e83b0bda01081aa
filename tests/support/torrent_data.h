// Test data and torrents for end-to-end tests: deterministic random files and
// trees, .torrent files made by three independent tools, and a libtorrent
// reading of any .torrent (info hash, pieces, file layout).
//
// Every helper returns false / nullopt on failure and records a GoogleTest
// failure (ADD_FAILURE) carrying the tool's own output, so a test only needs
// ASSERT_TRUE(...) around the call.
//
// Tool quirks observed here (mktorrent 1.1, transmission-create 3.00,
// python3-libtorrent 2.0.8):
//  - libtorrent 2.0 makes hybrid v1+v2 torrents with pad files by default; the
//    libtorrent maker here forces v1-only and lists a folder's files in byte
//    order of their relative path, as mktorrent does. With that, mktorrent and
//    libtorrent give the SAME info hash for the same data and piece length
//    (creation date and creator live outside the info dictionary).
//  - transmission-create always writes "private": 0 into the info dictionary and
//    leaves zero-length files out, so its info hash never equals the other two;
//    its piece hashes (pieces_sha1) and non-empty file list do.
//  - mktorrent takes the piece length as a power of two from 32 KiB up (-l N =
//    2^N bytes, 15 <= N <= 28), transmission-create in KiB; both helpers take
//    bytes and refuse lengths the tool cannot express. mktorrent needs at least
//    one announce URL. libtorrent takes powers of two from 16 KiB.
//  - Making a torrent of a few MiB takes 30-100 ms with any tool; most of a
//    libtorrent call is the python start-up (about 60 ms).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

// The interpreter that has `import libtorrent` (another python3 may be first on PATH).
inline constexpr const char* kPython = "/usr/bin/python3";
// Folder of the helper scripts (tests/support/scripts).
std::string ScriptDir();

// Writes size bytes of pseudo-random data, the same bytes for the same seed;
// creates parent folders. About 3 ms a MiB in a Debug build (64 MiB: 0.19 s).
[[nodiscard]] bool MakeRandomFile(const std::string& path, int64_t size, uint64_t seed);

// One file of a tree: a relative path ("a/b/c.bin"; nested folders are
// created) and its size (0 makes an empty file).
struct TreeFile {
  std::string path;
  int64_t size = 0;
};
// Creates every file under root with MakeRandomFile, seed + its index as seed.
[[nodiscard]] bool MakeTree(const std::string& root, const std::vector<TreeFile>& files, uint64_t seed);

// Torrent making. source is a file (single-file torrent) or a folder
// (multi-file torrent named after the folder); out is the .torrent to write.
// announce: the URLs, first one is "announce", all go into "announce-list" when
// there is more than one (one URL a tier).
struct TorrentOptions {
  int64_t piece_length = 256 * 1024;
  std::vector<std::string> announce;
  bool is_private = false;
};
[[nodiscard]] bool MakeTorrentMktorrent(const std::string& source, const std::string& out,
                                        const TorrentOptions& opt);
[[nodiscard]] bool MakeTorrentTransmission(const std::string& source, const std::string& out,
                                           const TorrentOptions& opt);
[[nodiscard]] bool MakeTorrentLibtorrent(const std::string& source, const std::string& out,
                                         const TorrentOptions& opt);

// What libtorrent reads from a .torrent.
struct TorrentFileInfo {
  std::string path;  // "name/sub/file" for multi-file torrents, "name" for single-file
  int64_t size = 0;
  int64_t offset = 0;  // byte offset of the file in the torrent's data
};
struct TorrentInfo {
  std::string info_hash;  // v1, 40 lower-case hex digits
  std::string name;
  int64_t piece_length = 0;
  int num_pieces = 0;
  int64_t total_size = 0;
  bool is_private = false;
  std::string pieces_sha1;  // SHA-1 (hex) of all piece hashes: "same pieces" in one word
  std::vector<TorrentFileInfo> files;
};
std::optional<TorrentInfo> LibtorrentInfo(const std::string& torrent_path);

// The 20 raw bytes of a 40-digit hex info hash, URL-escaped for a query string.
std::string UrlEscapedInfoHash(const std::string& hex);

// Partial seeders. A seeder holding part of the data is its save folder with
// some data missing or wrong; every reference client verifies on start and then
// serves only the pieces whose hash matches.
//
// Copies the files of the torrent for which keep(file) holds from one save
// folder to another (same relative paths); the others are left out.
[[nodiscard]] bool CopyTorrentFiles(const TorrentInfo& info, const std::string& from_save,
                                    const std::string& to_save,
                                    const std::function<bool(const TorrentFileInfo&)>& keep);
// Damages the given pieces in place (inverts their first byte), so a verifying
// client does not have them. Pieces whose first byte lies in a missing file are
// already absent and are skipped.
[[nodiscard]] bool ClobberPieces(const TorrentInfo& info, const std::string& save_dir,
                                 const std::vector<int>& pieces);

// True when both files exist and hold the same bytes.
bool SameFileContents(const std::string& a, const std::string& b);

}  // namespace zvtest
