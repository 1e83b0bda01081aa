// Files on disk: set-up in a temporary save folder, spanning reads and writes,
// the idle close on a fake clock, the descriptor cap and the path-safety rules
// against links planted under the save folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/timed_cb.h"
#include "platform/tick.h"
#include "support/process.h"
#include "torrent/file_ctrl.h"
#include "torrent/piece_hash.h"
#include "torrent/selection.h"

namespace fs = std::filesystem;

namespace {

// A location that answers from fixed values and records what it was asked.
class CFakeLocation : public ISaveLocation {
 public:
  // The answer ChooseFolder gives. An empty optional stands for a user who cancels, and set-up
  // then ends with Cancelled.
  std::optional<std::string> folder;
  std::optional<std::string> file;
  bool truncate = false;
  // Counting the questions lets a test prove that set-up failed before anybody was asked.
  int folder_asks = 0, file_asks = 0, oversize_asks = 0;
  std::string last_title, last_initial;
  // Holds the list from the latest question only, in the order it was received.
  std::vector<SOversizeFile> oversize;
  std::vector<std::string> errors;

  std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial) override {
    ++folder_asks;
    last_title = title;
    last_initial = initial;
    return folder;
  }
  std::optional<std::string> ChooseFile(const std::string& title, const std::string& initial) override {
    ++file_asks;
    last_title = title;
    last_initial = initial;
    return file;
  }
  bool TruncateOversized(const std::string&, const std::vector<SOversizeFile>& files) override {
    ++oversize_asks;
    oversize = files;
    return truncate;
  }
  // Drops the error kind and keeps path and message in one string, so tests can search it for
  // either.
  void FileError(ZVFileErrorKind, const std::string& path, const std::string& message) override {
    errors.push_back(path + ": " + message);
  }
  // Has to be set before Open, so that set-up already sees it.
  bool read_only = false;
  bool ReadOnly() const override { return read_only; }
};

// Builds a multi-file spec whose piece count is the total length rounded up: 150 bytes in pieces
// of 64 give (150 + 63) / 64 = 3. The small default piece length makes even tiny files share
// pieces.
SStorageSpec Multi(std::string name, std::vector<SFileSpec> files, int64_t piece_length = 64) {
  SStorageSpec spec;
  spec.name = std::move(name);
  spec.multi_file = true;
  spec.files = std::move(files);
  spec.piece_length = piece_length;
  int64_t total = 0;
  for (const auto& f : spec.files) total += f.length;
  spec.piece_count = static_cast<uint32_t>((total + piece_length - 1) / piece_length);
  return spec;
}

// Repeats 23 consecutive characters from seed on, 'A' to 'W' for 'A'. Data from a wrong offset
// therefore differs, unless it is off by a multiple of 23, and another seed tells files apart.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Lists everything below dir by relative path. A folder that cannot be opened gives an empty list
// and a failing step ends the walk. Linked folders are listed but not entered, and sorting is
// needed because the iteration order is unspecified.
std::vector<std::string> TreeOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own temporary save folder, a timer queue driven by hand, scripted answers
// and a fake clock.
class FileCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
    location_ = MakeRef<CFakeLocation>();
    location_->folder = dir_.path() + "/dl";
    fs::create_directories(dir_.path() + "/dl");
    // The clock reads this fixture's now_, so the source must be reset in TearDown, before the
    // fixture is destroyed.
    ZVSetTickSource([this] { return now_; });
  }
  void TearDown() override {
    // ctrl_ is null when a test ends before its first Open.
    if (ctrl_) ctrl_->Close();
    queue_->Stop();
    ZVResetTickSource();
  }

  // Makes a new controller for each call, so no state carries over from an earlier set-up except
  // what is on disk and in last_path_. A non-empty resume names the folder to use without asking.
  ZVSetupResult Open(const SStorageSpec& spec, uint32_t max_open = kDefaultMaxOpenFiles,
                     const std::string& resume = {}) {
    ctrl_ = MakeRef<ZVFileCtrl>(queue_, max_open);
    return ctrl_->Setup(spec, location_, resume, &last_path_);
  }

  // Declared first and so destroyed last: the controller, location and queue references are
  // released before the folder goes.
  zvtest::TempDir dir_;
  uint32_t now_ = 1000;
  // Passed to Setup by address: it is read as the folder to suggest and overwritten with the one
  // chosen.
  std::string last_path_;
  CRefCountPtrT<CTimedCBQueue> queue_;
  CRefCountPtrT<CFakeLocation> location_;
  CRefCountPtrT<ZVFileCtrl> ctrl_;
};

TEST_F(FileCtrlTest, LaysOutHundredZeroFiftyAndSpansAReadAtNinety) {
  // The layout is a at [0, 100), the empty file at 100 and b at [100, 150), so the empty file sits
  // exactly where reads and writes cross over.
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"sub", "z"}, 0}, {{"b"}, 50}})), ZVSetupResult::Ok);
  EXPECT_EQ(ctrl_->FileCount(), 3u);
  EXPECT_EQ(ctrl_->TotalSize(), 150);
  // The empty file exists on disk, as do the others (created empty).
  const std::string top = dir_.path() + "/dl/t";
  EXPECT_TRUE(fs::is_regular_file(top + "/sub/z"));
  EXPECT_EQ(fs::file_size(top + "/sub/z"), 0u);

  // Different seeds make the two files distinguishable at the seam.
  const std::string a = Pattern(100, 'A'), b = Pattern(50, 'a');
  const std::string all = a + b;
  ASSERT_EQ(ctrl_->WriteData({reinterpret_cast<const uint8_t*>(all.data()), all.size()}, 0), 150u);
  EXPECT_EQ(zvtest::ReadFile(top + "/a"), a);
  EXPECT_EQ(zvtest::ReadFile(top + "/b"), b);

  std::vector<uint8_t> buf(30);
  // From 90 on, 10 bytes come from the end of a and 20 from the start of b.
  ASSERT_EQ(ctrl_->ReadData(buf, 90), 30u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), a.substr(90));
  EXPECT_EQ(std::string(buf.begin() + 10, buf.end()), b.substr(0, 20));
}

