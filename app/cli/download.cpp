#include "app/cli/download.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/cli/cli_util.h"
#include "app/cli/progress.h"
#include "core/engine.h"
#include "core/torrent_assembly.h"
#include "core/torrent_wiring.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "peer/torrent_peers.h"
#include "platform/dispatcher.h"
#include "platform/socket.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asked us to stop (0: none). The download then stops and the
// engine shuts down in order: the final save keeps the resume data.
std::atomic<int> g_signal{0};
// The handler's wake-up of the event loop: one byte into a pipe, whose read
// end the loop watches (the only thing a handler may do besides the store).
int g_signalPipe[2] = {-1, -1};
extern "C" void OnStopSignal(int sig) {
  g_signal.store(sig);
  if (g_signalPipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
  }
}

struct SSnapshot {
  uint32_t pieces = 0;
  uint32_t checked = 0;
  uint32_t verified = 0;
  int64_t total = 0;
  int64_t left = 0;
  int64_t rate = 0;
  int64_t received = 0;
  uint32_t connected = 0;
  uint32_t known = 0;
  std::string tracker;   // the status text, "" without a tracker
  std::string answered;  // the URL that gave the last usable reply, "" none yet
  int peers_received = 0;
  int replies = 0;             // the tracker's replies taken this run
  int peers_received_all = 0;  // the peers they gave in all
};

// The announce engine of an open torrent, or null (none, or closed).
CRefCountPtrT<ZVTracker> TrackerOf(const ZVTorrent& torrent) {
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(torrent);
  return assembly ? assembly->Tracker() : CRefCountPtrT<ZVTracker>();
}

SSnapshot Snapshot(ZVTorrent& torrent) {
  SSnapshot s;
  s.pieces = torrent.piece_count();
  s.checked = torrent.CheckedCount();
  s.verified = torrent.VerifiedCount();
  s.total = torrent.total_size();
  s.left = torrent.LeftBytes();
  s.rate = torrent.stats().ReceivedDataRate();
  s.received = torrent.stats().ReceivedData();
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(torrent);
  if (!assembly) return s;
  const ZVTorrentPeers::SCounts counts = assembly->Peers()->Counts();
  s.connected = counts.connected();
  s.known = counts.records + counts.peers;
  if (CRefCountPtrT<ZVTracker> tracker = assembly->Tracker()) {
    // While an announce is out the status is the request line itself: the
    // user only needs to know that one is under way.
    s.tracker = tracker->IsBusy() ? std::string("announcing") : tracker->Status();
    s.peers_received = tracker->PeersReceived();
    s.replies = tracker->RepliesTaken();
    s.peers_received_all = tracker->PeersReceivedInAll();
    s.answered = tracker->AnsweredUrl();
  }
  return s;
}

std::string ProgressText(const std::string& name, const SSnapshot& s) {
  char buf[256];
  std::string text = name + ": ";
  if (s.checked < s.pieces) {
    std::snprintf(buf, sizeof buf, "checking %u/%u pieces, ", s.checked, s.pieces);
    text += buf;
  }
  const double pct =
      s.total > 0 ? 100.0 * static_cast<double>(s.total - s.left) / static_cast<double>(s.total) : 100.0;
  const int64_t eta = s.left == 0 ? 0 : (s.rate > 0 ? s.left / s.rate : -1);
  std::snprintf(buf, sizeof buf, "%.1f%% (%u/%u pieces), down %s, peers %u/%u, ETA %s", pct, s.verified, s.pieces,
                FormatRate(s.rate).c_str(), s.connected, s.known, FormatEta(eta).c_str());
  text += buf;
  std::snprintf(buf, sizeof buf, "%d", s.peers_received);
  // Which of the torrent's trackers answered (its scheme says how: http,
  // https or udp).
  if (!s.answered.empty()) text += ", via " + PrintableName(s.answered);
  text += ", tracker: " + (s.tracker.empty() ? std::string("-") : PrintableName(s.tracker)) + " (" + buf +
          " peers received)";
  return text;
}

// After the last piece: the torrent's own finished state (set when the last
// piece verifies, which also asks the tracker to announce), then the answer to
// the announce that tells the tracker "completed" (the tracker counts a
// download only on that event; the "stopped" at shutdown carries left=0 but
// counts nothing). The tracker chooses the event itself: "completed" once it
// has had a usable reply this session (its "started" is acknowledged) and the
// torrent finished during the session. Asked again on every event that may
// end the wait (the finish, the end of an announce cycle); main thread.
class CCompletionAnnounce {
 public:
  // At most this long after the last piece; then the shutdown goes ahead.
  static constexpr int kWaitMs = 10000;
  // Cycles started here after the finish: a tracker that never acknowledged
  // "started" needs one for it and one for "completed".
  static constexpr int kMaxAttempts = 2;

