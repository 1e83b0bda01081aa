/*
 * Runs the announce cycle of one torrent over its tiers of tracker URLs, by HTTP, HTTPS or UDP.
 * CheckAnnounce decides whether an announce is due and posts Start to the main thread; Try then
 * takes the URL at m_tier and m_index. A TCP attempt goes through OnConnect, UpdateTracker,
 * OnReceive or OnClose and FinishReply, a UDP one through UdpResolved, UdpTransmit and
 * UdpReadable, and both meet in TakeUsableReply. A failed attempt reaches TryNext, which moves on
 * or ends the cycle. Peers are handed over in a separate job, so status, URLs and host sit behind
 * m_lock, while phase and transports belong to the main thread.
 */
#include "tracker/tracker.h"

#include <QTimer>
#include <algorithm>
#include <array>

#include "bencode/bencode.h"
#include "bencode/stream.h"
#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "platform/dispatcher.h"
#include "platform/errors.h"
#include "platform/random.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "platform/tls_client.h"
#include "platform/udp_socket.h"
#include "tracker/peer_list.h"
#include "tracker/reply_decode.h"
#include "tracker/text.h"
#include "tracker/udp_protocol.h"

// The datagram socket of a UDP attempt; its readiness goes to the tracker.
class CUdpTrackerLink : public CUdpSocket {
 public:
  explicit CUdpTrackerLink(std::function<void()> readable) : m_readable(std::move(readable)) {}

 protected:
  void OnReadable() override { m_readable(); }

 private:
  // Called without a test for emptiness, so it must hold a target: calling an empty std::function
  // throws.
  std::function<void()> m_readable;
};

namespace {

// Size of the stack buffer for one OnReceive call; a longer reply builds up in m_received over
// several calls.
constexpr size_t kReceiveChunk = 65536;

// A tick value for "last announce"; 0 means never, so a real 0 becomes 1.
uint32_t NonZeroTick(uint32_t t) { return t == 0 ? 1 : t; }

// The texts of every value of a member, joined ("failure reason").
std::string JoinedTexts(const CBEncode* doc, std::string_view name) {
  CBEncode::ConstNodeList values;
  CBEncode::LookupAll(doc, name, values, true);
  std::string out;
  for (const CBEncode* v : values) {
    // Failed nodes are skipped and the rest are joined with no separator; with no match the result
    // is an empty string.
    if (!v->IsFailure()) out += v->text();
  }
  return out;
}

}  // namespace

ZVTracker::ZVTracker(CRefCountPtrT<ITrackerHost> host, const CBEncode* metainfo_root)
    : ZVTracker(std::move(host), BuildTrackerTiers(metainfo_root)) {}

ZVTracker::ZVTracker(CRefCountPtrT<ITrackerHost> host, STrackerTiers tiers)
    : m_host(std::move(host)), m_tiers(std::move(tiers)) {
  // Once empty tiers are gone, a tier index below m_tiers.size() has a first URL, which the
  // display URL below relies on.
  m_tiers.erase(std::remove_if(m_tiers.begin(), m_tiers.end(), [](const auto& t) { return t.empty(); }),
                m_tiers.end());
  // A torrent already finished at this point leaves the flag unset, and CompletionDue then holds
  // back "completed" until CheckAnnounce has seen it unfinished.
  if (m_host && !m_host->IsFinished()) m_seenUnfinished.store(true);
  if (!m_tiers.empty()) m_displayUrl = MaskUrlForDisplay(m_tiers[0][0]);
}

ZVTracker::~ZVTracker() {
  // The timer and the UDP link hold callbacks with a plain pointer to this tracker, so they go
  // first, while the other members still exist.
  m_tls.reset();
  m_udpTimer.reset();
  m_udp.reset();
  CAsyncSocket::Close();
}

void ZVTracker::CloseTransports() {
  CAsyncSocket::Close();
  m_tls.reset();
  // A name lookup still under way carries the old generation, so its answer is dropped when it
  // arrives. The Idle stage does the same for a late timer or readable event.
  ++m_udpGeneration;
  m_udpStage = EUdpStage::Idle;
  // The link is closed but kept: this can run inside its own OnReadable callback, by way of
  // UdpReadable and UdpReply, where destroying it would pull the object from under the running
  // call.
  if (m_udp) m_udp->Close();
  if (m_udpTimer) m_udpTimer->stop();
}

CRefCountPtrT<ITrackerHost> ZVTracker::Host() const {
  // The caller gets its own counted reference, so the torrent stays alive even if FinishStopping
  // empties m_host a moment later. After that the result is null, which callers must test.
  std::lock_guard<std::mutex> guard(m_lock);
  return m_host;
}

void ZVTracker::SetStatus(std::string status) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_status = std::move(status);
}

std::string ZVTracker::Status() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_status;
}

std::string ZVTracker::DisplayUrl() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_displayUrl;
}

std::string ZVTracker::AnsweredUrl() const {
  // Empty until TakeUsableReply has accepted a first reply; failed attempts do not change it.
  std::lock_guard<std::mutex> guard(m_lock);
  return m_answeredUrl;
}

std::string ZVTracker::CurrentUrl() const {
  // Both indexes are checked, so a position past the end gives an empty string instead of a read
  // outside the lists.
  if (m_tier >= m_tiers.size() || m_index >= m_tiers[m_tier].size()) return {};
  return m_tiers[m_tier][m_index];
}

void ZVTracker::SetTimeouts(uint32_t connect_ms, uint32_t total_ms, uint32_t stopped_ms) {
  // Read when a connection is set up, so a change affects the next connection and not the one in
  // progress. UDP has no separate connect limit: m_totalTimeoutMs covers lookup, connect and
  // announce together.
  m_connectTimeoutMs = connect_ms;
  m_totalTimeoutMs = total_ms;
  m_stoppedTimeoutMs = stopped_ms;
}

// Replaces EngineThreads() for the peer-list job. It must return false if the job will not run,
// because TakeUsableReply then ends the cycle itself.
void ZVTracker::SetPeerListRunner(SJobRunner runner) { m_runner = std::move(runner); }