TEST_F(FileCtrlTest, ShortFirstFileZeroFillsAndStops) {
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 50}})), ZVSetupResult::Ok);
  // Replaces the contents behind the controller's back, leaving a five bytes short of its declared
  // 100.
  ASSERT_TRUE(zvtest::WriteFile(dir_.path() + "/dl/t/a", Pattern(95, 'A')));
  ASSERT_TRUE(zvtest::WriteFile(dir_.path() + "/dl/t/b", Pattern(50, 'a')));
  // The filler is neither zero nor file content, so the zeros checked below must have been written
  // by the read.
  std::vector<uint8_t> buf(30, 0xEE);
  // The result is the length of the unbroken run from the start: bytes 90 to 94. Although b is
  // complete, its data is not delivered after the gap, since the caller could not tell where the
  // hole is.
  EXPECT_EQ(ctrl_->ReadData(buf, 90), 5u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), Pattern(95, 'A').substr(90));
  for (size_t i = 5; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0) << i;
}

TEST_F(FileCtrlTest, ReadsAndWritesOutsideTheTorrentDoNothing) {
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}})), ZVSetupResult::Ok);
  std::vector<uint8_t> buf(10, 0xEE);
  EXPECT_EQ(ctrl_->ReadData(buf, -5), 0u);
  EXPECT_EQ(buf[0], 0);  // zero-filled
  EXPECT_EQ(ctrl_->ReadData(buf, 100), 0u);
  EXPECT_EQ(ctrl_->WriteData(buf, 100), 0u);
  // Ten bytes at 95 would end at 105, so only five are stored and the file does not grow past its
  // declared length.
  EXPECT_EQ(ctrl_->WriteData(buf, 95), 5u);  // clipped to the end
  EXPECT_EQ(fs::file_size(dir_.path() + "/dl/t/a"), 100u);
  // WriteBlock refuses a block that does not fit in its piece, whereas WriteData above clips at
  // the end of the torrent.
  EXPECT_EQ(ctrl_->WriteBlock(SPieceIndex(1), 60, buf), 0u);  // 60 + 10 runs past the 36-byte last piece
  // 100 bytes in pieces of 64 leave 36 for the last. An index past the last piece has size 0.
  EXPECT_EQ(ctrl_->PieceSize(1), 36u);
  EXPECT_EQ(ctrl_->PieceSize(2), 0u);
}

TEST_F(FileCtrlTest, LastPieceOfAnExactMultipleIsFullLength) {
  // 100 + 28 is exactly two pieces of 64. Taking the remainder as the last piece's length would
  // give 0 here.
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 28}})), ZVSetupResult::Ok);
  EXPECT_EQ(ctrl_->PieceCount(), 2u);
  EXPECT_EQ(ctrl_->PieceSize(1), 64u);
  std::vector<uint8_t> buf(64, 7);
  // HasWritten is tracked per piece: the write to piece 1 below must not mark piece 0.
  EXPECT_FALSE(ctrl_->HasWritten(1));
  EXPECT_EQ(ctrl_->WriteBlock(SPieceIndex(1), 0, buf), 64u);
  EXPECT_TRUE(ctrl_->HasWritten(1));
  EXPECT_FALSE(ctrl_->HasWritten(0));
  EXPECT_EQ(ctrl_->ReadPiece(buf, 1), 64u);
}

TEST(StorageSpec, FromMetainfo) {
  SMetaInfo meta;
  meta.name = "movie.mkv";
  meta.piece_length = 32768;
  meta.piece_count = 1;
  // Each entry holds the path, the length and the offset in the torrent; in the two-file list
  // below, the second file starts at 600, where the first ends.
  meta.files = {{{"movie.mkv"}, 1000, 0}};
  // An empty second argument keeps the name from the metainfo, while a non-empty one, as below,
  // replaces it.
  SStorageSpec single = StorageSpecFromMeta(meta, "");
  EXPECT_FALSE(single.multi_file);
  ASSERT_EQ(single.files.size(), 1u);
  // A single file is named by the spec itself, so its own path stays empty.
  EXPECT_TRUE(single.files[0].path.empty());
  EXPECT_EQ(single.name, "movie.mkv");
  SLayout layout;
  std::string error;
  EXPECT_TRUE(BuildLayout(single, &layout, &error)) << error;

  meta.multi_file = true;
  meta.name = "album";
  meta.files = {{{"cd1", "a.flac"}, 600, 0}, {{"b.flac"}, 400, 600}};
  SStorageSpec multi = StorageSpecFromMeta(meta, "renamed");
  EXPECT_EQ(multi.name, "renamed");
  ASSERT_EQ(multi.files.size(), 2u);
  EXPECT_EQ(multi.files[0].path, (std::vector<std::string>{"cd1", "a.flac"}));
  EXPECT_TRUE(BuildLayout(multi, &layout, &error)) << error;
  EXPECT_EQ(layout.total_size, 1000);
}