  // True when nothing is left to wait for (the completed announce has been
  // answered, or cannot be). fetched: pieces came in this run, so the
  // completion happened in this session.
  bool Poll(ZVTorrent& torrent, bool fetched) {
    if (!fetched) return true;
    if (!torrent.IsFinished()) return false;
    CRefCountPtrT<ZVTracker> tracker = TrackerOf(torrent);
    if (!tracker || tracker->Tiers().empty()) return true;
    if (tracker->CompletedAcknowledged()) {
      m_sent = true;
      // Its peers are still being handed over: the summary waits for the
      // reply's final counts (the end of the hand-over calls here again).
      return !tracker->ReplyInProgress();
    }
    // A cycle in progress (the one the finish asked for, most often) ends
    // first; its end calls here again.
    if (tracker->IsBusy()) return false;
    if (m_attempts >= kMaxAttempts) return true;  // no usable reply: give up
    ++m_attempts;
    tracker->Start();
    return false;
  }
  bool Sent() const { return m_sent; }

 private:
  int m_attempts = 0;
  bool m_sent = false;
};

}  // namespace

bool ParsePortRange(const std::string& text, int* min, int* max) {
  auto port = [](const std::string& part, int* out) {
    if (part.empty() || part.size() > 5) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    const int v = std::atoi(part.c_str());
    if (v < 1 || v > 65535) return false;
    *out = v;
    return true;
  };
  const size_t dash = text.find('-');
  int a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!port(text, &a)) return false;
    b = a;
  } else if (!port(text.substr(0, dash), &a) || !port(text.substr(dash + 1), &b) || b < a) {
    return false;
  }
  *min = a;
  *max = b;
  return true;
}