void ZVTracker::SetCycleListener(std::function<void()> listener) { m_cycleListener = std::move(listener); }

uint32_t ZVTracker::NextAnnounceDelay() const {
  // In milliseconds. A failed cycle leaves a nonzero retry, which takes precedence over the
  // period; a usable reply sets it back to 0.
  const uint32_t retry = m_retry.load();
  return retry != 0 ? retry : m_period.load();
}

void ZVTracker::NotifyCycleEnd() {
  // Posted, not called: the listener may start the next cycle, which must not
  // begin inside the reply handling of this one; and the peer-list thread
  // calls here too, while the listener belongs to the main thread.
  CRefCountPtrT<ZVTracker> self(this);
  PostToMain([self] {
    // The listener is read when the posted call runs, so one set or replaced in the meantime is
    // the one that hears of it.
    if (self->m_cycleListener) self->m_cycleListener();
  });
}

bool ZVTracker::CheckAnnounce() {
  if (m_stopRequested.load() || m_busy.load()) return false;
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return false;
  // Remembers that the torrent was once incomplete, which CompletionDue needs later to tell a
  // fresh completion from a torrent that was whole from the start.
  if (!host->IsFinished()) m_seenUnfinished.store(true);
  // Tick ages are unsigned differences, so they survive the counter wrapping: a last announce at
  // 4294967290 and a now of 10 give an age of 16.
  const uint32_t now = ZVGetTick();
  uint32_t last = m_lastAnnounce.load();
  if (last == 0) {
    // The first announce waits until more than half of the pieces are checked: with 101 pieces, 50
    // is not enough and 51 is. A torrent with no pieces yet fails the test too, as 0 <= 0.
    if (host->CheckedPieces() <= host->PieceCount() / 2) return false;
  } else if (now - last <= NextAnnounceDelay()) {
    // A completion in this session is told at once (once), not at the next
    // regular announce, which may be an hour away.
    if (!CompletionDue(*host) || m_completionRushed.exchange(true)) return false;
  }
  // One caller wins the decision when several runs pass the gate at once.
  if (!m_lastAnnounce.compare_exchange_strong(last, NonZeroTick(now))) return false;
  // The exchange above has already stamped the time, so a cycle that fails is measured from this
  // decision. A usable reply stamps it again in TakeUsableReply.
  m_replyProcessed.store(false);
  CRefCountPtrT<ZVTracker> self(this);
  PostToMain([self] { self->Start(); });
  // True means that Start has been posted, not that a request went out.
  return true;
}

void ZVTracker::Start() {
  ZV_ASSERT_MAIN_THREAD();
  // Checked again here because Stop or another cycle may have come in between the posting and this
  // call.
  if (m_stopRequested.load() || m_phase != EPhase::Idle) return;
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return;
  if (m_tiers.empty()) {
    SetStatus("No tracker URL");
    return;
  }
  ZVLog(kLogTracker, "ZVTracker::Start - Updating %s", host->TrackerName().c_str());
  m_phase = EPhase::Announcing;
  // Both flags gather results over all URLs of the cycle and are read by EndCycle, so they are
  // reset here and not in Try.
  m_cycleUsable = false;
  m_cycleConnectFailed = false;
  m_tier = 0;
  m_index = 0;
  Try();
}

void ZVTracker::Try() {
  const std::string url = CurrentUrl();
  CRefCountPtrT<ITrackerHost> host = Host();
  // The masked form is stored before parsing, so that a URL that turns out unusable is still the
  // one shown with the error.
  std::string display = MaskUrlForDisplay(url);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_displayUrl = display;
  }
  const EUrlError parse = ParseTrackerUrl(url, m_target);
  if (parse != EUrlError::None || !host) {
    const std::string status = TrackerFormat("Unusable tracker URL (%s)", UrlErrorText(parse));
    SetStatus(status);
    ZVLog(kLogTrackerUrl, "ZVTracker::Try - Failed parsing %s. Address=%s, Port=%i, Path=%s, %s", display.c_str(),
          m_target.host.c_str(), static_cast<int>(m_target.port),
          MaskUrlForDisplay("http://h" + m_target.path).substr(8).c_str(), status.c_str());
    // TryNext calls Try again, so a run of unusable URLs nests these calls. It ends because the
    // position only moves forward within a cycle.
    return TryNext();
  }

  // The redirect count and the verbatim mode belong to one URL of the list and must not carry over
  // to the next.
  m_redirects = 0;
  m_verbatim = false;
  if (m_target.scheme == ETrackerScheme::Udp) {
    const std::string status = TrackerFormat("Contacting %s", display.c_str());
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::Try - %s for %s", status.c_str(), host->TrackerName().c_str());
    return StartUdp(m_totalTimeoutMs);
  }
  // On false, TryNext has already run and may have started another URL or ended the cycle, so
  // writing the status or display URL here would overwrite newer values.
  if (!ConnectTarget()) return;

  // The request goes to the parsed path; only the text shown says where the
  // announce is conventionally found.
  if (url.find("announce") == std::string::npos) {
    if (display.empty() || display.back() != '/') display.push_back('/');
    display += "announce";
    ZVLog(kLogTracker, "Note: appended /announce");
    std::lock_guard<std::mutex> guard(m_lock);
    m_displayUrl = display;
  }
  const std::string status = TrackerFormat("Contacting %s", display.c_str());
  SetStatus(status);
  ZVLog(kLogTracker, "ZVTracker::Try - %s for %s", status.c_str(), host->TrackerName().c_str());
}

bool ZVTracker::ConnectTarget() {
  // A redirect comes here with the old connection, TLS session and bytes still in place; left
  // over, they would mix with the new reply.
  CAsyncSocket::Close();
  m_tls.reset();
  m_received.clear();
  const int err = Connect(m_target.host, m_target.port);
  // ZV_EWOULDBLOCK means that the connection is under way; OnConnect later reports how it ended.
  if (err != ZV_EWOULDBLOCK) {
    const std::string status = FormatSystemError(static_cast<unsigned>(err));
    SetStatus(status);
    ZVLog(kLogTrackerHost, "ZVTracker::Try - Unable to get tracker %s, %s", m_target.host.c_str(), status.c_str());
    m_cycleConnectFailed = true;
    TryNext();
    return false;
  }
  SetDeadlines(m_connectTimeoutMs, m_totalTimeoutMs);
  // Keeps CheckAnnounce from starting another announce while the attempt runs.
  m_busy.store(true);
  return true;
}