TEST_F(FileCtrlTest, NamingRuleOfTheChosenFolder) {
  // Differs from the torrent's name only in case. Choosing this folder must use it as the
  // torrent's own instead of making a second one inside it.
  fs::create_directories(dir_.path() + "/dl/MyTorrent");
  const struct {
    std::string chosen;
    std::string save_path;
    // The folder to suggest next time: the parent if the torrent's own folder was chosen,
    // otherwise the chosen folder with a trailing slash.
    std::string last_path;
  } cases[] = {
      {dir_.path() + "/dl/MyTorrent", dir_.path() + "/dl/MyTorrent", dir_.path() + "/dl"},
      {dir_.path() + "/dl/MyTorrent/", dir_.path() + "/dl/MyTorrent", dir_.path() + "/dl"},
      {dir_.path() + "/dl", dir_.path() + "/dl/mytorrent", dir_.path() + "/dl/"},
  };
  for (const auto& c : cases) {
    location_->folder = c.chosen;
    // Cleared so that the check below sees what this round stored and not the value of the round
    // before.
    last_path_.clear();
    ASSERT_EQ(Open(Multi("mytorrent", {{{"f"}, 10}})), ZVSetupResult::Ok) << c.chosen;
    EXPECT_EQ(ctrl_->SavePath(), c.save_path);
    EXPECT_EQ(last_path_, c.last_path);
    EXPECT_TRUE(fs::is_regular_file(c.save_path + "/f"));
    EXPECT_EQ(location_->last_title, "Save Torrent \"mytorrent\"");
    ctrl_->Close();
  }
}

TEST_F(FileCtrlTest, SingleFileTakesTheChosenName) {
  SStorageSpec spec;
  spec.name = "data.bin";
  // The empty path marks the file as the torrent itself, named by spec.name.
  spec.files = {{{}, 100}};
  spec.piece_length = 64;
  spec.piece_count = 2;
  location_->file = dir_.path() + "/dl/renamed.bin";
  last_path_ = "/somewhere";
  ASSERT_EQ(Open(spec), ZVSetupResult::Ok);
  // The dialog starts from the remembered folder joined with the torrent's name.
  EXPECT_EQ(location_->last_initial, "/somewhere/data.bin");
  // The last component of the chosen path becomes the name and the rest the save path, so both
  // must come out of one answer.
  EXPECT_EQ(ctrl_->Name(), "renamed.bin");
  EXPECT_EQ(ctrl_->SavePath(), dir_.path() + "/dl/");
  EXPECT_EQ(last_path_, dir_.path() + "/dl/");
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/dl/renamed.bin"));

  // The last component is "..", which cannot name a file, so the answer is treated like a
  // cancelled dialog.
  location_->file = dir_.path() + "/dl/..";
  EXPECT_EQ(Open(spec), ZVSetupResult::Cancelled);
}

TEST_F(FileCtrlTest, ResumedFolderIsUsedOrReportedUnavailable) {
  fs::create_directories(dir_.path() + "/old/t");
  ASSERT_EQ(Open(Multi("t", {{{"f"}, 10}}), kDefaultMaxOpenFiles, dir_.path() + "/old/t"), ZVSetupResult::Ok);
  EXPECT_EQ(ctrl_->SavePath(), dir_.path() + "/old/t");
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/old/t/f"));
  ctrl_->Close();
  EXPECT_EQ(Open(Multi("t", {{{"f"}, 10}}), kDefaultMaxOpenFiles, dir_.path() + "/gone/t"),
            ZVSetupResult::LocationUnavailable);
  // Covers both openings above: a resume folder is used or reported as unavailable, but never
  // replaced by a question.
  EXPECT_EQ(location_->folder_asks, 0);  // never asked: the torrent keeps its entry
  // Without a resume folder the question is asked, and no answer means Cancelled.
  location_->folder.reset();
  EXPECT_EQ(Open(Multi("t", {{{"f"}, 10}})), ZVSetupResult::Cancelled);
}

