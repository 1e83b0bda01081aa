// Torrents made by independent tools open and hash exactly as libtorrent reads
// them: info hash, piece table and file layout, through the engine and through
// `zorvane-cli --show`.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <functional>

#include "support/process.h"
#include "support/torrent_data.h"
#include "torrent/metainfo.h"

namespace {

using MakeFn = bool (*)(const std::string&, const std::string&, const zvtest::TorrentOptions&);

// The name only labels the generated test case, while make is called with the source path, the
// torrent path to write and the options. It returns false when the torrent could not be made,
// which the test treats as fatal.
struct STool {
  const char* name;
  MakeFn make;
};

const STool kTools[] = {
    {"mktorrent", zvtest::MakeTorrentMktorrent},
    {"transmission-create", zvtest::MakeTorrentTransmission},
    {"libtorrent", zvtest::MakeTorrentLibtorrent},
};

struct SLayout {
  const char* name;
  bool multi;
  std::vector<zvtest::TreeFile> files;  // single-file: one entry, its path the file name
  int64_t piece_length;
};

// Sizes are picked around piece borders. 1000000 bytes in 32768-byte pieces give 31 pieces with a
// last one of 16960 bytes, and 8 * 262144 gives eight full pieces. The tree holds 493462 bytes, so
// 16 pieces, with files that share a piece, one empty file and a non-ASCII folder name.
const SLayout kLayouts[] = {
    {"single_uneven", false, {{"payload.bin", 1000000}}, 32768},
    {"single_exact", false, {{"exact.bin", 8 * 262144}}, 262144},
    {"multi_nested",
     true,
     {{"a.bin", 70000},
      {"sub/b.bin", 123457},
      {"sub/deeper/c.bin", 5},
      {"sub/empty.txt", 0},
      {"\xc3\xa9t\xc3\xa9/d.bin", 300000}},
     32768},
};

// Reduces the whole piece table to one digest, so a mismatch prints as two short hex strings
// instead of binary data.
std::string Sha1HexOf(const std::string& bytes) {
  uint8_t d[20];
  CryptoPP::SHA1().CalculateDigest(d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return HexString(d);
}

class MetainfoE2E : public ::testing::TestWithParam<std::tuple<STool, SLayout>> {};

// The reference figures are read from the same .torrent file the engine opens, so a tool may
// choose its own file order and the comparison still holds.
TEST_P(MetainfoE2E, InfoHashPiecesAndFilesMatchLibtorrent) {
  const auto& [tool, layout] = GetParam();
  zvtest::TempDir dir;
  std::string source;
  if (layout.multi) {
    source = dir / "folder";
    ASSERT_TRUE(zvtest::MakeTree(source, layout.files, 7));
  } else {
    source = dir / layout.files[0].path;
    ASSERT_TRUE(zvtest::MakeRandomFile(source, layout.files[0].size, 11));
  }
  // The torrent is written beside the source, not inside it, so it can't become part of the
  // content it describes.
  const std::string torrent = dir / "made.torrent";
  zvtest::TorrentOptions opt;
  opt.piece_length = layout.piece_length;
  opt.announce = {"http://127.0.0.1:6969/announce"};
  ASSERT_TRUE(tool.make(source, torrent, opt));
  auto lt = zvtest::LibtorrentInfo(torrent);
  ASSERT_TRUE(lt);

  SMetaInfo m;
  SMetaFailure failure;
  ASSERT_TRUE(LoadMetaInfo(torrent, m, &failure)) << failure.message();
  EXPECT_EQ(m.InfoHashHex(), lt->info_hash);
  EXPECT_EQ(m.name, lt->name);
  EXPECT_EQ(m.piece_length, lt->piece_length);
  EXPECT_EQ(m.piece_count, static_cast<uint32_t>(lt->num_pieces));
  EXPECT_EQ(m.total_size, lt->total_size);
  EXPECT_EQ(Sha1HexOf(m.piece_hashes), lt->pieces_sha1);
  EXPECT_EQ(m.multi_file, layout.multi);
  // This check is fatal because the loop below indexes both lists with the same i.
  ASSERT_EQ(m.files.size(), lt->files.size());
  for (size_t i = 0; i < m.files.size(); ++i) {
    // The reference paths begin with the torrent's name when there is a folder, as in
    // folder/sub/b.bin. JoinedPath leaves that name out, so it is put in front for multi-file
    // torrents only.
    const std::string ours = m.multi_file ? m.name + "/" + m.files[i].JoinedPath() : m.files[i].JoinedPath();
    EXPECT_EQ(ours, lt->files[i].path);
    EXPECT_EQ(m.files[i].length, lt->files[i].size) << ours;
    EXPECT_EQ(m.files[i].offset, lt->files[i].offset) << ours;
  }

  // The command-line front end shows the same figures.
  auto r = zvtest::RunCommand({ZV_CLI_PATH, "--show", torrent}, 30000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each search includes what follows the number, a newline or a space, so 3 pieces could not pass
  // by matching the start of 31.
  EXPECT_NE(r.out.find("Info hash:    " + lt->info_hash + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pieces:       " + std::to_string(lt->num_pieces) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total size:   " + std::to_string(lt->total_size) + " "), std::string::npos) << r.out;
  for (const auto& f : lt->files) {
    EXPECT_NE(r.out.find("  " + std::to_string(f.size) + "  " + f.path + "\n"), std::string::npos) << f.path << "\n"
                                                                                                   << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, MetainfoE2E,
                         ::testing::Combine(::testing::ValuesIn(kTools), ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                           std::string n =
                               std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                           // Test names may hold only letters, digits and underscores, so
                           // transmission-create becomes transmission_create. The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(MetainfoCliE2E, AFileThatDoesNotOpenPrintsTheReasonAndFails) {
  // The first message follows from 59 = 2 * 20 + 19. Both cases expect the reason on the error
  // stream alone and nothing on standard output.
  struct {
    std::string path;
    std::string message;
  } cases[] = {
      {std::string(ZV_FIXTURE_DIR) + "/bad/pieces_59_bytes.torrent",
       "Torrent init failed - Non-multiple of 20 (remainder=19) hash data size in \"" +
           std::string(ZV_FIXTURE_DIR) + "/bad/pieces_59_bytes.torrent\".\n"},
      {"/nonexistent/x.torrent", "Torrent init failed, error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    auto r = zvtest::RunCommand({ZV_CLI_PATH, "--show", c.path}, 30000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  // A missing operand is a usage error with exit code 2, distinct from the 1 of a torrent that
  // does not open.
  auto r = zvtest::RunCommand({ZV_CLI_PATH, "--show"}, 30000);
  EXPECT_EQ(r.exit_code, 2);
  auto help = zvtest::RunCommand({ZV_CLI_PATH, "--help"}, 30000);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--show FILE"), std::string::npos);
}

}  // namespace
