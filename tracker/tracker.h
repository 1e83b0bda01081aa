#pragma once
// ZVTracker: a torrent's HTTP tracker client. It holds the torrent's tracker
// URLs in tiers, decides when the torrent announces itself, sends the
// announce request, decodes the reply and hands the reply's peers to the
// torrent.
//
// Threads:
// - CheckAnnounce() runs on the torrent's periodic run (a pool thread); when
//   an announce is due it posts Start() to the main thread with a reference.
// - Start() and everything socket-related run on the main thread, where the
//   socket's notifications arrive.
// - A usable reply's peer list is walked on a short-lived thread of its own,
//   which owns the reply document and holds references on the tracker and
//   the torrent while it runs.
// - Stop() may be called from any thread; the rest of it runs on the main
//   thread.
// - The tracker owns a socket, so it is always destroyed on the main thread,
//   wherever its last reference goes (CRefCountMainT).
//
// Schedule: the first announce of a torrent waits until more than half of its
// pieces have been hash-checked; later ones wait for the announce period,
// which follows the tracker's "interval" (at least its "min interval", at
// most an hour). A cycle in which no URL gave a usable reply is retried soon:
// 15 s after it began, then twice as long after each further failed cycle, up
// to the regular period; beyond that each failed cycle lengthens the period
// by a quarter (at most an hour). A tracker that resets one connection must
// not leave a torrent without peers for the whole period. Every kind of
// failure of one URL moves on to the next URL of the cycle; each attempt has a
// connect and an overall deadline, so no tracker can hold the announce up for
// good. HTTP redirects are followed, at most five per attempt, to URLs of the
// attempt's own scheme: http to http, https to https (never down to http).
//
// https:// URLs are http spoken inside TLS: the certificate must chain to the
// system's trust store and name the tracker's host; when it does not, the
// attempt fails ("certificate not trusted: ...") and the next URL is tried.
// Nothing is ever sent to such a URL without TLS.
//
// udp:// URLs speak the datagram protocol: a connect exchange buys a
// connection id (used for a minute, then bought anew), then the announce
// carries the same event, key, numwant and port as over HTTP. An unanswered
// request is sent again after 15 s, then 30 s, 60 s and so on, but never past
// the attempt's overall deadline, so a dead UDP tracker gives way to the next
// URL as an HTTP one does. Transaction ids come from the secure random source
// and a reply counts only when it comes from the address asked, is long
// enough and carries our transaction id and the action asked for.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "platform/socket.h"
#include "tracker/request.h"
#include "tracker/tiers.h"
#include "tracker/tracker_host.h"
#include "tracker/url.h"

class CBEncode;
class CTlsClient;
class CUdpTrackerLink;
class QTimer;
struct SPeerListResult;
struct SUdpReply;

class ZVTracker : public CRefCountMainT<CRefCountT<>>, public CAsyncSocket {
 public:
  static constexpr uint32_t kInitialPeriodMs = 600000;
  static constexpr uint32_t kMaxPeriodMs = 3600000;
  // A failed cycle that included a failed connection first drops the period
  // to this, then lengthens it by a quarter.
  static constexpr uint32_t kFailedConnectCapMs = 2700000;
  static constexpr uint32_t kConnectTimeoutMs = 20000;
  static constexpr uint32_t kTotalTimeoutMs = 60000;
  static constexpr uint32_t kStoppedTimeoutMs = 5000;
  // The delay after the first failed cycle; it doubles with each further one.
  static constexpr uint32_t kFirstRetryMs = 15000;
  static constexpr int kMaxRedirects = 5;
  // A UDP request unanswered this long is sent again; the wait doubles each time.
  static constexpr uint32_t kUdpFirstRetransmitMs = 15000;

  // Builds the tiers from the torrent's metainfo root.
  ZVTracker(CRefCountPtrT<ITrackerHost> host, const CBEncode* metainfo_root);
  // With tiers given directly (tests, and a torrent that already has them).
  ZVTracker(CRefCountPtrT<ITrackerHost> host, STrackerTiers tiers);
  ~ZVTracker() override;

  // The torrent's periodic run: posts an announce when one is due. Returns
  // whether it posted. Any thread.
  bool CheckAnnounce();

  // Main thread: begins an announce cycle at the first URL of the first tier.
  void Start();

  // The torrent is closing (any thread): no more announces; if a tracker
  // answered this session it is told "stopped" (best effort, a few seconds at
  // most), then the reference on the torrent is dropped. Idempotent.
  void Stop();