TEST_F(FileCtrlTest, HostileNamesLandInsideTheChosenFolder) {
  const struct {
    SStorageSpec spec;
    // Sorted, as TreeOf returns it. The cases show parent steps dropped, a name of ".." replaced
    // by "torrent", slashes removed from names and a duplicate name given the suffix ".1".
    std::vector<std::string> tree;  // below dl/
  } cases[] = {
      {Multi("t", {{{"..", "..", "escape"}, 10}}), {"t", "t/escape"}},
      {Multi("..", {{{"escape"}, 10}}), {"torrent", "torrent/escape"}},
      {Multi("/tmp", {{{"/etc", "passwd"}, 10}}), {"tmp", "tmp/etc", "tmp/etc/passwd"}},
      {Multi("t", {{{"ok"}, 10}, {{"ok"}, 10}}), {"t", "t/ok", "t/ok.1"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, otherwise files of the case before would appear in
    // the tree.
    fs::remove_all(dir_.path() + "/dl");
    fs::create_directories(dir_.path() + "/dl");
    ASSERT_EQ(Open(c.spec), ZVSetupResult::Ok) << c.spec.name;
    EXPECT_EQ(TreeOf(dir_.path() + "/dl"), c.tree) << c.spec.name;
    // Nothing outside the chosen folder.
    EXPECT_EQ(TreeOf(dir_.path()).size(), c.tree.size() + 1) << c.spec.name;
    ctrl_->Close();
  }
}

TEST_F(FileCtrlTest, ARefusedListCreatesNothingAndAsksNothing) {
  // The negative length makes the whole list invalid although the total, 9, is positive, so
  // lengths have to be checked one by one.
  EXPECT_EQ(Open(Multi("t", {{{"a"}, 10}, {{"b"}, -1}})), ZVSetupResult::InvalidLayout);
  EXPECT_EQ(location_->folder_asks, 0);
  EXPECT_TRUE(TreeOf(dir_.path()) == std::vector<std::string>{"dl"});
}

TEST_F(FileCtrlTest, PadFilesStayOffDiskAndReadAsZeros) {
  // The pad fills [40, 64), so b starts exactly at the second piece.
  SStorageSpec spec = Multi("t", {{{"a"}, 40}, {{".pad", "24"}, 24}, {{"b"}, 30}});
  spec.files[1].pad = true;
  ASSERT_EQ(Open(spec), ZVSetupResult::Ok);
  EXPECT_EQ(TreeOf(dir_.path() + "/dl"), (std::vector<std::string>{"t", "t/a", "t/b"}));
  const std::string a = Pattern(40, 'a'), b = Pattern(30, 'b');
  // A block across all three: the pad's part is dropped, the rest stored.
  std::string all = a + std::string(24, '\x55') + b;
  // The dropped pad bytes count as written. A smaller result would look like a failed write to the
  // caller.
  EXPECT_EQ(ctrl_->WriteData({reinterpret_cast<const uint8_t*>(all.data()), all.size()}, 0), all.size());
  std::vector<uint8_t> back(all.size(), 0xEE);
  EXPECT_EQ(ctrl_->ReadData(back, 0), back.size());
  // The pad reads back as zeros and not as the 0x55 bytes that were sent for it.
  EXPECT_EQ(std::string(back.begin(), back.end()), a + std::string(24, '\0') + b);
  EXPECT_EQ(TreeOf(dir_.path() + "/dl"), (std::vector<std::string>{"t", "t/a", "t/b"}));
  // The range is given as start and end offsets within the piece: 40 up to, not including, 64.
  // Piece 1 holds no padding.
  EXPECT_EQ(ctrl_->KnownZeros(0), (std::vector<std::pair<uint32_t, uint32_t>>{{40, 64}}));
  EXPECT_TRUE(ctrl_->KnownZeros(1).empty());
  // Piece selection does not see the pad as a file (no first/last-piece boost).
  const auto selection = SelectionFilesOf(ctrl_->Files());
  ASSERT_EQ(selection.size(), 3u);
  EXPECT_EQ(selection[0].length, 40);
  // The pad keeps its place in the list, so indices still match the file list, but with length 0.
  EXPECT_EQ(selection[1].length, 0);
  EXPECT_EQ(selection[2].length, 30);
}

TEST_F(FileCtrlTest, LinksAreMadeOnlyInsideAndExecutablesGetTheirBits) {
  SStorageSpec spec = Multi("t", {{{"bin", "run"}, 10}, {{"doc", "run"}, 0}, {{"out"}, 0}, {{"up"}, 0}});
  spec.files[0].executable = true;
  spec.files[1].symlink = true;
  // Targets are given from the torrent's top folder. The link itself is stored relative to its own
  // folder, so from doc it becomes ../bin/run.
  spec.files[1].target = {"bin", "run"};
  spec.files[2].symlink = true;
  spec.files[2].target = {"..", "..", "etc", "passwd"};
  spec.files[3].symlink = true;
  // Goes into bin, back to the top and then one level above it. Counting only leading parent steps
  // would miss this, so the depth has to be followed along the whole path.
  spec.files[3].target = {"bin", "..", "..", "t2"};
  // Links that are refused are left out without failing the set-up.
  ASSERT_EQ(Open(spec), ZVSetupResult::Ok);
  const std::string top = dir_.path() + "/dl/t";
  EXPECT_TRUE(fs::is_symlink(top + "/doc/run"));
  // Links that would leave the torrent's folder are not made, by any route.
  EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/out")));
  // symlink_status looks at the link itself. Plain exists would follow it and report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/up")));
  EXPECT_EQ(fs::read_symlink(top + "/doc/run").string(), "../bin/run");
  EXPECT_EQ(fs::canonical(top + "/doc/run"), fs::canonical(top + "/bin/run"));
  struct stat st {};
  ASSERT_EQ(::stat((top + "/bin/run").c_str(), &st), 0);
  // The owner's execute bit, which comes from the executable flag in the spec.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // A second opening finds its own link and keeps it.
  ctrl_->Close();
  ASSERT_EQ(Open(spec, kDefaultMaxOpenFiles, top), ZVSetupResult::Ok);
  EXPECT_EQ(fs::read_symlink(top + "/doc/run").string(), "../bin/run");
}

TEST_F(FileCtrlTest, LinksPlantedUnderTheSaveFolderRedirectNothing) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  // Eight bytes, more than the four declared below, so following a link here would also make the
  // target look oversized.
  ASSERT_TRUE(zvtest::WriteFile(outside + "/victim", "precious"));
  const std::string top = dir_.path() + "/dl/t";

  // A linked folder inside the torrent's tree, a linked file, and the torrent's
  // own folder as a link.
  fs::create_directories(top);
  // Case one: a parent folder of the file is the link, while the last component is an ordinary
  // name.
  fs::create_directory_symlink(outside, top + "/sub");
  EXPECT_EQ(Open(Multi("t", {{{"sub", "victim"}, 4}})), ZVSetupResult::CreateFailed);
  fs::remove(top + "/sub");
  // Case two: the file itself is the link.
  fs::create_symlink(outside + "/victim", top + "/victim");
  EXPECT_EQ(Open(Multi("t", {{{"victim"}, 4}})), ZVSetupResult::CreateFailed);
  fs::remove_all(top);
  // Case three: the torrent's top folder is the link, so checking only below it would not be
  // enough.
  fs::create_directory_symlink(outside, top);
  EXPECT_EQ(Open(Multi("t", {{{"victim"}, 4}})), ZVSetupResult::CreateFailed);
  // Removes only the link, so the target folder is still there for the checks that follow.
  fs::remove(top);
  EXPECT_EQ(zvtest::ReadFile(outside + "/victim"), "precious");
  // Besides the unchanged content, no new entry may have appeared in the link's target.
  EXPECT_TRUE(TreeOf(outside) == std::vector<std::string>{"victim"});

  // A link swapped in after set-up: the next open refuses to follow it.
  ASSERT_EQ(Open(Multi("t", {{{"sub", "victim"}, 8}})), ZVSetupResult::Ok);
  // Set-up has succeeded with a real folder, which is now exchanged for a link. The check made at
  // set-up no longer holds, so opening has to check the path again.
  fs::remove_all(top + "/sub");
  fs::create_directory_symlink(outside, top + "/sub");
  // As long as the protected content, so an overwrite would leave the file size alone; only
  // comparing the content reveals it.
  const std::string data = "XXXXXXXX";
  EXPECT_EQ(ctrl_->WriteData({reinterpret_cast<const uint8_t*>(data.data()), 8}, 0), 0u);
  EXPECT_EQ(zvtest::ReadFile(outside + "/victim"), "precious");
  // The failed write leaves a lasting error on the controller and is reported to the location
  // once.
  EXPECT_TRUE(ctrl_->HasStorageError());
  ASSERT_EQ(location_->errors.size(), 1u);
  EXPECT_NE(location_->errors[0].find("symbolic link"), std::string::npos) << location_->errors[0];
}

TEST_F(FileCtrlTest, AFileThatCannotBeOpenedIsReportedWithTheSystemsReason) {
  // The folder of a file replaced by a plain file after set-up: the open fails
  // with the kernel's "not a directory", and the write says so instead of
  // returning a silent zero.
  ASSERT_EQ(Open(Multi("t", {{{"sub", "a"}, 8}})), ZVSetupResult::Ok);
  const std::string sub = dir_.path() + "/dl/t/sub";
  // Removing the folder and putting a plain file in its place turns sub/a into a path through a
  // non-directory.
  fs::remove_all(sub);
  ASSERT_TRUE(zvtest::WriteFile(sub, "in the way"));
  const std::string data = "XXXXXXXX";
  EXPECT_EQ(ctrl_->WriteData({reinterpret_cast<const uint8_t*>(data.data()), 8}, 0), 0u);
  EXPECT_TRUE(ctrl_->HasStorageError());
  ASSERT_EQ(location_->errors.size(), 1u);
  // Built from the same error category, so the comparison does not depend on how the system words
  // the message.
  const std::string reason = std::error_code(ENOTDIR, std::system_category()).message();
  EXPECT_NE(location_->errors[0].find(reason), std::string::npos) << location_->errors[0];
  // The report must name the file concerned as well as the reason.
  EXPECT_NE(location_->errors[0].find("sub/a"), std::string::npos) << location_->errors[0];
  EXPECT_EQ(zvtest::ReadFile(sub), "in the way");
}

TEST_F(FileCtrlTest, OversizedFilesAreTruncatedOnlyWhenAllowed) {
  const std::string top = dir_.path() + "/dl/t";
  ASSERT_TRUE(zvtest::WriteFile(top + "/a", std::string(110, 'x')));
  location_->truncate = false;
  EXPECT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 5}})), ZVSetupResult::OversizeRefused);
  ASSERT_EQ(location_->oversize.size(), 1u);
  // Holds both lengths for the user: 110 on disk against 100 declared.
  EXPECT_EQ(location_->oversize[0].actual - location_->oversize[0].expected, 10);
  EXPECT_EQ(fs::file_size(top + "/a"), 110u);  // untouched
  // The question comes before any file is created, so a refusal leaves the folder as it was.
  EXPECT_FALSE(fs::exists(top + "/b"));        // nothing created either

  location_->truncate = true;
  EXPECT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 5}})), ZVSetupResult::Ok);
  EXPECT_EQ(fs::file_size(top + "/a"), 100u);
  // One question for each set-up; the earlier refusal is not remembered.
  EXPECT_EQ(location_->oversize_asks, 2);

  // The headless answers never truncate unless told to.
  ASSERT_TRUE(zvtest::WriteFile(top + "/a", std::string(110, 'x')));
  // Open would pass the fake location, so this controller is set up directly. Storing it in ctrl_
  // still lets TearDown close it.
  ctrl_ = MakeRef<ZVFileCtrl>(queue_);
  EXPECT_EQ(ctrl_->Setup(Multi("t", {{{"a"}, 100}}), MakeRef<ZVHeadlessLocation>(dir_.path() + "/dl"), {}, nullptr),
            ZVSetupResult::OversizeRefused);
  EXPECT_EQ(fs::file_size(top + "/a"), 110u);
}