void ZVTracker::FollowRedirect(const std::string& location) {
  // A redirect keeps the attempt's scheme; a path-only Location stays on this
  // host.
  STrackerUrl next;
  const std::string absolute = !location.empty() && location[0] == '/'
                                   ? std::string(TrackerSchemeName(m_target.scheme)) + "://" + m_target.host + ":" +
                                         std::to_string(m_target.port) + location
                                   : location;
  const EUrlError parse = ParseTrackerUrl(absolute, next);
  // The Location comes from the network, so it is sanitized as well as masked before it reaches
  // the log or the status.
  const std::string shown = MaskUrlForDisplay(SanitizeTrackerText(absolute));
  // The first reason that applies wins. The counter is raised before the comparison, so exactly
  // kMaxRedirects redirects are followed per URL and the next one is refused.
  const char* refused = nullptr;
  if (location.empty()) {
    refused = "no Location given";
  } else if (++m_redirects > kMaxRedirects) {
    refused = "too many redirects";
  } else if (parse != EUrlError::None) {
    refused = UrlErrorText(parse);
  } else if (next.scheme != m_target.scheme) {
    refused = UrlErrorText(EUrlError::UnsupportedScheme);
  }
  if (refused) {
    const std::string status = TrackerFormat("Redirect not followed (%s)", refused);
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::OnClose - %s, redirect to %s not followed: %s", DisplayUrl().c_str(),
          shown.c_str(), refused);
    return TryNext();
  }
  ZVLog(kLogTracker, "ZVTracker::OnClose - %s redirects to %s", DisplayUrl().c_str(), shown.c_str());
  // The target changes only after every check has passed. m_tier and m_index stay put, so a usable
  // reply after a redirect credits the listed URL and not the address it led to.
  m_target = std::move(next);
  // A Location that already carries the announce (the usual form: the whole
  // request moved elsewhere) is asked for as it stands; one without it gets
  // the parameters appended like any announce URL.
  m_verbatim = m_target.path.find("info_hash=") != std::string::npos;
  // Set before connecting, because ConnectTarget can fail at once and then writes a status of its
  // own.
  SetStatus(TrackerFormat("Contacting %s", shown.c_str()));
  (void)ConnectTarget();
}

void ZVTracker::TryNext() {
  // Closing comes first, as the next attempt uses the same socket, timer and buffer.
  CloseTransports();
  m_busy.store(false);
  m_received.clear();
  if (m_phase != EPhase::Announcing) return;
  // Goes through a tier before moving to the next: tiers {A, B} and {C} are tried as A, B, C, and
  // then the cycle ends.
  if (m_tier < m_tiers.size() && m_index + 1 < m_tiers[m_tier].size()) {
    ++m_index;
  } else if (m_tier + 1 < m_tiers.size()) {
    ++m_tier;
    m_index = 0;
  } else {
    return EndCycle();
  }
  Try();
}

void ZVTracker::EndCycle() {
  m_phase = EPhase::Idle;
  m_busy.store(false);
  if (m_cycleUsable) {
    // The listener hears of it when the reply's peers have been handed over.
    m_retry.store(0);
    return;
  }
  // The call is only queued, so the listener runs after the retry delay below has been stored and
  // sees the new value.
  NotifyCycleEnd();
  uint32_t period = m_period.load();
  uint32_t retry = m_retry.load();
  // The delay doubles with each failed cycle until it reaches the period: 300000 ms under a period
  // of 1000000 becomes 600000, then 1000000 and not 1200000.
  if (retry < period) {
    retry = retry == 0 ? std::min(kFirstRetryMs, period) : std::min(retry * 2, period);
  } else {
    // Retried at the regular period already: the period itself backs off.
    if (m_cycleConnectFailed) period = std::min(period, kFailedConnectCapMs);
    // The period grows by a quarter, so 400000 ms becomes 500000 unless a limit cuts it. The cap
    // for failed connections is applied before the quarter is added, so the result can end above
    // that cap.
    period = std::min(period + period / 4, kMaxPeriodMs);
    m_period.store(period);
    retry = period;
  }
  m_retry.store(retry);
  ZVLog(kLogTracker, "ZVTracker::TryNext - No tracker answered, next announce in %u s",
        static_cast<unsigned>(retry / 1000));
}

void ZVTracker::FailAttempt(int err, const char* where) {
  const std::string status = FormatSystemError(static_cast<unsigned>(err));
  SetStatus(status);
  ZVLog(kLogTracker, "ZVTracker::%s - %s, %s", where, DisplayUrl().c_str(), status.c_str());
  // A failed "stopped" announce is not repeated at another URL; the shutdown just completes.
  if (m_phase == EPhase::Stopping) return FinishStopping();
  TryNext();
}

void ZVTracker::OnConnect(int err) {
  ZV_ASSERT_MAIN_THREAD();
  if (err != 0) {
    m_cycleConnectFailed = true;
    return FailAttempt(err, "OnConnect");
  }
  m_received.clear();
  if (m_target.scheme == ETrackerScheme::Https) {
    // Each HTTPS connection gets a new session. The request is handed to it in UpdateTracker
    // without waiting for the handshake; what the session can send only later goes out from
    // OnReceive.
    m_tls = std::make_unique<CTlsClient>();
    std::string error;
    if (!m_tls->Begin(m_target.host, error)) {
      SetStatus(error);
      ZVLog(kLogTracker, "ZVTracker::OnConnect - %s, %s", DisplayUrl().c_str(), error.c_str());
      if (m_phase == EPhase::Stopping) return FinishStopping();
      return TryNext();
    }
    if (const int err = FlushTls(); err != 0) return FailAttempt(err, "OnConnect");
  }
  UpdateTracker();
}

