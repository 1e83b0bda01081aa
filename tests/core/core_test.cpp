// The core's torrent set and listeners, CloseAll, the engine tick, and the
// engine's start and shutdown order with a real configuration folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/core.h"
#include "core/engine.h"
#include "platform/dispatcher.h"
#include "platform/executor.h"
#include "platform/thread.h"
#include "support/process.h"
#include "torrent/chunk.h"
#include "torrent/piece.h"
#include "torrent/piece_hash.h"

namespace {

std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

constexpr uint32_t kPiece = 16384;

std::string Data(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::string MetaInfo(const std::string& data, const std::string& name) {
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    const size_t len = std::min<size_t>(kPiece, data.size() - at);
    const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(data.data()) + at, len});
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return "d" + S("announce") + S("http://127.0.0.1:1/a") + S("info") + "d" + S("length") +
         I(static_cast<int64_t>(data.size())) + S("name") + S(name) + S("piece length") + I(kPiece) + S("pieces") +
         S(pieces) + "ee";
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- The torrent set --------------------------------------------------------------

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = MakeRef<ZVCore>();
    queue_ = MakeRef<CTimedCBQueue>(CTimedCBQueue::Mode::Manual);
    env_.registry = core_.get();
    env_.queue = queue_;
    env_.limit_parent = core_.get();
    SListenHooks hooks;
    hooks.start = [this] {
      ++starts_;
      listening_ = listen_ok_;
      return listen_ok_;
    };
    hooks.port = [this] { return listening_ ? uint16_t{12100} : uint16_t{0}; };
    hooks.stop = [this] { ++stops_; };
    core_->SetListenHooks(hooks);
  }
  void TearDown() override {
    core_->CloseAll();
    queue_->Stop();
  }
  CRefCountPtrT<ZVTorrent> Open(const std::string& name, uint32_t seed = 1) {
    return OpenTorrentBytes(Bytes(MetaInfo(Data(3 * kPiece, seed), name)), name + ".torrent", nullptr, env_);
  }

  CRefCountPtrT<ZVCore> core_;
  CRefCountPtrT<CTimedCBQueue> queue_;
  STorrentEnv env_;
  int starts_ = 0, stops_ = 0;
  bool listen_ok_ = true;
  bool listening_ = false;
};

TEST_F(CoreTest, AddFindAndRefuseDuplicates) {
  auto a = Open("a", 1);
  ASSERT_TRUE(a);
  auto b = Open("b", 2);
  ASSERT_TRUE(b);
  EXPECT_EQ(core_->TorrentCount(), 2u);
  EXPECT_EQ(core_->FindTorrent(a->info_hash()), a);
  EXPECT_EQ(core_->FindTorrent(b->info_hash()), b);
  SInfoHash other{};
  EXPECT_FALSE(core_->FindTorrent(other));

  // The same info hash again: refused whether opened through the core or added directly.
  EXPECT_FALSE(Open("a", 1));
  STorrentEnv loose;
  auto twin = OpenTorrentBytes(Bytes(MetaInfo(Data(3 * kPiece, 1), "a")), "twin.torrent", nullptr, loose);
  ASSERT_TRUE(twin);
  EXPECT_FALSE(core_->AddTorrent(twin));
  EXPECT_FALSE(core_->AddTorrent(a)) << "the same object twice";
  twin->Close();
  EXPECT_FALSE(core_->AddTorrent(twin)) << "a closed torrent";
  EXPECT_EQ(core_->TorrentCount(), 2u);

  // A torrent's own Close takes it out of the set.
  a->Close();
  EXPECT_FALSE(core_->FindTorrent(a->info_hash()));
  EXPECT_EQ(core_->TorrentCount(), 1u);
}

TEST_F(CoreTest, TheFirstTorrentStartsListeningAndNoMoreListenersFollow) {
  EXPECT_EQ(starts_, 0);
  auto a = Open("a", 1);
  EXPECT_EQ(starts_, 1);
  auto b = Open("b", 2);
  auto c = Open("c", 3);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(core_->GetListenPort(), 12100);
  EXPECT_EQ(starts_, 1);
}