TEST_F(FileCtrlTest, IdleFileClosesAfterTwentySecondsAndReopens) {
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}})), ZVSetupResult::Ok);
  auto file = ctrl_->Files()[0];
  std::vector<uint8_t> buf(10);
  // 4096 ticks before the 32-bit wrap, so the closing time lies at a small number after it: now_ +
  // 19999 is 15903. A plain "later than" comparison would close the file at once or much too late.
  now_ = 0xFFFFF000u;  // across the tick wrap
  (void)ctrl_->ReadData(buf, 0);
  EXPECT_TRUE(file->IsOpen());
  // One tick before the 20,000 of idle time are over. RunPass gets the time as an argument, so
  // now_ itself stays put.
  queue_->RunPass(now_ + 19999);
  EXPECT_TRUE(file->IsOpen());
  now_ += 10000;
  (void)ctrl_->ReadData(buf, 0);  // used again: the close moves to +30 s
  // 29,999 ticks after the first read: the file would be closed by now if the second read had not
  // moved the time on.
  queue_->RunPass(now_ + 19999);
  EXPECT_TRUE(file->IsOpen());
  queue_->RunPass(now_ + 20000);
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(ctrl_->OpenFileCount(), 0u);
  // A read after the idle close opens the file again and starts a new idle period.
  now_ += 60000;
  (void)ctrl_->ReadData(buf, 0);
  EXPECT_TRUE(file->IsOpen());
  queue_->RunPass(now_ + 20000);
  EXPECT_FALSE(file->IsOpen());
}