int RunDownload(const SDownloadArgs& args, FILE* out, FILE* err) {
  SMetaInfo meta;
  SMetaFailure failure;
  const std::string torrent_path = AbsolutePath(args.torrent_path);
  if (torrent_path.empty()) {
    std::fprintf(err, "zorvane-cli: cannot open %s: no such file\n", args.torrent_path.c_str());
    return kDownloadFailed;
  }
  if (!LoadMetaInfo(torrent_path, meta, &failure)) {
    std::fprintf(err, "zorvane-cli: %s\n", MetaFailureText(failure).c_str());
    return kDownloadFailed;
  }
  std::string save_dir;
  if (!args.save_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(args.save_dir, ec);
    save_dir = AbsolutePath(args.save_dir);
    if (save_dir.empty() || !IsFolder(save_dir)) {
      const std::string why = ec ? ec.message() : FolderProblem(args.save_dir);
      std::fprintf(err, "zorvane-cli: the save folder %s cannot be created: %s\n", ShownText(args.save_dir).c_str(),
                   why.empty() ? "not a folder" : why.c_str());
      return kDownloadFailed;
    }
  }
  if (!args.bind_address.empty()) {
    if (!ZVParseIPv4(args.bind_address)) {
      std::fprintf(err, "zorvane-cli: --bind needs a numeric IPv4 address, not %s\n", args.bind_address.c_str());
      return kDownloadFailed;
    }
    // Every socket made from now on binds there: the peer connections and
    // the tracker's; the listener is given it too.
    ZVSetDefaultBindAddress(args.bind_address);
  }

  // A reader that goes away (a pipe into head) must not end the download.
  std::signal(SIGPIPE, SIG_IGN);
  CStderrLog log;
  if (args.verbose) SetCurrentLogger(&log);
  struct SResetLogger {
    bool on;
    ~SResetLogger() {
      if (on) SetCurrentLogger(nullptr);
    }
  } reset_logger{args.verbose};

  SWiringOptions wiring_options;
  wiring_options.bind_address = args.bind_address;
  wiring_options.port_min = args.port_min;
  wiring_options.port_max = args.port_max;
  auto wiring = MakeRef<ZVEngineWiring>(wiring_options);
  auto engine = MakeRef<ZVEngine>();
  wiring->Install(*engine);
  SEngineOptions options;
  options.location = MakeRef<ZVHeadlessLocation>(save_dir, ZVOversizePolicy::Refuse);
  // Shutdown's waits keep the sockets turning: the trackers' "stopped", the
  // peers' closes.
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  // Shutdown waits for the live counters of pieces, chunks and sockets by
  // itself; fixed pauses around closing would only delay the exit.
  options.close_pause_ms = 0;
  if (!engine->Start(options)) {
    std::fprintf(err, "zorvane-cli: the engine could not start\n");
    return kDownloadFailed;
  }
  const SLoadResult& load = engine->LoadResult();
  ReportConfigLoad(load, err);

  auto finish = [&](int status) {
    const bool clean = engine->Shutdown();
    if (!clean && status == kDownloadComplete) {
      std::fprintf(err, "zorvane-cli: the engine did not shut down cleanly\n");
      return kDownloadFailed;
    }
    return status;
  };

  CRefCountPtrT<ZVTorrent> torrent = engine->Core().FindTorrent(meta.info_hash);
  bool resumed = static_cast<bool>(torrent);
  if (torrent && !save_dir.empty() && !SavedIn(*torrent, save_dir)) {
    torrent = ReopenElsewhere(*engine, std::move(torrent), torrent_path, save_dir, out, err);
    if (!torrent) return finish(kDownloadFailed);
    resumed = false;
  }
  if (!torrent) {
    if (save_dir.empty()) {
      std::fprintf(err, "zorvane-cli: %s is not in the configuration; give its folder with --save DIR\n",
                   args.torrent_path.c_str());
      return finish(kDownloadFailed);
    }
    torrent = engine->OpenTorrent(torrent_path);
    if (!torrent) {
      ReportSetupFailure(*engine, args.torrent_path, err);
      return finish(kDownloadFailed);
    }
  }
  const std::string name = PrintableName(torrent->name());
  if (resumed) {
    std::fprintf(out, "Resuming %s from the configuration, data in %s\n", name.c_str(),
                 PrintableName(torrent->SavePath()).c_str());
  }
  std::fprintf(out, "Downloading %s: %u pieces of %s, %s in all\n", name.c_str(), torrent->piece_count(),
               FormatSize(torrent->piece_length()).c_str(), FormatSize(torrent->total_size()).c_str());
  if (wiring->ListenPort() != 0) {
    const std::string address = wiring->ListenAddress();
    std::fprintf(out, "Listening on %s:%u\n", address.empty() ? "0.0.0.0" : address.c_str(), wiring->ListenPort());
  } else {
    std::fprintf(out, "Not listening: no port of the range could be opened; only outgoing connections\n");
  }
  std::fflush(out);

  const Clock::time_point started = Clock::now();
  CProgressLine progress(out);
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { engine->Tick(); });
  tick.start(1000);
  bool closed = false;
  bool quitting = false;
  std::optional<Clock::time_point> complete_at;
  std::string shown_tracker;
  CCompletionAnnounce announce;
  std::string storage_error;  // the first write (or open) failure: the download cannot go on
  QTimer waited_out;
  waited_out.setSingleShot(true);
  const auto quit = [&] {
    if (quitting) return;
    quitting = true;
    QCoreApplication::quit();
  };
  QObject::connect(&waited_out, &QTimer::timeout, quit);

  // Decides whether the run is over. Called on every event that can end it:
  // the torrent's finish, the end of an announce cycle, a signal, and the
  // progress timer (which only has to keep the line current).
  const auto step = [&] {
    if (quitting) return;
    if (torrent->IsClosed() || g_signal.load() != 0) {
      closed = torrent->IsClosed();
      return quit();
    }
    // A full disk, a quota, a read-only disk or an I/O error does not go away
    // while we wait: the torrent has stopped requesting, and the user hears
    // of it now, not from a frozen progress line.
    if (const CRefCountPtrT<ZVFileCtrl>& files = torrent->files(); files && files->HasStorageError()) {
      storage_error = files->StorageError();
      if (storage_error.empty()) storage_error = "the data could not be written";
      return quit();
    }
    const SSnapshot s = Snapshot(*torrent);
    const bool complete = s.checked == s.pieces && s.verified == s.pieces;
    if (!complete) {
      // A new word from the tracker gets its line at once: a download that
      // takes less than the plain stream's two seconds would otherwise never
      // show what the tracker said.
      if (s.tracker != shown_tracker) {
        shown_tracker = s.tracker;
        progress.ShowNow(ProgressText(name, s));
      } else {
        progress.Show(ProgressText(name, s), false);
      }
      return;
    }
    // Every piece is verified: the download is complete. The tracker hears
    // of it before the shutdown's "stopped", within a bound.
    if (!complete_at) {
      complete_at = Clock::now();
      progress.Show(ProgressText(name, s), true);
      waited_out.start(CCompletionAnnounce::kWaitMs);
    }
    if (announce.Poll(*torrent, torrent->FetchedPieces() > 0)) quit();
  };

  // The engine's events reach the loop as posted calls; the references they
  // hold keep nothing alive past the loop, which the flag tells them.
  auto live = std::make_shared<std::atomic<bool>>(true);
  const auto post_step = [live, &step] {
    PostToMain([live, &step] {
      if (live->load()) step();
    });
  };
  torrent->SetFinishListener(post_step);
  CRefCountPtrT<ZVTracker> tracker_events = TrackerOf(*torrent);
  if (tracker_events) tracker_events->SetCycleListener(post_step);

  g_signal = 0;
  std::optional<QSocketNotifier> signal_notifier;
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_notifier.emplace(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&*signal_notifier, &QSocketNotifier::activated, [&] {
      char drain[16];
      while (::read(g_signalPipe[0], drain, sizeof drain) > 0) {
      }
      step();
    });
  }
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, step);
  watch.start(200);
  // A torrent found complete at once (or finished before the listener was
  // set) is decided on the first turn of the loop.
  QTimer::singleShot(0, step);
  QCoreApplication::exec();
  live->store(false);
  torrent->SetFinishListener({});
  if (tracker_events) tracker_events->SetCycleListener({});
  tracker_events.reset();
  watch.stop();
  waited_out.stop();
  tick.stop();
  progress.End();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  signal_notifier.reset();
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  const SSnapshot s = Snapshot(*torrent);
  // Verified by the start-up check: peers may have delivered pieces while the
  // check was still running, and those were not on disk at the start.
  const uint32_t fetched_pieces = std::min(torrent->FetchedPieces(), s.verified);
  const uint32_t on_disk = s.verified - fetched_pieces;
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  const int sig = g_signal.load();
  if (!storage_error.empty() && sig == 0) {
    std::fprintf(err, "zorvane-cli: cannot write %s; stopped with %u of %u pieces verified\n",
                 ShownText(storage_error).c_str(), s.verified, s.pieces);
    torrent.reset();
    (void)finish(kDownloadFailed);
    // Only a saved configuration lets the next run pick up where this one
    // stopped (with --save DIR where the data has been moved to).
    if (ReportFinalSave(*engine, out, err)) {
      std::fprintf(err, "zorvane-cli: the resume data is saved; once there is room, the next run resumes\n");
    }
    std::fflush(out);
    return kDownloadFailed;
  }
  // A signal after the last piece verified stops nothing that mattered: only
  // the wait for the tracker's answer. The download is complete.
  const bool all_verified = s.pieces > 0 && s.verified == s.pieces;
  if (sig != 0 && !all_verified) {
    torrent.reset();
    const int status = finish(kDownloadInterrupted + sig);
    // 128 + the signal promises that the next run resumes: only after a save.
    if (!ReportFinalSave(*engine, out, err)) {
      std::fprintf(err, "zorvane-cli: stopped by signal %d with %u of %u pieces verified\n", sig, s.verified,
                   s.pieces);
      return kDownloadFailed;
    }
    std::fprintf(err, "zorvane-cli: stopped by signal %d with %u of %u pieces verified; the next run resumes\n",
                 sig, s.verified, s.pieces);
    return status;
  }
  if (closed) {
    std::fprintf(err, "zorvane-cli: %s was closed during the download (run with --verbose for the reason)\n",
                 name.c_str());
    torrent.reset();
    return finish(kDownloadFailed);
  }
  std::fprintf(out, "%s: %u of %u pieces verified\n", name.c_str(), s.verified, s.pieces);
  std::fprintf(out, "on disk at start: %u pieces; fetched: %u pieces, %s of piece data received\n", on_disk,
               s.verified - on_disk, FormatSize(s.received).c_str());
  std::fprintf(out, "time: %.3f s (%s)\n", secs,
               FormatRate(secs > 0 ? static_cast<int64_t>(static_cast<double>(s.received) / secs) : 0).c_str());
  // The run's totals: the last reply (often the answer to "completed") names
  // only the peers that reply gave, usually nobody new.
  if (s.tracker.empty()) {
    std::fprintf(out, "tracker: -\n");
  } else {
    std::fprintf(out, "tracker: %d replies, %d peers received in all; the last: %s\n", s.replies,
                 s.peers_received_all, PrintableName(s.tracker).c_str());
    if (!s.answered.empty()) std::fprintf(out, "tracker answered: %s\n", PrintableName(s.answered).c_str());
  }
  if (s.verified > on_disk && !announce.Sent()) {
    CRefCountPtrT<ZVTracker> tracker = TrackerOf(*torrent);
    if (tracker && !tracker->Tiers().empty()) {
      std::fprintf(err, "zorvane-cli: the tracker was not told of the completion (no answer within %d s)\n",
                   CCompletionAnnounce::kWaitMs / 1000);
    }
  }
  torrent.reset();
  const int result = finish(kDownloadComplete);
  // The data is complete whatever became of the configuration: a failed save
  // is told (with its reason) but does not fail the download.
  (void)ReportFinalSave(*engine, out, err);
  std::fflush(out);
  return result;
}
