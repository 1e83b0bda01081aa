/*
 * Creates reproducible test data, has external tools turn it into .torrent files, and reads,
 * copies, damages and compares the results. A test usually makes files first, passes them to one
 * of the makers, and then parses the torrent with LibtorrentInfo(). The layout from that parse
 * drives CopyTorrentFiles() and ClobberPieces(), which join its relative paths to a save folder.
 * No state is kept between calls, and each tool run blocks until the tool ends or its time limit
 * passes.
 */
#include "support/torrent_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/process.h"

namespace zvtest {
namespace {

constexpr int kToolTimeoutMs = 120000;

// Puts both output streams into the failure text, since a tool may explain itself on either one.
bool RunTool(const std::vector<std::string>& argv, const char* what) {
  auto r = RunCommand(argv, kToolTimeoutMs);
  if (r.exit_code == 0) return true;
  ADD_FAILURE() << what << " failed (exit " << r.exit_code << (r.timed_out ? ", timed out" : "") << "): " << r.out
                << r.err;
  return false;
}

// A power of two has a single bit set, so 8 & 7 is 0 while 12 & 11 is 8. Zero would pass that test
// as well, hence v > 0.
bool IsPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string ScriptDir() { return std::string(ZV_SOURCE_DIR) + "/tests/support/scripts"; }

bool MakeRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  // The error is not checked here: if the folder could not be made, opening the file fails just
  // below.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    ADD_FAILURE() << "cannot create " << path;
    return false;
  }
  // Multiplying by an odd number modulo 2^64 is one-to-one, so different seeds stay different, and
  // neighbouring ones such as MakeTree() uses end up far apart.
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  int64_t left = size;
  while (left > 0) {
    // The whole buffer is refilled even if only part of it gets written: 1.5 MiB takes a full
    // write and a half one. For one seed, a shorter file is thus the beginning of a longer one.
    // Size 0 skips the loop and leaves an empty file.
    for (auto& w : buf) w = rng();
    auto n =
        static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(buf.size() * sizeof(uint64_t))));
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    left -= n;
  }
  // Closing flushes the last bytes, so a full disk may show only now; the stream must be tested
  // after this.
  f.close();
  if (!f) {
    ADD_FAILURE() << "cannot write " << path;
    return false;
  }
  return true;
}

bool MakeTree(const std::string& root, const std::vector<TreeFile>& files, uint64_t seed) {
  // Seeds overlap between trees: file 1 of seed 5 and file 0 of seed 6 both use 6, and match as
  // far as their sizes go. The first failure stops the loop and leaves the earlier files in place.
  for (size_t i = 0; i < files.size(); ++i)
    if (!MakeRandomFile(root + "/" + files[i].path, files[i].size, seed + i)) return false;
  return true;
}

bool MakeTorrentMktorrent(const std::string& source, const std::string& out, const TorrentOptions& opt) {
  if (!IsPowerOfTwo(opt.piece_length) || opt.piece_length < 32768 || opt.announce.empty()) {
    ADD_FAILURE() << "mktorrent needs a power-of-two piece length of 32 KiB or more and an "
                     "announce URL";
    return false;
  }
  // Finds the exponent for -l: 262144 bytes gives 18. The check above makes it exact; any other
  // length would be rounded up here.
  int log2 = 0;
  while ((int64_t{1} << log2) < opt.piece_length) ++log2;
  // One -a with a comma list puts every URL in the first tier; one -a per URL
  // gives one tier each, which is what the other two makers do.
  std::vector<std::string> argv = {"mktorrent", "-l", std::to_string(log2), "-o", out};
  for (auto& u : opt.announce) {
    argv.push_back("-a");
    argv.push_back(u);
  }
  if (opt.is_private) argv.push_back("-p");
  std::error_code ec;
  std::filesystem::remove(out, ec);  // mktorrent refuses to overwrite
  argv.push_back(source);
  return RunTool(argv, "mktorrent");
}

bool MakeTorrentTransmission(const std::string& source, const std::string& out, const TorrentOptions& opt) {
  if (opt.piece_length < 16384 || opt.piece_length % 1024 != 0) {
    ADD_FAILURE() << "transmission-create takes the piece length in whole KiB (>= 16 KiB)";
    return false;
  }
  // The division has no remainder thanks to the check above: 262144 bytes becomes 256.
  std::vector<std::string> argv = {"transmission-create", "-s", std::to_string(opt.piece_length / 1024), "-o", out};
  for (auto& u : opt.announce) {
    argv.push_back("-t");
    argv.push_back(u);
  }
  if (opt.is_private) argv.push_back("-p");
  argv.push_back(source);
  return RunTool(argv, "transmission-create");
}

