// Opening large metainfo files: read, parse, hash the info value, validate and
// build the piece table and file list, next to libtorrent's torrent_info on the
// same files (python3-libtorrent, timed inside the interpreter so its start-up
// does not count).
//
//   bench_metainfo [runs] [pieces|files]
//
// Two generated files: 200,000 pieces (a 4 MB "pieces" string) in a single-file
// torrent, and 50,000 files in folders. Prints the median of the runs for each
// side and the ratio ours / libtorrent (below 1 means we are faster).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "torrent/metainfo.h"

namespace {

// Writes a bencoded byte string. The prefix counts bytes, so S("many") gives "4:many" and a string
// holding zero bytes or colons still parses.
std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

// Fills 20 bytes per piece from a xorshift with a fixed start value, keeping the low byte of each
// step. Every run therefore builds identical files, and so identical info hashes.
std::string PieceBytes(size_t pieces) {
  std::string p(pieces * 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : p) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return p;
}

std::string ManyPieces() {
  const size_t pieces = 200000;
  const int64_t piece_length = 16384;
  // Stops 1000 bytes short of a full last piece, which leaves it 15384 bytes long; rounding up
  // still gives 200000 pieces. The total of 3276799000 does not fit a signed 32-bit integer.
  const int64_t total = piece_length * static_cast<int64_t>(pieces) - 1000;
  // Bencoding wants dictionary keys in sorted byte order, so a key added here must go in its
  // sorted place. Key lengths are typed by hand and must match their text. The closing "ee" ends
  // the info dictionary, then the outer one.
  return "d8:announce" + S("http://127.0.0.1:6969/announce") + "13:creation datei1700000000e" + "4:infod6:length" +
         I(total) + "4:name" + S("big.bin") + "12:piece length" + I(piece_length) + "6:pieces" +
         S(PieceBytes(pieces)) + "ee";
}

std::string ManyFiles() {
  const int files = 50000;
  const int64_t each = 100000;
  const int64_t piece_length = 262144;
  const int64_t total = each * files;
  // Rounds up so that the partial last piece gets a hash too: 5000000000 / 262144 is about
  // 19073.5, giving 19074 pieces.
  const size_t pieces = static_cast<size_t>((total + piece_length - 1) / piece_length);
  std::string list = "l";
  char dir[32], name[32];
  for (int i = 0; i < files; ++i) {
    // 500 files share a folder, so the last one, i = 49999, lands in folder099.
    std::snprintf(dir, sizeof dir, "folder%03d", i / 500);
    std::snprintf(name, sizeof name, "file%05d.bin", i);
    list += "d6:length" + I(each) + "4:pathl" + S(dir) + S(name) + "ee";
  }
  list += "e";
  return "d8:announce" + S("http://127.0.0.1:6969/announce") + "4:infod5:files" + list + "4:name" + S("many") +
         "12:piece length" + I(piece_length) + "6:pieces" + S(PieceBytes(pieces)) + "ee";
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper of
// the two middle values, as the Python script does. The input must not be empty, which main
// ensures by keeping runs at 1 or more.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct SLibtorrent {
  bool ok = false;
  double ms = 0;
  std::string hash;
  long pieces = 0;
};

SLibtorrent RunLibtorrent(const std::string& path, int runs) {
  // The output line's order (milliseconds, v1 info hash, piece count) must match the fscanf in
  // this function.
  static const char kScript[] =
      "import sys, time\n"
      "import libtorrent as lt\n"
      "path, n = sys.argv[1], int(sys.argv[2])\n"
      "ts = []\n"
      "for i in range(n):\n"
      "    t0 = time.perf_counter()\n"
      "    ti = lt.torrent_info(path)\n"
      "    ts.append(time.perf_counter() - t0)\n"
      "ts.sort()\n"
      "print('%.3f %s %d' % (ts[len(ts) // 2] * 1000, ti.info_hashes().v1, ti.num_pieces()))\n";
  char script_path[] = "/tmp/zv_bench_lt_XXXXXX";
  int fd = mkstemp(script_path);
  SLibtorrent r;
  if (fd < 0) return r;
  bool written = write(fd, kScript, sizeof kScript - 1) == static_cast<ssize_t>(sizeof kScript - 1);
  close(fd);
  if (written) {
    // Bounded: the interpreter is killed after two minutes whatever happens.
    std::string cmd =
        "timeout 120 /usr/bin/python3 " + std::string(script_path) + " '" + path + "' " + std::to_string(runs);
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char hash[64] = {0};
      // The width 63 leaves room for the terminating zero in hash. If the import fails or the
      // timeout strikes, nothing reaches stdout, fewer than three fields match and ok stays false.
      if (std::fscanf(p, "%lf %63s %ld", &r.ms, hash, &r.pieces) == 3) {
        r.ok = true;
        r.hash = hash;
      }
      pclose(p);
    }
  }
  unlink(script_path);
  return r;
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so the file is closed even after a short write; its result counts because
  // buffered bytes may only fail when flushed.
  return std::fclose(f) == 0 && ok;
}

// Returns 0 only when libtorrent ran and agrees on info hash and piece count; being slower is
// printed but does not fail the run.
int Bench(const char* label, const std::string& path, size_t size, int runs) {
  std::vector<double> open_ms, parse_ms;
  SMetaInfo info;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    SMetaFailure failure;
    if (!LoadMetaInfo(path, info, &failure)) {
      std::fprintf(stderr, "%s: %s\n", label, failure.message().c_str());
      return 1;
    }
    open_ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  // Read once outside the timer, so the parse figure excludes file access while the open figure
  // includes it.
  if (!ReadMetaInfoFile(path, bytes)) return 1;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto doc = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());
    parse_ms.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  SLibtorrent lt = RunLibtorrent(path, runs);
  const double ours = Median(open_ms);
  std::printf("%-14s %9zu bytes  %7u pieces  %6zu files\n", label, size, info.piece_count, info.files.size());
  std::printf("  ours:       open %8.2f ms (of which parse %7.2f ms)\n", ours, Median(parse_ms));
  if (!lt.ok) {
    std::printf("  libtorrent: not available (/usr/bin/python3 -c 'import libtorrent' failed)\n");
    return 1;
  }
  std::printf("  libtorrent: torrent_info %8.2f ms\n", lt.ms);
  std::printf("  ratio ours/libtorrent: %.2f %s\n", ours / lt.ms,
              ours <= lt.ms ? "(target met)" : "(SLOWER than libtorrent)");
  const bool same = lt.hash == info.InfoHashHex() && lt.pieces == static_cast<long>(info.piece_count);
  std::printf("  info hash %s, pieces %ld: %s\n", lt.hash.c_str(), lt.pieces,
              same ? "same as ours" : "DIFFERENT from ours");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0, which is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string only = argc > 2 ? argv[2] : "";
  char dir[] = "/tmp/zv_bench_metainfo_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string a = std::string(dir) + "/pieces.torrent";
  const std::string b = std::string(dir) + "/files.torrent";
  const std::string da = ManyPieces(), db = ManyFiles();
  int rc = 1;
  if (WriteAll(a, da) && WriteAll(b, db)) {
    std::printf("metainfo open, median of %d runs\n", runs);
    rc = 0;
    // Any filter other than the two known words runs both cases. The |= keeps an earlier failure
    // while still letting the second case run.
    if (only != "files") rc |= Bench("200k pieces", a, da.size(), runs);
    if (only != "pieces") rc |= Bench("50k files", b, db.size(), runs);
  }
  unlink(a.c_str());
  unlink(b.c_str());
  // rmdir removes only an empty directory, so both files are unlinked first.
  rmdir(dir);
  return rc;
}