TEST_F(CoreTest, AFailedListenerIsTriedAgainByGetListenPort) {
  listen_ok_ = false;
  auto a = Open("a", 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(core_->GetListenPort(), 0);
  EXPECT_EQ(starts_, 2);
  listen_ok_ = true;
  EXPECT_EQ(core_->GetListenPort(), 12100);
  EXPECT_EQ(starts_, 3);
}

TEST_F(CoreTest, CloseAllClosesEveryTorrentOnceAndRefusesWhatComesAfter) {
  auto a = Open("a", 1), b = Open("b", 2), c = Open("c", 3);
  ASSERT_TRUE(a && b && c);
  core_->CloseAll();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(core_->TorrentCount(), 0u);
  for (auto* t : {&a, &b, &c}) EXPECT_TRUE((*t)->IsClosed());

  // Idempotent, and nothing gets in afterwards: no torrent, no listener.
  core_->CloseAll();
  EXPECT_EQ(stops_, 1);
  auto late = Open("d", 4);
  EXPECT_FALSE(late);
  EXPECT_EQ(core_->TorrentCount(), 0u);
  EXPECT_FALSE(core_->StartListening());
  const int starts = starts_;
  EXPECT_EQ(core_->GetListenPort(), 12100);  // the hook's answer; no new listener was started
  EXPECT_EQ(starts_, starts);
}

TEST_F(CoreTest, TheEngineTickSweepsThenSamplesAndNeverNests) {
  int sweeps = 0;
  core_->SetSocketSweep([&] {
    ++sweeps;
    core_->EngineTick();  // a nested loop firing the timer again: skipped
  });
  core_->EngineTick();
  core_->EngineTick();
  EXPECT_EQ(sweeps, 2);
  EXPECT_EQ(core_->TickCount(), 2u);
  EXPECT_EQ(core_->Stats().SampleNumber(), 2u);
}

// ---- The engine ---------------------------------------------------------------------

class EngineTest : public ::testing::Test {
 protected:
  std::string WriteTorrent(const std::string& name, size_t pieces, uint32_t seed) {
    const std::string data = Data(pieces * kPiece, seed);
    EXPECT_TRUE(zvtest::WriteFile(data_ / name, data));
    const std::string path = torrents_ / (name + ".torrent");
    EXPECT_TRUE(zvtest::WriteFile(path, MetaInfo(data, name)));
    return path;
  }
  // save_folder: where the location sends new torrents (the data folder by default).
  CRefCountPtrT<ZVEngine> Start(const std::string& save_folder = {}) {
    auto engine = MakeRef<ZVEngine>();
    SEngineOptions options;
    options.config_folder = config_ / "ZorvaneTorrent";
    options.location = MakeRef<ZVHeadlessLocation>(save_folder.empty() ? data_.path() : save_folder);
    EXPECT_TRUE(engine->Start(options));
    return engine;
  }
  std::string Config() { return zvtest::ReadFile(config_ / "ZorvaneTorrent/ZorvaneTorrent.cfg"); }

  zvtest::TempDir config_, data_, torrents_;
};

TEST_F(EngineTest, ThreeOpenTorrentsAreInTheConfigurationAfterShutdownAndReopenResumed) {
  std::vector<std::string> paths = {WriteTorrent("one", 4, 1), WriteTorrent("two", 4, 2),
                                    WriteTorrent("three", 4, 3)};
  // "three" has only its first half on disk and no peer to fetch the rest
  // from, so it cannot finish: reopened, it can only be resumed or, were its
  // resume data lost, start as new.
  std::filesystem::resize_file(data_ / "three", 2 * kPiece);
  std::string stored_save;
  {
    auto engine = Start();
    for (const auto& p : paths) ASSERT_TRUE(engine->OpenTorrent(p)) << p;
    EXPECT_EQ(engine->Core().TorrentCount(), 3u);
    for (const auto& t : engine->Core().Torrents())
      if (t->name() == "three") stored_save = t->SavePath();
    EXPECT_TRUE(engine->Shutdown());
  }
  ASSERT_FALSE(stored_save.empty());
  const std::string cfg = Config();
  for (const auto& p : paths) EXPECT_NE(cfg.find(p), std::string::npos) << p << " not remembered";

  // The second run's location points elsewhere: a torrent set up from scratch
  // would land there instead of in the folder its resume data names.
  zvtest::TempDir elsewhere;
  auto engine = Start(elsewhere.path());
  EXPECT_EQ(engine->LoadResult().storedTorrents, 3u);
  ASSERT_EQ(engine->Core().TorrentCount(), 3u);
  int unfinished = 0;
  for (const auto& t : engine->Core().Torrents()) {
    EXPECT_FALSE(t->IsClosed());
    if (t->name() == "three") {
      ++unfinished;
      EXPECT_EQ(t->state(), ZVTorrentState::kRunningResumed) << t->state();
      EXPECT_EQ(t->SavePath(), stored_save);
    } else {
      // Complete on disk: resumed, or already finished verifying it.
      EXPECT_TRUE(t->state() == ZVTorrentState::kRunningResumed || t->state() == ZVTorrentState::kFinished)
          << t->name() << " " << t->state();
    }
  }
  EXPECT_EQ(unfinished, 1);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(engine->Shutdown());
}

TEST_F(EngineTest, ShutdownClosesAndDrainsEverythingInOrder) {
  const std::string path = WriteTorrent("big", 400, 5);
  auto engine = Start();
  auto torrent = engine->OpenTorrent(path);
  ASSERT_TRUE(torrent);
  const CRefCountPtrT<CTimedCBQueue> queue = engine->Queue();
  EXPECT_EQ(ZVCore::Current().get(), &engine->Core());
  EXPECT_EQ(CurrentPrefs().get(), &engine->Prefs());

  // Straight away, with the verification thread and hash jobs still busy.
  EXPECT_TRUE(engine->Shutdown());
  EXPECT_TRUE(torrent->IsClosed());
  EXPECT_EQ(ZVTorrent::HashJobCount(), 0);
  EXPECT_EQ(EngineThreads().Count(), 0);
  EXPECT_EQ(HashExecutor().Pending(), 0u);
  EXPECT_EQ(WorkExecutor().Pending(), 0u);
  EXPECT_FALSE(queue->IsRunning());
  EXPECT_FALSE(ZVCore::Current());
  EXPECT_FALSE(CurrentPrefs());
  EXPECT_FALSE(engine->IsRunning());
  EXPECT_FALSE(engine->OpenTorrent(path)) << "an engine that shut down opened a torrent";
  torrent.reset();
  EXPECT_EQ(ZVPiece::LiveCount(), 0);
  EXPECT_EQ(ZVChunk::LiveCount(), 0);
  EXPECT_TRUE(engine->Shutdown()) << "a second shutdown";

  // The torrent is still remembered: the last save came before the close.
  EXPECT_NE(Config().find(path), std::string::npos);
}

TEST_F(EngineTest, AFinalSaveWrittenInTheBackgroundIsWaitedForWithTheLoopTurning) {
  const std::string path = WriteTorrent("slow", 4, 7);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  int pumps_while_held = 0;
  auto engine = MakeRef<ZVEngine>();
  SEngineOptions options;
  options.config_folder = config_ / "ZorvaneTorrent";
  options.location = MakeRef<ZVHeadlessLocation>(data_.path());
  // The front end's loop: it goes on turning while the disk holds the write,
  // and lets the disk go after a few turns.
  options.pump = [&] {
    std::lock_guard<std::mutex> lock(m);
    if (held && ++pumps_while_held >= 3) {
      release = true;
      cv.notify_all();
    }
  };
  ASSERT_TRUE(engine->Start(options));
  engine->Prefs().SetBackgroundWrites(true);
  ASSERT_TRUE(engine->OpenTorrent(path));
  SetConfigWriteHook([&](const std::string&) {
    std::unique_lock<std::mutex> lock(m);
    held = true;
    (void)cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    held = false;
  });
  EXPECT_TRUE(engine->Shutdown());
  SetConfigWriteHook({});
  EXPECT_GE(pumps_while_held, 3);
  EXPECT_EQ(engine->FinalSave(), ZVSaveStatus::Written);
  EXPECT_NE(Config().find(path), std::string::npos) << "the final save is on disk";
}

TEST_F(EngineTest, ANewTorrentWithoutASaveLocationFailsSetUp) {
  const std::string path = WriteTorrent("lost", 2, 6);
  auto engine = MakeRef<ZVEngine>();
  SEngineOptions options;
  options.config_folder = config_ / "ZorvaneTorrent";
  ASSERT_TRUE(engine->Start(options));
  EXPECT_FALSE(engine->OpenTorrent(path));
  EXPECT_EQ(engine->LastSetupResult(), ZVSetupResult::Cancelled);
  EXPECT_EQ(engine->Core().TorrentCount(), 0u);
  EXPECT_TRUE(engine->Shutdown());
}

}  // namespace