bool MakeTorrentLibtorrent(const std::string& source, const std::string& out, const TorrentOptions& opt) {
  if (opt.piece_length < 16384 || !IsPowerOfTwo(opt.piece_length)) {
    ADD_FAILURE() << "libtorrent needs a power-of-two piece length >= 16 KiB";
    return false;
  }
  // The script takes the length in bytes, so unlike in the other two makers nothing is converted.
  std::vector<std::string> argv = {
      kPython,          ScriptDir() + "/lt_tool.py",     "create", "--source", source, "--out", out,
      "--piece-length", std::to_string(opt.piece_length)};
  for (auto& u : opt.announce) {
    argv.push_back("--announce");
    argv.push_back(u);
  }
  if (opt.is_private) argv.push_back("--private");
  return RunTool(argv, "lt_tool.py create");
}

std::optional<TorrentInfo> LibtorrentInfo(const std::string& torrent_path) {
  auto r = RunCommand({kPython, ScriptDir() + "/lt_tool.py", "info", torrent_path}, kToolTimeoutMs);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "lt_tool.py info " << torrent_path << " failed: " << r.err;
    return std::nullopt;
  }
  TorrentInfo info;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first space separates key from value, so a name with spaces stays whole. Lines
    // without a space and unknown keys are ignored.
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "info_hash")
      info.info_hash = value;
    else if (key == "name")
      info.name = value;
    else if (key == "piece_length")
      info.piece_length = std::stoll(value);
    else if (key == "num_pieces")
      info.num_pieces = std::stoi(value);
    else if (key == "total_size")
      info.total_size = std::stoll(value);
    else if (key == "private")
      info.is_private = value == "1";
    else if (key == "pieces_sha1")
      info.pieces_sha1 = value;
    else if (key == "file") {
      // The value is offset, size and path, as in "700000 200000 dir/my file.bin". The path comes
      // last and is read to the end of the line, so it may contain spaces.
      TorrentFileInfo f;
      std::istringstream fl(value);
      fl >> f.offset >> f.size;
      fl.get();  // the single space before the path
      std::getline(fl, f.path);
      info.files.push_back(f);
    }
  }
  // Catches a run that exits with 0 but prints too little, which would otherwise pass as a
  // default-filled TorrentInfo.
  if (info.info_hash.size() != 40 || info.num_pieces <= 0) {
    ADD_FAILURE() << "lt_tool.py info gave no usable answer: " << r.out;
    return std::nullopt;
  }
  return info;
}

std::string UrlEscapedInfoHash(const std::string& hex) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Takes two digits at a time; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int v = static_cast<int>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    char c = static_cast<char>(v);
    // These characters may stand unescaped in a URL: "2d" becomes "-", while "ff" becomes "%FF".
    // For hex input v is 0 to 255, so both halves stay within the 16 digits.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[v >> 4];
      out += digits[v & 15];
    }
  }
  return out;
}

bool CopyTorrentFiles(const TorrentInfo& info, const std::string& from_save, const std::string& to_save,
                      const std::function<bool(const TorrentFileInfo&)>& keep) {
  for (auto& f : info.files) {
    // A file that is left out is not deleted from to_save either, so start with an empty folder if
    // it has to be absent.
    if (!keep(f)) continue;
    std::error_code ec;
    auto to = std::filesystem::path(to_save) / f.path;
    std::filesystem::create_directories(to.parent_path(), ec);
    std::filesystem::copy_file(std::filesystem::path(from_save) / f.path, to,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy " << f.path << ": " << ec.message();
      return false;
    }
  }
  return true;
}

bool ClobberPieces(const TorrentInfo& info, const std::string& save_dir, const std::vector<int>& pieces) {
  for (int p : pieces) {
    if (p < 0 || p >= info.num_pieces) {
      ADD_FAILURE() << "piece " << p << " is outside the torrent";
      return false;
    }
    // Position of the piece's first byte in the joined data. With 262144-byte pieces, piece 3
    // starts at 786432; in a file at offset 700000 with 200000 bytes, that is byte 86432.
    int64_t at = int64_t{p} * info.piece_length;
    for (auto& f : info.files) {
      if (f.size == 0 || at < f.offset || at >= f.offset + f.size) continue;
      std::string path = save_dir + "/" + f.path;
      if (!std::filesystem::exists(path)) break;
      std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
      io.seekg(at - f.offset);
      char c = 0;
      io.get(c);
      // Inverting changes the byte whatever its value, so the piece's hash no longer matches. Name
      // each piece once: a second inversion brings the old byte back.
      c = static_cast<char>(~c);
      // Reading moved the position on by one, and a file stream needs a seek between a read and a
      // write.
      io.seekp(at - f.offset);
      io.put(c);
      // Errors stick to the stream, so this one test also covers a failed open, seek or read.
      if (!io) {
        ADD_FAILURE() << "cannot damage piece " << p << " in " << path;
        return false;
      }
      break;
    }
  }
  return true;
}

bool SameFileContents(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A missing file or a difference is an ordinary false here, with no test failure recorded.
  if (!std::filesystem::exists(a, ec) || !std::filesystem::exists(b, ec)) return false;
  if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The final read comes up short, or empty when the size is a multiple of the buffer, so only
    // the bytes actually read are compared.
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  // Both streams must have stopped at the end of their file; a loop ended by a read error does not
  // count as equal.
  return fa.eof() && fb.eof();
}

}  // namespace zvtest