int ZVTracker::FlushTls() {
  // Returns 0 when there is no session or nothing to send, so callers can treat any other value as
  // a socket error.
  const std::vector<uint8_t> out = m_tls ? m_tls->Outgoing() : std::vector<uint8_t>{};
  return out.empty() ? 0 : Send(out);
}

int ZVTracker::SendOnConnection(std::string_view bytes) {
  if (m_target.scheme != ETrackerScheme::Https) return Send(bytes);
  // An HTTPS target without a session gives an error here, so the request is not sent in plain
  // text.
  if (!m_tls) return ZV_ENOTCONN;
  m_tls->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return FlushTls();
}

bool ZVTracker::CompletionDue(const ITrackerHost& host) const {
  // Each condition guards the event: "started" must be acknowledged first, "completed" not yet,
  // and the torrent must have gone from unfinished to finished in this session.
  return m_startedAcked.load() && !m_completedAcked.load() && m_seenUnfinished.load() && host.IsFinished() &&
         host.CompletedThisSession();
}

ETrackerEvent ZVTracker::ChooseEvent(ITrackerHost& host) const {
  // Stopping outranks the rest. A torrent that finishes before "started" is acknowledged sends
  // "started" first and "completed" with a later announce.
  if (m_phase == EPhase::Stopping) return ETrackerEvent::Stopped;
  // Every session begins with "started" until a tracker has acknowledged it;
  // "completed" only for a completion seen in this session.
  if (!m_startedAcked) return ETrackerEvent::Started;
  if (CompletionDue(host)) return ETrackerEvent::Completed;
  return ETrackerEvent::None;
}

SAnnounceParams ZVTracker::Params(ITrackerHost& host, ETrackerEvent event) const {
  SAnnounceParams p;
  p.info_hash = host.InfoHash();
  p.peer_id = host.PeerId();
  p.key = host.TrackerKey();
  p.port = host.ListenPort();
  p.uploaded = host.Uploaded();
  p.downloaded = host.Downloaded();
  p.left = host.Left();
  p.event = event;
  // The last id a reply supplied, kept across cycles and URLs; it is not tied to the tracker that
  // gave it.
  p.tracker_id = m_trackerId;
  return p;
}

void ZVTracker::UpdateTracker() {
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return TryNext();
  // Remembered because TakeUsableReply marks an event as delivered by what was sent, not by the
  // torrent's state when the reply arrives.
  m_sentEvent = ChooseEvent(*host);
  SAnnounceRequest request = BuildAnnounceRequest(m_target, Params(*host, m_sentEvent));
  if (m_verbatim) request = BuildVerbatimRequest(m_target);
  SetStatus(request.display_line);
  ZVLog(kLogTracker, "ZVTracker::UpdateTracker - Torrent : %s, Tracker %s.", host->TrackerName().c_str(),
        DisplayUrl().c_str());
  const int err = SendOnConnection(request.wire);
  if (err != 0) {
    ZVLog(kLogTracker, "ZVTracker::UpdateTracker - LastError=%i : %s", err,
          FormatSystemError(static_cast<unsigned>(err)).c_str());
    return FailAttempt(err, "UpdateTracker");
  }
  // The log gets the display form of the request line; the raw line is cut off the wire text by
  // its length, and the headers follow.
  const std::string shown = request.display_line + request.wire.substr(request.request_line.size());
  ZVLog(kLogTracker, "ZVTracker::UpdateTracker - Sent request : %s", shown.c_str());
}

void ZVTracker::OnReceive(int err) {
  ZV_ASSERT_MAIN_THREAD();
  if (err != 0) return FailAttempt(err, "OnReceive");
  std::array<uint8_t, kReceiveChunk> buf;
  const long n = Receive(buf);
  if (n <= 0) return;  // nothing yet, or the close notification follows
  if (m_tls) {
    std::string error;
    // m_received is passed for the output, so the size and completeness checks below see decrypted
    // bytes for HTTPS as they see plain ones for HTTP.
    const bool ok = m_tls->Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), m_received, error);
    // Whatever the session has to say goes out, an alert on failure included.
    const int sent = FlushTls();
    if (!ok) {
      SetStatus(error);
      ZVLog(kLogTracker, "ZVTracker::OnReceive - %s, %s", DisplayUrl().c_str(), error.c_str());
      CAsyncSocket::Close();
      m_tls.reset();
      if (m_phase == EPhase::Stopping) return FinishStopping();
      return TryNext();
    }
    if (sent != 0) return FailAttempt(sent, "OnReceive");
  } else {
    m_received.insert(m_received.end(), buf.begin(), buf.begin() + n);
  }
  // Checked after each read, so a plain reply can pass the limit by at most one chunk before it is
  // given up.
  if (m_received.size() > kMaxTrackerReplyBytes) {
    const std::string status = TrackerFormat("Received oversized reply (more than %u bytes)",
                                             static_cast<unsigned>(kMaxTrackerReplyBytes));
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::OnReceive - %s, %s", DisplayUrl().c_str(), status.c_str());
    if (m_phase == EPhase::Stopping) return FinishStopping();
    return TryNext();
  }
  ZVLog(kLogTracker, "ZVTracker::OnReceive - %s, %i new bytes, %i bytes total.", DisplayUrl().c_str(),
        static_cast<int>(n), static_cast<int>(m_received.size()));
  // A tracker that keeps the connection open after a whole reply (despite
  // "Connection: close") is not waited for.
  if (ReplyLooksComplete(m_received)) {
    // Closed before the reply is handled, because FinishReply may open the next connection on this
    // same socket.
    CAsyncSocket::Close();
    FinishReply();
  }
}

void ZVTracker::OnClose(int err) {
  ZV_ASSERT_MAIN_THREAD();
  CAsyncSocket::Close();
  // A close without an error is a normal end of a reply, so whatever has arrived is handled as
  // complete, even if it is nothing.
  if (err != 0) return FailAttempt(err, "OnClose");
  FinishReply();
}