TEST_F(FileCtrlTest, CompletedFileReopensReadOnly) {
  // Pieces of 64: a = [0,100) covers 0-1, b = [100,150) covers 1-2.
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 50}})), ZVSetupResult::Ok);
  auto a = ctrl_->Files()[0];
  std::vector<uint8_t> buf(10, 1);
  ASSERT_EQ(ctrl_->WriteData(buf, 0), 10u);
  // File a spans two pieces, so after the first one it must stay writable.
  ctrl_->NotifyPieceVerified(0);
  ctrl_->NotifyPieceVerified(0);  // repeated: must not count twice
  EXPECT_FALSE(a->IsReadOnly());
  EXPECT_EQ(a->VerifiedPieces(), 1u);
  // Piece 1 is the last one a was waiting for. The writable descriptor is closed, so that the next
  // use opens the file for reading only.
  ctrl_->NotifyPieceVerified(1);
  EXPECT_TRUE(a->IsReadOnly());
  EXPECT_FALSE(a->IsOpen());
  EXPECT_EQ(ctrl_->ReadData(buf, 0), 10u);  // reading works (read-only)
  // The write fails as a whole and sets the storage error, which stays until it is cleared
  // explicitly.
  EXPECT_EQ(ctrl_->WriteData(buf, 0), 0u);  // writing fails and is reported
  EXPECT_EQ(location_->errors.size(), 1u);
  EXPECT_TRUE(ctrl_->HasStorageError());
  ctrl_->ClearStorageError();
  EXPECT_FALSE(ctrl_->HasStorageError());
  auto list = ctrl_->CopyFileList();
  ASSERT_EQ(list.size(), 2u);
  // Piece 1 overlaps both files and is counted for each; b still lacks piece 2.
  EXPECT_EQ(list[0].verified_pieces, 2u);
  EXPECT_EQ(list[1].verified_pieces, 1u);
}

// A list long enough that the first set-up pass is shared among threads still
// asks about the too-long files in file order, and refuses at a link planted
// near the end, before creating anything.
TEST_F(FileCtrlTest, LongListIsLookedAtInFileOrder) {
  // In folders of 100 this makes d0 to d29.
  constexpr int kFiles = 3000;
  std::vector<SFileSpec> files;
  for (int i = 0; i < kFiles; ++i) files.push_back({{"d" + std::to_string(i / 100), "f" + std::to_string(i)}, 10});
  const SStorageSpec spec = Multi("many", files, 1024);
  const std::string top = dir_.path() + "/dl/many";
  // Deliberately unsorted, so the file order expected below cannot come from the order in which
  // they were written.
  const std::vector<int> longer = {2950, 7, 1500};
  for (int i : longer)
    ASSERT_TRUE(
        zvtest::WriteFile(top + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i), std::string(20, 'x')));
  EXPECT_EQ(Open(spec), ZVSetupResult::OversizeRefused);
  ASSERT_EQ(location_->oversize.size(), 3u);
  EXPECT_EQ(location_->oversize[0].path, top + "/d0/f7");
  EXPECT_EQ(location_->oversize[1].path, top + "/d15/f1500");
  EXPECT_EQ(location_->oversize[2].path, top + "/d29/f2950");
  // None of the three longer files is in d1, so its absence shows that nothing was created before
  // the refusal.
  EXPECT_FALSE(fs::exists(top + "/d1"));

  // d28 does not exist yet, since only d0, d15 and d29 were made for the longer files. The link
  // comes after two of the oversized files in file order.
  fs::create_directory_symlink(dir_.path(), top + "/d28");
  // Reset so that the next check counts only the following set-up.
  location_->oversize_asks = 0;
  EXPECT_EQ(Open(spec), ZVSetupResult::CreateFailed);
  EXPECT_EQ(location_->oversize_asks, 0);  // refused before anybody is asked
  EXPECT_FALSE(fs::exists(top + "/d1"));

  fs::remove(top + "/d28");
  location_->truncate = true;
  ASSERT_EQ(Open(spec), ZVSetupResult::Ok);
  // Cut from 20 bytes to the declared 10, while the absent files are created.
  EXPECT_EQ(fs::file_size(top + "/d29/f2950"), 10u);
  EXPECT_EQ(fs::file_size(top + "/d29/f2999"), 0u);  // created empty
}

// Each piece reaches exactly the files it overlaps: files smaller than a piece,
// one spanning several, zero-length ones between them and files ending on a
// piece boundary, counted against the byte ranges piece by piece.
TEST_F(FileCtrlTest, VerifiedPieceReachesExactlyTheFilesItOverlaps) {
  // The first two non-empty files fill piece 0 exactly, the file of 200 spans several pieces, and
  // the total of 398 bytes makes seven pieces with a short last one.
  const std::vector<int64_t> sizes = {0, 30, 34, 0, 1, 200, 63, 0, 1, 64, 5};
  std::vector<SFileSpec> files;
  for (size_t i = 0; i < sizes.size(); ++i)
    files.push_back({{"d" + std::to_string(i % 3), "f" + std::to_string(i)}, sizes[i]});
  const SStorageSpec spec = Multi("t", files);
  ASSERT_EQ(Open(spec), ZVSetupResult::Ok);
  const auto list = ctrl_->Files();
  ASSERT_EQ(list.size(), sizes.size());
  // The expected count for each file, worked out below from byte ranges, independently of how the
  // controller finds the files.
  std::vector<uint32_t> want(sizes.size(), 0);
  for (uint32_t p = 0; p < spec.piece_count; ++p) {
    ctrl_->NotifyPieceVerified(p);
    const int64_t lo = int64_t{p} * spec.piece_length, hi = lo + ctrl_->PieceSize(p);
    int64_t start = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Two half-open ranges overlap when each starts before the other ends. The size test is
      // needed as well: the empty file at offset 328 lies strictly inside piece 5, [320, 384), and
      // would otherwise be counted.
      if (sizes[i] > 0 && start < hi && start + sizes[i] > lo) ++want[i];
      start += sizes[i];
      // Compared after every piece, so a piece credited to a wrong file is seen at once and cannot
      // be evened out later.
      EXPECT_EQ(list[i]->VerifiedPieces(), want[i]) << "piece " << p << ", file " << i;
    }
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(list[i]->VerifiedPieces(), list[i]->Layout().piece_span) << "file " << i;
    // Holds for the empty files too: they span no piece and so have nothing left to wait for.
    EXPECT_TRUE(list[i]->IsReadOnly()) << "file " << i;
  }
  // Folders visited again after others are set up in place.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/dl/t/d0/f9"));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/dl/t/d1/f10"));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() + "/dl/t/d2/f8"));
}