  // The last thing that happened, for the user interface. Any thread.
  std::string Status() const;
  bool IsBusy() const { return m_busy.load(); }
  // The last announce's reply has been taken (its peer list handed on);
  // cleared when the next announce is posted. Any thread.
  bool ReplyProcessed() const { return m_replyProcessed.load(); }
  uint32_t AnnouncePeriod() const { return m_period.load(); }
  // How long after the last announce the next one is due: the retry delay
  // after failed cycles, the announce period otherwise.
  uint32_t NextAnnounceDelay() const;
  // A usable reply acknowledged "completed" this session.
  bool CompletedAcknowledged() const { return m_completedAcked.load(); }
  // A usable reply's peer list is still being handed to the torrent (its
  // status text and PeersReceived are not final yet).
  bool ReplyInProgress() const { return m_jobRunning.load(); }
  uint32_t Interval() const { return m_interval.load(); }
  uint32_t MinInterval() const { return m_minInterval.load(); }
  uint32_t LastAnnounce() const { return m_lastAnnounce.load(); }
  uint32_t LastReply() const { return m_lastReply.load(); }
  // Peers the torrent took (new or updated) from the last reply.
  int PeersReceived() const { return m_peersReceived.load(); }
  // Over the tracker's life: the replies whose peer lists were taken, and the
  // peers (new or updated) they gave in all. A summary of a run reads these:
  // the last reply alone often gives nobody new (every peer is known by then).
  int RepliesTaken() const { return m_repliesTaken.load(); }
  int PeersReceivedInAll() const { return m_peersReceivedInAll.load(); }
  // The URL being (or last) contacted, in its display form.
  std::string DisplayUrl() const;
  // The URL that gave the last usable reply, in its display form; "" while
  // none has answered. Any thread.
  std::string AnsweredUrl() const;
  const STrackerTiers& Tiers() const { return m_tiers; }        // main thread
  const std::string& TrackerId() const { return m_trackerId; }  // main thread

  // ---- Seams for tests ----------------------------------------------------
  // Per-attempt deadlines (connect, overall) and the deadline of "stopped".
  void SetTimeouts(uint32_t connect_ms, uint32_t total_ms, uint32_t stopped_ms);
  // How a reply's peer-list job is run: by default on a counted engine thread
  // (EngineThreads()). Returns whether the job was taken; a runner that
  // refuses must destroy the job without running it.
  using SJobRunner = std::function<bool(std::function<void()> job)>;
  void SetPeerListRunner(SJobRunner runner);
  void SetAnnouncePeriod(uint32_t ms) { m_period.store(ms); }
  // The first retransmission wait of a UDP request (it doubles after each).
  void SetUdpRetransmit(uint32_t first_ms) { m_udpRetransmitMs = first_ms; }
  // UDP requests sent in all (first sends and retransmissions). Main thread.
  int UdpRequestsSent() const { return m_udpSent; }

  // Main thread: called whenever an announce cycle (or the "stopped" at
  // close) has ended, whatever its outcome (after a usable reply: once its
  // peers have been handed over), so that a front end waiting for the
  // tracker need not poll. Runs on the main thread; may call Start().
  void SetCycleListener(std::function<void()> listener);

  // Main thread: decodes one raw reply (status line to last byte) and acts on
  // it, as when a tracker closes the connection after sending it.
  void ProcessResponse(std::span<const uint8_t> raw);

 protected:
  void OnConnect(int err) override;
  void OnReceive(int err) override;
  void OnClose(int err) override;
  void OnAccept(int err) override;

 private:
  enum class EPhase { Idle, Announcing, Stopping };