void ZVTracker::OnAccept(int err) {
  ZVLog(kLogAnomaly, "ZVTracker::OnAccept - %s (this is not supposed to happen though), %s", DisplayUrl().c_str(),
        FormatSystemError(static_cast<unsigned>(err)).c_str());
}

void ZVTracker::FinishReply() {
  m_busy.store(false);
  // Taken out of the member because a redirect or a move to the next URL clears m_received while
  // these bytes are still being read.
  std::vector<uint8_t> raw = std::move(m_received);
  // A moved-from vector has no guaranteed content; clearing makes it empty for certain.
  m_received.clear();
  if (m_phase == EPhase::Stopping) return FinishStopping();  // the reply to "stopped" is not read
  if (m_phase != EPhase::Announcing) return;
  if (raw.empty()) {
    const std::string status = "Received erroneous reply (0 bytes)";
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::OnClose - %s, %s", DisplayUrl().c_str(), status.c_str());
    return TryNext();
  }
  if (const SRedirect redirect = ReadRedirect(raw); redirect.redirect) return FollowRedirect(redirect.location);
  ProcessResponse(raw);
}

void ZVTracker::ProcessResponse(std::span<const uint8_t> raw) {
  ZV_ASSERT_MAIN_THREAD();
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return;
  const std::string url = DisplayUrl();
  const std::string name = host->TrackerName();
  const int received = static_cast<int>(raw.size());
  const auto finish = [&](const std::string& status, bool next) {
    // The order matters: TryNext may start the next URL at once, and its status must replace this
    // one, not the other way round.
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::ProcessResponse for %s, torrent %s - %s", url.c_str(), name.c_str(),
          status.c_str());
    if (next) TryNext();
  };

  std::vector<uint8_t> body;
  // Passed by reference to StripExpand; of its results, only the zlib error case reports the text
  // left in it.
  std::string status = Status();
  switch (StripExpand(raw, body, status)) {
    case EStripResult::ZlibError: return finish(status, true);
    case EStripResult::BadChunking:
      return finish(TrackerFormat("Received erroneous reply (%i bytes)", received), true);
    case EStripResult::Ok: break;
  }

  // A reply is one dictionary from its first byte: it is parsed at offset 0
  // only, never searched for behind leading junk (that search re-parses the
  // body up to 512 times).
  CByteViewStream stream(body);
  auto doc = std::make_unique<CBEncode>(stream, EBKind::String, 1, SBEncodeLimits::Network());

  // A warning does not reject the reply: it is shown, and the peers are still used.
  if (const CBEncode* warning = CBEncode::Lookup(doc.get(), "warning message", true);
      warning && !warning->IsFailure()) {
    status = "Warning: " + SanitizeTrackerText(warning->text());
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::ProcessResponse - %s from %s", status.c_str(), url.c_str());
  }
  // Both spellings are accepted, and the second wins if both are present. An oversized id is
  // ignored and the earlier one stays.
  for (const char* key : {"trackerid", "tracker id"}) {
    const CBEncode* id = CBEncode::Lookup(doc.get(), key, true);
    if (id && id->kind() == EBKind::String && id->text().size() <= kMaxTrackerIdBytes) m_trackerId = id->text();
  }

  int64_t interval = 0;
  int64_t min_interval = 0;
  const bool has_interval = CBEncode::GetInt("interval", doc.get(), interval, 60, 3600, m_interval.load());
  CBEncode::GetInt("min interval", doc.get(), min_interval, 60, 3600, m_minInterval.load());
  // The interval and the minimum are kept in seconds, the period in milliseconds.
  m_interval.store(static_cast<uint32_t>(interval));
  m_minInterval.store(static_cast<uint32_t>(min_interval));
  const uint32_t floor_ms = static_cast<uint32_t>(min_interval) * 1000;
  if (has_interval) {
    // An interval of 1800 s with a minimum of 2700 s gives a period of 2700000 ms, if kMaxPeriodMs
    // allows it. std::clamp needs its lower bound to be no greater than the upper, so keep
    // floor_ms within kMaxPeriodMs when changing either.
    m_period.store(std::clamp(static_cast<uint32_t>(interval) * 1000, floor_ms, kMaxPeriodMs));
  } else if (m_period.load() < floor_ms) {
    m_period.store(floor_ms);
  }

  // Tested after the intervals are stored, so a tracker that refuses the announce can still set
  // the pace of later ones.
  if (CBEncode::Lookup(doc.get(), "failure reason", false)) {
    return finish("Error: " + SanitizeTrackerText(JoinedTexts(doc.get(), "failure reason")), true);
  }
  if (doc->kind() == EBKind::Error || doc->kind() != EBKind::Dictionary ||
      !CBEncode::Lookup(doc.get(), "peers", false)) {
    return finish(TrackerFormat("Received erroneous reply (%i bytes)", received), true);
  }

  // The document moves into the job: from here on only the peer-list thread
  // touches it.
  std::shared_ptr<CBEncode> document(std::move(doc));
  const SPeerId own = host->PeerId();
  // std::function needs a callable that can be copied, which is why the document is held by
  // shared_ptr and not by unique_ptr.
  TakeUsableReply(host, [document, own] { return ExtractPeers(document.get(), own); });
}

