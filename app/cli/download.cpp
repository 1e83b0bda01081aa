#include "app/cli/download.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QCoreApplication>
#include <QTimer>

#include "app/cli/cli_util.h"
#include "app/cli/progress.h"
#include "core/engine.h"
#include "core/torrent_wiring.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "peer/torrent_peers.h"
#include "platform/socket.h"
#include "torrent/file_layout.h"
#include "torrent/metainfo.h"

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asked us to stop (0: none). The download then stops and the
// engine shuts down in order: the final save keeps the resume data.
std::atomic<int> g_signal{0};
extern "C" void OnStopSignal(int sig) { g_signal.store(sig); }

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
  std::string tracker;  // the status text, "" without a tracker
  int peers_received = 0;
  int replies = 0;             // the tracker's replies taken this run
  int peers_received_all = 0;  // the peers they gave in all
};

SSnapshot Snapshot(ZVTorrent& torrent) {
  SSnapshot s;
  s.pieces = torrent.piece_count();
  s.checked = torrent.CheckedCount();
  s.verified = torrent.VerifiedCount();
  s.total = torrent.total_size();
  s.left = torrent.LeftBytes();
  s.rate = torrent.stats().ReceivedDataRate();
  s.received = torrent.stats().ReceivedData();
  if (CRefCountPtrT<ZVTorrentPeers> peers = ZVTorrentPeers::Of(torrent)) {
    const ZVTorrentPeers::SCounts counts = peers->Counts();
    s.connected = counts.connected();
    s.known = counts.records + counts.peers;
  }
  if (CRefCountPtrT<ZVTracker> tracker = ZVEngineWiring::TrackerOf(torrent)) {
    // While an announce is out the status is the request line itself: the
    // user only needs to know that one is under way.
    s.tracker = tracker->IsBusy() ? std::string("announcing") : tracker->Status();
    s.peers_received = tracker->PeersReceived();
    s.replies = tracker->RepliesTaken();
    s.peers_received_all = tracker->PeersReceivedInAll();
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
  const double pct = s.total > 0 ? 100.0 * static_cast<double>(s.total - s.left) / static_cast<double>(s.total)
                                 : 100.0;
  const int64_t eta = s.left == 0 ? 0 : (s.rate > 0 ? s.left / s.rate : -1);
  std::snprintf(buf, sizeof buf, "%.1f%% (%u/%u pieces), down %s, peers %u/%u, ETA %s", pct, s.verified,
                s.pieces, FormatRate(s.rate).c_str(), s.connected, s.known, FormatEta(eta).c_str());
  text += buf;
  std::snprintf(buf, sizeof buf, "%d", s.peers_received);
  text += ", tracker: " + (s.tracker.empty() ? std::string("-") : PrintableName(s.tracker)) + " (" + buf +
          " peers received)";
  return text;
}

// After the last piece: the torrent's own finished state (its periodic run
// sets it once the last pieces have left the active list, a few seconds after
// their check), then one announce that tells the tracker "completed" (the
// tracker counts a download only on that event; the "stopped" at shutdown
// carries left=0 but counts nothing). The tracker chooses the event itself:
// "completed" once it has had a usable reply this session (its "started" is
// acknowledged) and the torrent finished during the session. Main thread.
class CCompletionAnnounce {
 public:
  // At most this long after the last piece; then the shutdown goes ahead.
  static constexpr int kWaitMs = 10000;

  // True when nothing is left to wait for (the completed announce has been
  // answered, or cannot be). fetched: pieces came in this run, so the
  // completion happened in this session.
  bool Poll(ZVTorrent& torrent, bool fetched) {
    if (!fetched) return true;
    if (!torrent.IsFinished()) return false;
    CRefCountPtrT<ZVTracker> tracker = ZVEngineWiring::TrackerOf(torrent);
    if (!tracker || tracker->Tiers().empty()) return true;
    // A cycle in progress (the periodic one, or ours) ends first.
    if (tracker->IsBusy()) return false;
    if (m_asked) {
      if (tracker->LastReply() == m_replyBefore) return true;  // no usable reply: give up
      // A usable reply to an announce made while finished: it carried
      // "completed" unless it was the session's first ("started").
      if (m_carriesCompleted) {
        m_sent = true;
        return true;
      }
      m_asked = false;
    }
    m_replyBefore = tracker->LastReply();
    m_carriesCompleted = m_replyBefore != 0;
    m_asked = true;
    tracker->Start();
    return false;
  }
  bool Sent() const { return m_sent; }

 private:
  bool m_asked = false;
  bool m_carriesCompleted = false;
  bool m_sent = false;
  uint32_t m_replyBefore = 0;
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
      std::fprintf(err, "zorvane-cli: the save folder %s cannot be created: %s\n",
                   ShownText(args.save_dir).c_str(), why.empty() ? "not a folder" : why.c_str());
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
  QTimer watch;
  bool closed = false;
  bool checked_all = false;
  uint32_t on_disk = 0;  // verified by the start-up check
  std::optional<Clock::time_point> complete_at;
  CCompletionAnnounce announce;
  std::string storage_error;  // the first write (or open) failure: the download cannot go on
  g_signal = 0;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (torrent->IsClosed() || g_signal.load() != 0) {
      closed = torrent->IsClosed();
      QCoreApplication::quit();
      return;
    }
    // A full disk, a quota, a read-only disk or an I/O error does not go away
    // while we wait: the torrent has stopped requesting, and the user hears
    // of it now, not from a frozen progress line.
    if (const CRefCountPtrT<ZVFileCtrl>& files = torrent->files(); files && files->HasStorageError()) {
      storage_error = files->StorageError();
      if (storage_error.empty()) storage_error = "the data could not be written";
      QCoreApplication::quit();
      return;
    }
    const SSnapshot s = Snapshot(*torrent);
    if (!checked_all && s.checked == s.pieces) {
      checked_all = true;
      on_disk = s.verified;
    }
    const bool complete = s.checked == s.pieces && s.verified == s.pieces;
    if (!complete) {
      progress.Show(ProgressText(name, s), false);
      return;
    }
    // Every piece is verified: the download is complete. The tracker hears
    // of it before the shutdown's "stopped", within a bound.
    if (!complete_at) {
      complete_at = Clock::now();
      progress.Show(ProgressText(name, s), true);
    }
    const bool waited_out =
        Clock::now() - *complete_at >= std::chrono::milliseconds(CCompletionAnnounce::kWaitMs);
    if (announce.Poll(*torrent, s.verified > on_disk) || waited_out) QCoreApplication::quit();
  });
  watch.start(200);
  QCoreApplication::exec();
  watch.stop();
  tick.stop();
  progress.End();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  const SSnapshot s = Snapshot(*torrent);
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
  if (sig != 0) {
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
  }
  if (s.verified > on_disk && !announce.Sent()) {
    CRefCountPtrT<ZVTracker> tracker = ZVEngineWiring::TrackerOf(*torrent);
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