  CRefCountPtrT<ITrackerHost> Host() const;
  void SetStatus(std::string status);
  void Try();
  // Connects to m_target for the current attempt; false when it could not
  // start (the attempt has then been moved on).
  bool ConnectTarget();
  void FollowRedirect(const std::string& location);
  void NotifyCycleEnd();
  void TryNext();
  void EndCycle();
  void UpdateTracker();
  void FinishReply();
  void FailAttempt(int err, const char* where);
  void SendStopped();
  void FinishStopping();
  ETrackerEvent ChooseEvent(ITrackerHost& host) const;
  bool CompletionDue(const ITrackerHost& host) const;
  SAnnounceParams Params(ITrackerHost& host, ETrackerEvent event) const;
  std::string CurrentUrl() const;
  // The usable-reply tail both transports share: the URL leads its tier, the
  // period counts from now, and extract's peers go to the torrent on the
  // peer-list thread.
  void TakeUsableReply(const CRefCountPtrT<ITrackerHost>& host, std::function<SPeerListResult()> extract);
  void CloseTransports();
  // Sends request bytes on the attempt's connection (inside TLS for https).
  int SendOnConnection(std::string_view bytes);
  // Sends the TLS session's waiting output; 0 or an error number.
  int FlushTls();
  std::unique_ptr<CTlsClient> m_tls;  // the https attempt's session
  // ---- UDP ----
  void StartUdp(uint32_t total_ms);
  void UdpResolved(std::optional<uint32_t> address);
  void UdpSendConnect();
  void UdpSendAnnounce();
  void UdpTransmit();
  void UdpTimer();
  void UdpReadable();
  void UdpReply(const SUdpReply& reply);
  void UdpFail(const std::string& status, bool connect_failed);

  // Guarded by m_lock: the host and the status (the peer-list thread and the
  // user interface read them).
  mutable std::mutex m_lock;
  CRefCountPtrT<ITrackerHost> m_host;
  std::string m_status;
  std::string m_displayUrl;
  std::string m_answeredUrl;

  // Main thread only.
  STrackerTiers m_tiers;
  size_t m_tier = 0;
  size_t m_index = 0;
  STrackerUrl m_target;
  // Redirects followed in the current attempt; with verbatim set, the
  // redirect's own path and query are requested as they stand (they already
  // carry the announce's parameters).
  int m_redirects = 0;
  bool m_verbatim = false;
  std::function<void()> m_cycleListener;
  std::vector<uint8_t> m_received;
  std::string m_trackerId;
  EPhase m_phase = EPhase::Idle;
  bool m_cycleUsable = false;
  bool m_cycleConnectFailed = false;
  ETrackerEvent m_sentEvent = ETrackerEvent::None;
  // Written on the main thread, also read by the periodic run's CheckAnnounce.
  std::atomic<bool> m_startedAcked{false};
  std::atomic<bool> m_completedAcked{false};
  // The one announce that tells a fresh completion before the period is up.
  std::atomic<bool> m_completionRushed{false};
  CRefCountPtrT<ZVTracker> m_selfWhileStopping;
  SJobRunner m_runner;
  uint32_t m_connectTimeoutMs = kConnectTimeoutMs;
  uint32_t m_totalTimeoutMs = kTotalTimeoutMs;
  uint32_t m_stoppedTimeoutMs = kStoppedTimeoutMs;

  // The UDP attempt (main thread).
  enum class EUdpStage { Idle, Resolving, Connecting, Announcing };
  std::unique_ptr<CUdpTrackerLink> m_udp;
  std::unique_ptr<QTimer> m_udpTimer;
  EUdpStage m_udpStage = EUdpStage::Idle;
  uint64_t m_udpGeneration = 0;  // a lookup answered for an older attempt is ignored
  uint32_t m_udpAddress = 0;
  uint32_t m_udpDeadline = 0;  // tick at which the attempt has failed
  uint32_t m_udpTransactionId = 0;
  std::vector<uint8_t> m_udpRequest;
  int m_udpRetransmits = 0;
  bool m_udpWaitIsDeadline = false;  // the running timer ends the attempt
  uint32_t m_udpRetransmitMs = kUdpFirstRetransmitMs;
  int m_udpSent = 0;
  // The connection ids trackers gave, by "host:port", with the tick they came at.
  struct SUdpConnection {
    uint64_t id = 0;
    uint32_t since = 0;
  };
  std::map<std::string, SUdpConnection> m_udpConnections;

  // Shared between the periodic run, the main thread and the reply thread.
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_replyProcessed{false};
  std::atomic<bool> m_jobRunning{false};
  std::atomic<bool> m_seenUnfinished{false};
  std::atomic<uint32_t> m_minInterval{120};
  std::atomic<uint32_t> m_interval{300};
  std::atomic<uint32_t> m_period{kInitialPeriodMs};
  std::atomic<uint32_t> m_retry{0};  // 0: the last cycle was usable
  std::atomic<uint32_t> m_lastAnnounce{0};
  std::atomic<uint32_t> m_lastReply{0};
  std::atomic<int> m_peersReceived{0};
  std::atomic<int> m_repliesTaken{0};
  std::atomic<int> m_peersReceivedInAll{0};
};