void ZVTracker::TakeUsableReply(const CRefCountPtrT<ITrackerHost>& host, std::function<SPeerListResult()> extract) {
  const std::string url = DisplayUrl();
  const std::string name = host->TrackerName();
  {
    // Recorded before EndCycle, and from a copy of the display URL, so it names the tracker that
    // answered.
    std::lock_guard<std::mutex> guard(m_lock);
    m_answeredUrl = url;
  }
  // A usable reply: this URL goes to the front of its tier, the period counts
  // from now, the event it carried has been delivered.
  if (m_tier < m_tiers.size() && m_index < m_tiers[m_tier].size()) {
    auto& tier = m_tiers[m_tier];
    // Only the answering URL moves and the others keep their order: {A, B, C} with index 2 becomes
    // {C, A, B}. The index then follows it to 0.
    std::rotate(tier.begin(), tier.begin() + static_cast<std::ptrdiff_t>(m_index),
                tier.begin() + static_cast<std::ptrdiff_t>(m_index) + 1);
    m_index = 0;
  }
  const uint32_t now = NonZeroTick(ZVGetTick());
  m_lastReply.store(now);
  m_lastAnnounce.store(now);
  // Must be set before EndCycle, which otherwise treats the cycle as failed and lengthens the
  // delay.
  m_cycleUsable = true;
  if (m_sentEvent == ETrackerEvent::Started) m_startedAcked = true;
  if (m_sentEvent == ETrackerEvent::Completed) m_completedAcked = true;
  EndCycle();

  CRefCountPtrT<ZVTracker> self(this);
  // The job holds references to tracker and torrent, so both outlive it even if FinishStopping
  // drops m_host meanwhile.
  std::function<void()> job = [self, host, extract = std::move(extract)] {
    const SPeerListResult list = extract();
    int created = 0, updated = 0, dropped = list.dropped;
    // A torrent closed by now is not asked at all; one that closes during
    // the hand-over refuses the rest itself, where an address enters.
    const bool closed = host->IsClosed();
    // For a closed torrent the whole list counts as dropped: 50 peers plus 3 already dropped in
    // extraction make 53.
    if (closed) dropped += static_cast<int>(list.peers.size());
    for (const STrackerPeer& peer : list.peers) {
      if (closed) break;
      switch (host->AddPeer(peer)) {
        case EAddPeerResult::Created: ++created; break;
        case EAddPeerResult::Updated: ++updated; break;
        case EAddPeerResult::Unchanged: ++dropped; break;
      }
    }
    // Called once for the whole list and not per peer. IsClosed is asked again because the torrent
    // may have closed during the loop.
    if (created + updated > 0 && !host->IsClosed()) host->PeersArrived();
    if (list.bogus) ZVLog(kLogTracker, "ZVTracker::ProcessResponse - Got a bogus compact response.");
    const std::string text = TrackerFormat("%i new, %i updated, %i dropped.", created, updated, dropped);
    // Holds the count of this reply alone, while the next line adds it to the running total.
    self->m_peersReceived.store(created + updated);
    self->m_peersReceivedInAll.fetch_add(created + updated);
    self->m_repliesTaken.fetch_add(1);
    self->SetStatus(text);
    ZVLog(kLogTracker, "ZVTracker::ProcessResponse - %s", text.c_str());
    // Cleared after the counters and the status are written, so whoever sees the job as ended also
    // finds its results.
    self->m_jobRunning.store(false);
    self->NotifyCycleEnd();
  };
  const auto finish = [&](const std::string& status) {
    SetStatus(status);
    ZVLog(kLogTracker, "ZVTracker::ProcessResponse for %s, torrent %s - %s", url.c_str(), name.c_str(),
          status.c_str());
  };
  // The status is set before the job starts, so that the job's own result,
  // written when it ends, is never overwritten by this one.
  finish("Started request processing thread");
  // Set before the start, because the job may finish, and clear the flag, before the runner
  // returns.
  m_jobRunning.store(true);
  const bool started = m_runner ? m_runner(std::move(job)) : EngineThreads().Start(std::move(job));
  if (started) {
    m_replyProcessed.store(true);
  } else {
    m_jobRunning.store(false);
    finish("Failed to start response processing thread.");
    // The job would have reported the end of the cycle; as it does not run, that is done here.
    NotifyCycleEnd();
  }
}

void ZVTracker::Stop() {
  // Later calls have no effect. The flag blocks CheckAnnounce and Start at once, from whichever
  // thread, while the rest waits for the main thread.
  if (m_stopRequested.exchange(true)) return;
  CRefCountPtrT<ZVTracker> self(this);
  PostToMain([self] {
    // A cycle in progress ends first; "stopped" then goes to the tracker that
    // last answered.
    if (self->m_phase == EPhase::Announcing) {
      // The cycle is cut off without EndCycle, so it sets no retry delay and does not count as a
      // failure.
      self->CloseTransports();
      self->m_busy.store(false);
      self->m_phase = EPhase::Idle;
    }
    self->SendStopped();
  });
}

void ZVTracker::SendStopped() {
  if (m_phase != EPhase::Idle) return;
  CRefCountPtrT<ITrackerHost> host = Host();
  // "stopped" is sent only if a tracker acknowledged "started"; otherwise there is nothing to take
  // back and the shutdown completes at once.
  if (!host || !m_startedAcked || m_tiers.empty()) return FinishStopping();
  m_phase = EPhase::Stopping;
  // Keeps the tracker alive until the answer or the timeout, even if its owner lets go.
  // FinishStopping releases it, so each way out of this phase must end there.
  m_selfWhileStopping = this;
  // m_tier still points at the tier last used, and TakeUsableReply has put an answering URL at its
  // front.
  m_index = 0;
  const std::string url = CurrentUrl();
  if (ParseTrackerUrl(url, m_target) != EUrlError::None) return FinishStopping();
  if (m_target.scheme == ETrackerScheme::Udp) {
    StartUdp(m_stoppedTimeoutMs);
  } else {
    if (Connect(m_target.host, m_target.port) != ZV_EWOULDBLOCK) return FinishStopping();
    // One limit serves for both connecting and the whole exchange, so an unreachable tracker
    // cannot delay the shutdown beyond it.
    SetDeadlines(m_stoppedTimeoutMs, m_stoppedTimeoutMs);
    m_busy.store(true);
  }
  ZVLog(kLogTracker, "ZVTracker::Stop - Telling %s that %s stopped", MaskUrlForDisplay(url).c_str(),
        host->TrackerName().c_str());
}

void ZVTracker::FinishStopping() {
  CloseTransports();
  m_busy.store(false);
  m_phase = EPhase::Idle;
  // Breaks the torrent <-> tracker reference loop.
  CRefCountPtrT<ITrackerHost> host;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Moved out under the lock but released after it: dropping the last reference can run the
    // torrent's destructor, and a call from there back into Host or Status would lock m_lock a
    // second time.
    host = std::move(m_host);
  }
  host.reset();
  NotifyCycleEnd();
  CRefCountPtrT<ZVTracker> self = std::move(m_selfWhileStopping);
  // self (possibly the last reference) goes here; the delete is posted.
}

