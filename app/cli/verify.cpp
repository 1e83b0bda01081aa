#include "app/cli/verify.h"

#include "app/cli/cli_util.h"
#include "app/cli/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/engine.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "platform/executor.h"
#include "platform/tick.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ctrl-C or a TERM: the verification stops and the engine shuts down in
// order, so the configuration keeps what was verified so far.
std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

const char* StateText(uint32_t state) {
  if (state == ZVTorrentState::kFinished) return "finished";
  if ((state & 0xFF & ZVTorrentState::kClosed) != 0) return "closed";
  if ((state & ZVTorrentState::kParked) != 0) return "parked";
  return "running";
}

// The progress of one verification, printed while it runs.
class CProgress {
 public:
  CProgress(FILE* out, std::string name, Clock::time_point start)
      : line_(out), name_(std::move(name)), start_(start) {}

  void Update(uint32_t checked, uint32_t pieces, int64_t bytes_checked) {
    const double pct = pieces ? 100.0 * checked / pieces : 100.0;
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    const int64_t rate = secs > 0.05 ? static_cast<int64_t>(static_cast<double>(bytes_checked) / secs) : 0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%u/%u pieces (%.1f%%)", checked, pieces, pct);
    std::string text = "Verifying " + name_ + ": " + buf;
    // The rate only where the line is redrawn: plain lines stay comparable.
    if (line_.IsTerminal() && rate > 0) text += ", " + FormatRate(rate);
    line_.Show(text, checked == pieces);
  }

  void End() { line_.End(); }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  CProgressLine line_;
  const std::string name_;
  const Clock::time_point start_;
};

}  // namespace

std::string MissingRanges(const CBitField& have) {
  std::string out;
  const uint32_t n = have.Bits();
  for (uint32_t i = 0; i < n;) {
    if (have.Test(i)) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j + 1 < n && !have.Test(j + 1)) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(i);
    if (j > i) out += "-" + std::to_string(j);
    i = j + 1;
  }
  return out;
}