TEST_F(FileCtrlTest, CloseStopsIoAndReleasesDescriptors) {
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}})), ZVSetupResult::Ok);
  // Keeps the file object alive after the controller has let go of it.
  auto file = ctrl_->Files()[0];
  std::vector<uint8_t> buf(10);
  (void)ctrl_->ReadData(buf, 0);
  EXPECT_TRUE(file->IsOpen());
  ctrl_->Close();
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(ctrl_->ReadData(buf, 0), 0u);
  // Calls the file directly, past the controller: a read after the close must not open the
  // descriptor again.
  EXPECT_EQ(file->Read(buf, 0), 0u);  // a file held past the close stays closed
  EXPECT_FALSE(file->IsOpen());
  // Entries leave the queue during a pass, so one has to run before the count is checked.
  queue_->RunPass(now_ + 1);  // the detached file leaves the queue
  EXPECT_EQ(queue_->DueCount(), 0u);
}

// Over the cap, the file used longest ago closes, whatever order the files
// were opened in.
TEST_F(FileCtrlTest, CapClosesTheLeastRecentlyUsedFile) {
  // Room for three open files out of four. The clock does not move in this test, so the order of
  // use has to be told apart even at equal ticks.
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 10}, {{"b"}, 10}, {{"c"}, 10}, {{"d"}, 10}}), 3), ZVSetupResult::Ok);
  const auto files = ctrl_->Files();
  std::vector<uint8_t> buf(1);
  // Files are 10 bytes long, so offset i * 10 is the first byte of file i. They are still empty;
  // the read returns no data but opens the file.
  auto use = [&](int i) { (void)ctrl_->ReadData(buf, i * 10); };
  // One character for each file in list order, a dash where it is closed.
  auto open_set = [&] {
    std::string out;
    for (int i = 0; i < 4; ++i) out += files[i]->IsOpen() ? static_cast<char>('a' + i) : '-';
    return out;
  };
  use(0), use(1), use(2);
  EXPECT_EQ(open_set(), "abc-");
  // From oldest to newest the order is now b, c, a, so opening d closes b.
  use(0);  // a is the most recent again
  use(3);
  EXPECT_EQ(open_set(), "a-cd");
  // The order is c, a, d by now, so reopening b closes c.
  use(1);
  EXPECT_EQ(open_set(), "ab-d");
  EXPECT_EQ(ctrl_->OpenFileCount(), 3u);
}