// ---- UDP ------------------------------------------------------------------

void ZVTracker::StartUdp(uint32_t total_ms) {
  ZV_ASSERT_MAIN_THREAD();
  // Must come before the generation is read below, since it raises the number; the other way
  // round, the lookup's answer would be taken for an old one.
  CloseTransports();
  m_busy.store(true);
  m_udpStage = EUdpStage::Resolving;
  // One deadline covers lookup, connect and announce with all their repeats; later steps do not
  // extend it.
  m_udpDeadline = ZVGetTick() + total_ms;
  if (!m_udpTimer) {
    m_udpTimer = std::make_unique<QTimer>();
    m_udpTimer->setSingleShot(true);
    // Connected once, when the timer is created. Later attempts reuse the timer, and a second
    // connection would fire UdpTimer twice.
    QObject::connect(m_udpTimer.get(), &QTimer::timeout, [this] { UdpTimer(); });
  }
  // The first wait spans the whole attempt and so guards the lookup; UdpTransmit restarts the
  // timer with shorter waits.
  m_udpWaitIsDeadline = true;
  m_udpTimer->start(static_cast<int>(total_ms));
  // The lookup is not cancelled when an attempt ends, so its answer is matched against this number
  // and the stage before it is used.
  const uint64_t generation = m_udpGeneration;
  CRefCountPtrT<ZVTracker> self(this);
  ZVResolveIPv4Async(m_target.host, [self, generation](std::optional<uint32_t> address) {
    if (self->m_udpGeneration == generation && self->m_udpStage == EUdpStage::Resolving) self->UdpResolved(address);
  });
}

void ZVTracker::UdpResolved(std::optional<uint32_t> address) {
  ZV_ASSERT_MAIN_THREAD();
  if (!address) {
    ZVLog(kLogTrackerHost, "ZVTracker::Try - Unable to get tracker %s", m_target.host.c_str());
    return UdpFail(FormatSystemError(static_cast<unsigned>(ZV_HOST_NOT_FOUND)), true);
  }
  m_udpAddress = *address;
  if (!m_udp) m_udp = std::make_unique<CUdpTrackerLink>([this] { UdpReadable(); });
  int err = m_udp->Open();
  if (err == 0) err = m_udp->Connect(m_udpAddress, m_target.port);
  if (err != 0) return UdpFail(FormatSystemError(static_cast<unsigned>(err)), true);
  // Connection ids are kept per host and port. One that is still fresh saves the connect round
  // trip, also for another URL on the same server.
  const auto known = m_udpConnections.find(m_target.host + ":" + std::to_string(m_target.port));
  if (known != m_udpConnections.end() && ZVGetTick() - known->second.since < kUdpConnectionIdLifeMs) {
    return UdpSendAnnounce();
  }
  UdpSendConnect();
}

void ZVTracker::UdpSendConnect() {
  m_udpStage = EUdpStage::Connecting;
  // A new random id for each request ties the reply to it. Repeats send the same bytes, so a late
  // answer to an earlier copy still counts.
  ZVSecureRandom(&m_udpTransactionId, sizeof m_udpTransactionId);
  m_udpRequest = BuildUdpConnect(m_udpTransactionId);
  m_udpRetransmits = 0;
  UdpTransmit();
}

void ZVTracker::UdpSendAnnounce() {
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return UdpFail("No torrent", false);
  const std::string key = m_target.host + ":" + std::to_string(m_target.port);
  // Both callers have just found or stored this entry. Without one, the [] operator would quietly
  // insert an empty entry.
  const uint64_t connection = m_udpConnections[key].id;
  m_udpStage = EUdpStage::Announcing;
  m_sentEvent = ChooseEvent(*host);
  const SAnnounceParams params = Params(*host, m_sentEvent);
  ZVSecureRandom(&m_udpTransactionId, sizeof m_udpTransactionId);
  // A stopping torrent has no use for peers, so it asks for none.
  const int32_t num_want = m_sentEvent == ETrackerEvent::Stopped ? 0 : kTrackerNumWant;
  m_udpRequest = BuildUdpAnnounce(connection, m_udpTransactionId, params, UdpKeyOf(params.key), num_want);
  m_udpRetransmits = 0;
  const char* event = TrackerEventName(m_sentEvent);
  ZVLog(kLogTracker, "ZVTracker::UpdateTracker - Torrent : %s, Tracker %s, UDP announce%s%s.",
        host->TrackerName().c_str(), DisplayUrl().c_str(), *event ? ", event " : "", event);
  UdpTransmit();
}

void ZVTracker::UdpTransmit() {
  const int err = m_udp ? m_udp->Send(m_udpRequest) : ZV_ENOTCONN;
  ++m_udpSent;
  // A failed send counts as a failed connection only while a connection id is being asked for;
  // during the announce the tracker has already answered once.
  if (err != 0) return UdpFail(FormatSystemError(static_cast<unsigned>(err)), m_udpStage == EUdpStage::Connecting);
  // The wait for an answer: 15 s, 30 s, 60 s ... but never past the attempt's
  // deadline, which is what ends an attempt with no answer at all.
  const uint64_t wait = uint64_t{m_udpRetransmitMs} << std::min(m_udpRetransmits, 8);
  // The signed difference turns negative once the deadline has passed, even across a wrap of the
  // tick. With 10000 ms left and a wait of 15000, the timer gets 10000 and m_udpWaitIsDeadline is
  // set.
  const int32_t left = static_cast<int32_t>(m_udpDeadline - ZVGetTick());
  const uint64_t until_deadline = left > 0 ? static_cast<uint64_t>(left) : 0;
  m_udpWaitIsDeadline = wait >= until_deadline;
  m_udpTimer->start(static_cast<int>(std::min(wait, until_deadline)));
}