int RunVerify(const SVerifyArgs& args, FILE* out, FILE* err) {
  // The metainfo first: its failure is the most useful one-line reason.
  const std::string torrent_path = AbsolutePath(args.torrent_path);
  if (torrent_path.empty()) {
    std::fprintf(err, "zorvane-cli: cannot open %s: no such file\n", args.torrent_path.c_str());
    return kVerifyFailed;
  }
  SMetaInfo meta;
  bool have_meta = false;
  auto load_meta = [&] {
    SMetaFailure failure;
    if (!LoadMetaInfo(torrent_path, meta, &failure)) {
      std::fprintf(err, "zorvane-cli: %s\n", MetaFailureText(failure).c_str());
      return false;
    }
    have_meta = true;
    return true;
  };
  // Without a save folder the torrent can only be resumed: its info hash is
  // needed before the engine starts. With one, a fresh configuration leaves the
  // engine's opening as the only read of the metainfo (a torrent of thousands
  // of files takes milliseconds to parse).
  if (args.save_dir.empty() && !load_meta()) return kVerifyFailed;
  std::string save_dir;
  if (!args.save_dir.empty()) {
    const std::string problem = FolderProblem(args.save_dir);
    save_dir = AbsolutePath(args.save_dir);
    if (!problem.empty() || save_dir.empty()) {
      std::fprintf(err, "zorvane-cli: the save folder %s cannot be used: %s\n", ShownText(args.save_dir).c_str(),
                   problem.empty() ? "no such folder" : problem.c_str());
      return kVerifyFailed;
    }
  }

  // Verification starts as the torrent opens (or re-opens with the configuration).
  const Clock::time_point started = Clock::now();
  CStderrLog log;
  if (args.verbose) SetCurrentLogger(&log);

  auto engine = MakeRef<ZVEngine>();
  SEngineOptions options;
  // Verifying only looks: files on disk that are longer than the torrent says
  // are never cut, and nothing missing is created (it is reported).
  options.location = MakeRef<ZVHeadlessLocation>(save_dir, ZVOversizePolicy::Refuse, true);
  // No listeners or peers to wind down, and shutdown waits for the torrents'
  // jobs and pieces itself: CloseAll need not pause.
  options.close_pause_ms = 0;
  if (!engine->Start(options)) {
    std::fprintf(err, "zorvane-cli: the engine could not start\n");
    if (args.verbose) SetCurrentLogger(nullptr);
    return kVerifyFailed;
  }
  const SLoadResult& load = engine->LoadResult();
  ReportConfigLoad(load, err);

  auto finish = [&](int status) {
    const bool clean = engine->Shutdown();
    if (args.verbose) SetCurrentLogger(nullptr);
    if (!clean && status == kVerifyComplete) {
      std::fprintf(err, "zorvane-cli: the engine did not shut down cleanly\n");
      return kVerifyFailed;
    }
    return status;
  };

  auto report_open_failure = [&] {
    ReportSetupFailure(*engine, args.torrent_path, err);
    return finish(kVerifyFailed);
  };
  CRefCountPtrT<ZVTorrent> torrent;
  if (!have_meta && engine->Core().TorrentCount() == 0) {
    torrent = engine->OpenTorrent(torrent_path);
    // A set-up failure is final; a metainfo failure is reported by the parse below.
    if (!torrent && engine->LastSetupResult() != ZVSetupResult::Ok) return report_open_failure();
  }
  bool resumed = false;
  if (!torrent) {
    if (!have_meta && !load_meta()) return finish(kVerifyFailed);
    torrent = engine->Core().FindTorrent(meta.info_hash);
    resumed = static_cast<bool>(torrent);
    // Asked to look at the data in save_dir: that is what is verified, not the
    // folder the configuration held.
    if (torrent && !save_dir.empty() && !SavedIn(*torrent, save_dir)) {
      torrent = ReopenElsewhere(*engine, std::move(torrent), torrent_path, save_dir, out, err);
      if (!torrent) return finish(kVerifyFailed);
      resumed = false;
    }
  }
  if (!torrent) {
    if (save_dir.empty()) {
      std::fprintf(err, "zorvane-cli: %s is not in the configuration; give its folder with --save DIR\n",
                   args.torrent_path.c_str());
      return finish(kVerifyFailed);
    }
    torrent = engine->OpenTorrent(torrent_path);
    if (!torrent) return report_open_failure();
  }
  const std::string name = PrintableName(torrent->name());
  if (resumed) {
    std::fprintf(out, "Resuming %s from the configuration, data in %s\n", name.c_str(),
                 PrintableName(torrent->SavePath()).c_str());
  }
  std::fprintf(out, "Verifying %s: %u pieces of %s, %u hash threads\n", name.c_str(), torrent->piece_count(),
               FormatSize(torrent->piece_length()).c_str(), HashExecutor().MaxThreads());

  // The event loop runs posted engine work (saves) and the engine tick; a
  // short timer watches the verification.
  CProgress progress(out, name, started);
  const uint32_t pieces = torrent->piece_count();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { engine->Tick(); });
  tick.start(1000);
  QTimer watch;
  bool closed = false;
  g_interrupted = false;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  int finish_tries = 0;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (torrent->IsClosed() || g_interrupted.load()) {
      closed = torrent->IsClosed();
      QCoreApplication::quit();
      return;
    }
    const uint32_t checked = torrent->CheckedCount();
    progress.Update(checked, pieces, static_cast<int64_t>(checked) * torrent->piece_length());
    if (checked < pieces) return;
    // Every piece has been checked once: the data on disk is known. A complete
    // torrent becomes finished here rather than at its next periodic run (a
    // busy torrent lock only postpones that to the next look).
    if (torrent->VerifiedCount() == pieces && !torrent->IsFinished() && ++finish_tries < 250) {
      (void)torrent->CheckFinished(ZVGetTick());
      if (!torrent->IsFinished()) return;
    }
    QCoreApplication::quit();
  });
  watch.start(5);
  QCoreApplication::exec();
  watch.stop();
  tick.stop();
  progress.End();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (g_interrupted.load()) {
    const uint32_t checked = torrent->CheckedCount();
    torrent.reset();
    const int status = finish(kVerifyFailed);
    const bool saved = ReportFinalSave(*engine, out, err);
    std::fprintf(err, "zorvane-cli: interrupted after %u of %u pieces%s\n", checked, pieces,
                 saved ? "; the torrent stays in the configuration" : "");
    return status;
  }

  if (closed) {
    std::fprintf(err, "zorvane-cli: %s was closed during verification\n", name.c_str());
    return finish(kVerifyFailed);
  }
  const double secs = progress.Seconds();
  const uint32_t verified = torrent->VerifiedCount();
  const uint32_t state = torrent->state();
  const std::string missing = MissingRanges(torrent->verified_bits());
  const int64_t total = torrent->total_size();
  std::fprintf(out, "%s: %u of %u pieces verified\n", name.c_str(), verified, pieces);
  std::fprintf(out, "missing: %s\n", missing.empty() ? "none" : missing.c_str());
  // The files not on disk at all (verifying creates none of them).
  if (torrent->files()) {
    const std::vector<std::string>& absent = torrent->files()->MissingFiles();
    std::string names;
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < absent.size() && i < kShown; ++i) {
      if (!names.empty()) names += ", ";
      names += PrintableName(absent[i]);
    }
    if (absent.size() > kShown) names += FormatLogMessagef(" and %zu more", absent.size() - kShown);
    std::fprintf(out, "missing files: %s\n", absent.empty() ? "none" : names.c_str());
  }
  std::fprintf(out, "state: 0x%02X (%s)\n", state, StateText(state));
  std::fprintf(out, "checked %s in %.3f s (%s)\n", FormatSize(total).c_str(), secs,
               FormatRate(secs > 0 ? static_cast<int64_t>(static_cast<double>(total) / secs) : 0).c_str());
  const int status = verified == pieces ? kVerifyComplete : kVerifyMissing;
  torrent.reset();
  const int result = finish(status);
  // Remembering the torrent is part of the job: a save that failed fails the
  // run (an unusable configuration was reported at the start and stays out).
  const bool saved = ReportFinalSave(*engine, out, err);
  std::fflush(out);
  if (!saved && engine->FinalSave() == ZVSaveStatus::Failed) return kVerifyFailed;
  return result;
}