// With a process limit far below the file count and the idle close never due,
// only the per-torrent cap keeps descriptors free.
TEST_F(FileCtrlTest, TwoThousandSmallFilesHashWithinTheDescriptorCap) {
  constexpr int kFiles = 2000;
  // A piece covers about 55 files, more than the cap of 32, so files have to be closed while a
  // single piece is still being read. The 600,000 bytes make 37 pieces.
  constexpr int64_t kFileSize = 300, kPiece = 16384;
  std::vector<SFileSpec> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({{"d" + std::to_string(i / 100), "f" + std::to_string(i)}, kFileSize});
  const SStorageSpec spec = Multi("many", files, kPiece);
  ASSERT_EQ(Open(spec, 32), ZVSetupResult::Ok);

  std::string all;
  // Neighbouring files start with different characters, so a mix-up changes the digest.
  for (int i = 0; i < kFiles; ++i) all += Pattern(kFileSize, static_cast<char>('A' + i % 20));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(zvtest::WriteFile(dir_.path() + "/dl/many/d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                                  all.substr(i * kFileSize, kFileSize)));
  }
  rlimit saved{};
  // The limit belongs to the whole process and has to be restored for the tests that run after
  // this one.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered. Without privileges it can be raised again up to the hard
  // limit, but a lowered hard limit could not.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  uint32_t passed = 0;
  std::vector<uint8_t> buffer;
  for (uint32_t p = 0; p < spec.piece_count; ++p) {
    // The last piece is shorter, 10,176 bytes, so the length is asked for and not assumed.
    const size_t len = ctrl_->PieceSize(p);
    const SSha1Digest want = ZVSha1({reinterpret_cast<const uint8_t*>(all.data()) + p * kPiece, len});
    const SPieceCheck check = CheckPieceData(*ctrl_, p, want, &buffer);
    passed += check.passed;
    // Checked with EXPECT inside the loop, so a failure still reaches the line that restores the
    // limit.
    EXPECT_LE(ctrl_->OpenFileCount(), 32u);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(passed, spec.piece_count);
  EXPECT_TRUE(location_->errors.empty()) << location_->errors.front();
}

TEST(FileLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit may not exceed the hard one, so the hard limit bounds the value on systems
  // where it is below 512.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(ZVRaiseOpenFileLimit(), static_cast<uint64_t>(saved.rlim_max));
  // Asks the system again, so the returned value is not taken on trust.
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(FileLimit, TheTorrentCapFollowsTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct SCase {
    rlim_t soft;
    // Small limits keep the default. 4096 gives a sixteenth, 256, but 65536 gives 1024 and not
    // 4096, so the cap does not grow in proportion all the way.
    uint32_t cap;
  } cases[] = {{128, kDefaultMaxOpenFiles}, {1024, kDefaultMaxOpenFiles}, {4096, 256}, {65536, 1024}};
  for (const SCase& c : cases) {
    // setrlimit rejects a soft limit above the hard limit, so such rows are skipped on this
    // machine.
    if (c.soft > saved.rlim_max) continue;
    rlimit lim = saved;
    lim.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(ZVOpenFileCap(), c.cap) << "soft limit " << c.soft;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Writes two lowercase digits per byte with the high half first, so 0xa9 becomes "a9", the form
// the expected digests are given in.
std::string HexDigest(const SSha1Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(Sha1, TheDigestOfZerosMatchesHashingThemAndZeroTestsSeeEveryByte) {
  // Lengths below, at and across the 64 KiB the digest is built from.
  for (uint32_t length : {1u, 16383u, 16384u, 65536u, 65537u, 1048576u + 7u}) {
    const std::vector<uint8_t> zeros(length, 0);
    // Compared with an ordinary hash of the same zeros, so the shortcut cannot drift from the real
    // function.
    EXPECT_EQ(ZeroSha1(length), ZVSha1(zeros)) << length;
    EXPECT_EQ(ZeroSha1(length), ZVSha1(zeros)) << length << ", a second time from the cache";
    EXPECT_TRUE(AllZeroBytes(zeros));
    // First, middle and last position catch a test that skips the ends or an odd tail. With length
    // 1 all three are index 0.
    for (uint32_t at : {0u, length / 2, length - 1}) {
      std::vector<uint8_t> one = zeros;
      one[at] = 1;
      EXPECT_FALSE(AllZeroBytes(one)) << "a one at " << at << " of " << length;
    }
  }
  // No byte differs from zero, so an empty range counts as all zeros.
  EXPECT_TRUE(AllZeroBytes({}));
}

TEST(Sha1, UsesTheProcessorsShaExtensionsWhenPresent) {
  // The published test vectors: empty, one block, the 448-bit message whose
  // padding spills into a second block, and a million bytes.
  const struct {
    const char* what;
    std::string message;
    const char* digest;
  } vectors[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& v : vectors) {
    // The length is passed along with the pointer, so the empty message works without a special
    // case.
    const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(v.message.data()), v.message.size()});
    EXPECT_EQ(HexDigest(d), v.digest) << v.what;
  }
  // Without the processor extensions only the digests are checked, as the provider name depends on
  // the machine.
  if (Sha1UsesCpuExtensions()) {
    EXPECT_EQ(Sha1Provider(), "SHANI");
  }
}

// A read-only look (verification): nothing is created, the files that are
// there are read, the absent ones read as missing without an error, and a
// write goes nowhere.
TEST_F(FileCtrlTest, AReadOnlyLookCreatesNothingAndReadsWhatIsThere) {
  const std::string a = Pattern(100, 'a');
  ASSERT_TRUE(zvtest::WriteFile(dir_.path() + "/dl/t/a", a));
  // Taken after file a was written, so any later difference must come from the controller.
  const std::vector<std::string> before = TreeOf(dir_.path());
  location_->read_only = true;
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"sub", "z"}, 0}, {{"b"}, 50}})), ZVSetupResult::Ok);
  // In file order, and the empty file counts as missing too, since it is normally created on disk.
  EXPECT_EQ(ctrl_->MissingFiles(), (std::vector<std::string>{"sub/z", "b"}));
  // Filled with 'x' so that the zeros expected for the absent file must come from the read.
  std::string buf(150, 'x');
  // The absent empty file after a takes up no bytes; the run ends at 100, where b would begin.
  EXPECT_EQ(ctrl_->ReadData({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0), 100u);
  EXPECT_EQ(buf, a + std::string(50, '\0'));
  // Aimed at b, the absent file: nothing is stored, and unlike a failed write in normal mode it
  // raises no storage error.
  EXPECT_EQ(ctrl_->WriteData({reinterpret_cast<const uint8_t*>(a.data()), 50}, 100), 0u);
  EXPECT_EQ(TreeOf(dir_.path()), before) << "a read-only look created something";
  EXPECT_TRUE(location_->errors.empty()) << location_->errors.front();
  EXPECT_FALSE(ctrl_->HasStorageError());
  ctrl_->Close();

  // Without the torrent's own folder every file is missing, and none is made.
  fs::remove_all(dir_.path() + "/dl/t");
  ASSERT_EQ(Open(Multi("t", {{{"a"}, 100}, {{"b"}, 50}})), ZVSetupResult::Ok);
  EXPECT_EQ(ctrl_->MissingFiles(), (std::vector<std::string>{"a", "b"}));
  // Not even the torrent's own folder t is made again.
  EXPECT_EQ(TreeOf(dir_.path()), (std::vector<std::string>{"dl"}));
}

// A set-up that cannot go on says where and why in one line.
TEST_F(FileCtrlTest, ASetupFailureNamesThePathAndTheReason) {
  const std::string dl = dir_.path() + "/dl";
  fs::create_directories(dl + "/t/a");             // a folder where file a belongs
  fs::create_symlink(dir_.path(), dl + "/t/sub");  // a link where folder sub belongs
  EXPECT_EQ(Open(Multi("t", {{{"a"}, 10}})), ZVSetupResult::CreateFailed);
  // The full path, a colon and the reason, so the line can be shown to a user as it is.
  EXPECT_EQ(ctrl_->SetupError(), dl + "/t/a: a folder is in the way where a file belongs");
  EXPECT_EQ(Open(Multi("t", {{{"sub", "x"}, 10}})), ZVSetupResult::CreateFailed);
  // Names the link itself and not the file x below it, because the link is what has to be moved
  // away.
  EXPECT_EQ(ctrl_->SetupError(), dl + "/t/sub: a symbolic link is in the way");
  EXPECT_EQ(Open(Multi("t", {{{"c"}, 10}}), kDefaultMaxOpenFiles, dir_.path() + "/gone"),
            ZVSetupResult::LocationUnavailable);
  EXPECT_EQ(ctrl_->SetupError(), dir_.path() + "/gone: no such folder");
  // The folder and the link from above are still in place, but this list does not use their names,
  // so they do not disturb it. A successful set-up leaves the error text empty.
  EXPECT_EQ(Open(Multi("t", {{{"c"}, 10}})), ZVSetupResult::Ok);
  EXPECT_EQ(ctrl_->SetupError(), "");
}

}  // namespace