void ZVTracker::UdpTimer() {
  ZV_ASSERT_MAIN_THREAD();
  // Catches a timeout that arrives after the attempt was closed.
  if (m_udpStage == EUdpStage::Idle) return;
  const int32_t left = static_cast<int32_t>(m_udpDeadline - ZVGetTick());
  // The timer and the engine's clock may differ by a few milliseconds: a wait
  // that was cut to the deadline ends the attempt, whatever the clock says.
  if (left <= 0 || m_udpWaitIsDeadline || m_udpStage == EUdpStage::Resolving) {
    const bool never_connected = m_udpStage != EUdpStage::Announcing;
    return UdpFail(FormatSystemError(static_cast<unsigned>(ZV_ETIMEDOUT)), never_connected);
  }
  // Raised before sending, so that UdpTransmit doubles the wait. Asking for a new connection id
  // sets it back to 0.
  ++m_udpRetransmits;
  ZVLog(kLogTracker, "ZVTracker::UdpTimer - %s did not answer, sending again (%i)", DisplayUrl().c_str(),
        m_udpRetransmits);
  // A connection id that has run out while the announce went unanswered is
  // bought anew first.
  if (m_udpStage == EUdpStage::Announcing) {
    const auto known = m_udpConnections.find(m_target.host + ":" + std::to_string(m_target.port));
    if (known == m_udpConnections.end() || ZVGetTick() - known->second.since >= kUdpConnectionIdLifeMs) {
      return UdpSendConnect();
    }
  }
  UdpTransmit();
}

void ZVTracker::UdpReadable() {
  ZV_ASSERT_MAIN_THREAD();
  // A bounded number per notification: a flood of datagrams cannot keep the
  // main thread here; what is left brings the notification back.
  for (int i = 0; i < 16 && m_udp && m_udp->IsOpen() && m_udpStage != EUdpStage::Idle; ++i) {
    std::array<uint8_t, kMaxUdpReplyBytes> buf;
    uint32_t from = 0;
    uint16_t from_port = 0;
    const long n = m_udp->ReceiveFrom(buf, from, from_port);
    // Errors come back as negated codes. This one means that the queue is empty, and the running
    // timer goes on waiting.
    if (n == -ZV_EWOULDBLOCK) return;
    if (n < 0) {
      const bool never_connected = m_udpStage != EUdpStage::Announcing;
      return UdpFail(FormatSystemError(static_cast<unsigned>(-n)), never_connected);
    }
    // Datagrams from another address or port are skipped without ending the attempt, but they
    // count towards the 16.
    if (from != m_udpAddress || from_port != m_target.port) {
      ZVLog(kLogTracker, "ZVTracker::UdpReadable - %s, ignored %li bytes from %s:%u", DisplayUrl().c_str(), n,
            ZVFormatIPv4(from).c_str(), static_cast<unsigned>(from_port));
      continue;
    }
    // The stage decides which reply is acceptable, so a late connect reply is not read as an
    // announce.
    const EUdpAction expected = m_udpStage == EUdpStage::Connecting ? EUdpAction::Connect : EUdpAction::Announce;
    const SUdpReply reply =
        DecodeUdpReply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), m_udpTransactionId, expected);
    if (reply.kind == SUdpReply::EKind::Ignored) {
      ZVLog(kLogTracker, "ZVTracker::UdpReadable - %s, ignored a reply of %li bytes that answers nothing we asked",
            DisplayUrl().c_str(), n);
      continue;
    }
    // One accepted reply ends the loop, since UdpReply may already have closed the socket or sent
    // the next request.
    return UdpReply(reply);
  }
}

void ZVTracker::UdpReply(const SUdpReply& reply) {
  ZV_ASSERT_MAIN_THREAD();
  if (reply.kind == SUdpReply::EKind::Error) {
    const std::string text = SanitizeTrackerText(reply.message);
    // An error reply proves that the tracker was reached, so the cycle is not marked as a failed
    // connection.
    return UdpFail("Error: " + text, false);
  }
  if (reply.kind == SUdpReply::EKind::Connected) {
    m_udpConnections[m_target.host + ":" + std::to_string(m_target.port)] = {reply.connection_id, ZVGetTick()};
    // Goes on over the same socket and under the same deadline, with a new transaction id.
    return UdpSendAnnounce();
  }
  // Announced.
  CloseTransports();
  m_busy.store(false);
  if (m_phase == EPhase::Stopping) return FinishStopping();  // the reply to "stopped" is not read
  if (m_phase != EPhase::Announcing) return;
  CRefCountPtrT<ITrackerHost> host = Host();
  if (!host) return;
  ZVLog(kLogTracker, "ZVTracker::UdpReply - %s, interval %u s, %u seeders, %u leechers, %zu peer bytes",
        DisplayUrl().c_str(), reply.interval, reply.seeders, reply.leechers, reply.peers.size());
  // An interval of 0 leaves the period as it was.
  if (reply.interval != 0) {
    // Limited before the conversion to milliseconds: 5000000 s times 1000 would overflow 32 bits,
    // while 3600 gives 3600000.
    const uint32_t interval = std::clamp<uint32_t>(reply.interval, 60, 3600);
    m_interval.store(interval);
    // UDP replies set no minimum here, so one stored from an earlier HTTP reply still serves as
    // the lower bound.
    m_period.store(std::clamp(interval * 1000, m_minInterval.load() * 1000, kMaxPeriodMs));
  }
  // The job can run on after this function returns, so it captures the peers by value and not
  // through reply.
  TakeUsableReply(host, [peers = reply.peers] { return ExtractCompactPeers(peers); });
}

void ZVTracker::UdpFail(const std::string& status, bool connect_failed) {
  SetStatus(status);
  ZVLog(kLogTracker, "ZVTracker::UdpFail - %s, %s", DisplayUrl().c_str(), status.c_str());
  // Closing sets the stage to Idle, so callers must read m_udpStage for connect_failed before they
  // call this.
  CloseTransports();
  if (m_phase == EPhase::Stopping) return FinishStopping();
  // Marked before TryNext, which may end the cycle at once and read the flag in EndCycle.
  if (connect_failed) m_cycleConnectFailed = true;
  TryNext();
}
