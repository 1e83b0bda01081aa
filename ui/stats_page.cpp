/*
 * Turns one torrent's figures into the label texts of the page and lays out the labels and the two
 * bars. Data takes one path: ReadStatsSnapshot copies the figures into an SStatsSnapshot,
 * AvailabilityTexts and StatsTexts build strings from that copy, and Refresh puts them into labels
 * found by control number. The constructor creates the labels, so it has to run before OnInit
 * writes the identity texts or Refresh the changing ones. Refresh carries state from one run to
 * the next: the change counter and statistics last drawn, which decide whether the availability
 * texts are remade, and the last snapshot, which lends its peer count.
 */
#include "ui/stats_page.h"

#include <QGroupBox>
#include <QResizeEvent>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/torrent_assembly.h"
#include "foundation/format.h"
#include "foundation/thread_check.h"
#include "peer/torrent_peers.h"
#include "platform/tick.h"
#include "tracker/tracker.h"
#include "ui/bar_counts.h"

namespace {

QString Ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Names and paths are bytes: UTF-8 where valid, else Latin-1.
QString Text(const std::string& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes count as an error. A decoder with
  // state would hold it back for a next call, and the Latin-1 fallback would not be taken.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoding happens in this conversion to QString, so hasError() means something only after
  // it.
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (utf8.hasError()) return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return text;
}

// Bytes taken as characters (Latin-1), control characters shown as '.', so
// that none is lost or hides the rest of the line.
template <size_t N>
QString Characters(const std::array<uint8_t, N>& bytes) {
  QString out;
  // Both control ranges are replaced: 0x00-0x1F, and 0x7F-0x9F. So 0x1F gives '.', 0x41 gives 'A',
  // and 0xA0 is kept as it is.
  for (uint8_t b : bytes) out += (b < 0x20 || (b >= 0x7F && b < 0xA0)) ? QChar('.') : QChar(b);
  return out;
}

QString Rated(const char* label, int64_t rate, int64_t amount) {
  return QString("%1: %2, %3").arg(label, Ascii(FormatRate(rate)), Ascii(FormatSize(amount)));
}

// A tick of 0 means that it has not happened yet. The unsigned difference stays right when the
// 32-bit tick wraps between the two: then = 4294967291 and now = 5 give 10 ms.
QString Ago(uint32_t now, uint32_t then) {
  return then == 0 ? QString("Never") : Ascii(FormatDuration(static_cast<uint32_t>(now - then)));
}

uint32_t CountWhere(const std::vector<int32_t>& counts, auto&& keep) {
  return static_cast<uint32_t>(std::count_if(counts.begin(), counts.end(), keep));
}

}  // namespace

// ---- Snapshot -----------------------------------------------------------------------

SStatsSnapshot ReadStatsSnapshot(ZVTorrent& torrent, bool with_counts, const SStatsSnapshot* previous) {
  SStatsSnapshot s;
  const CIntVector& availability = torrent.availability();
  // The counter is read before the counts. A change that lands in between leaves the older counter
  // in the snapshot, so the next Refresh sees a difference and remakes the texts; read the other
  // way round, that change could go unnoticed.
  s.avail_counter = availability.ChangeCounter();
  s.avail_size = availability.Size();
  // Without with_counts the vector stays empty, which is why the element count is kept apart in
  // avail_size: DoneText needs it at every refresh.
  if (with_counts) s.availability = availability.Values();
  s.avail_stats = availability.GetStatistics();

  const CBitField& checked = torrent.checked_bits();
  s.pieces = torrent.piece_count();
  s.checked_bits = checked.Bits();
  s.checked = CountSet(checked);
  s.checked_and_verified = CountBoth(checked, torrent.verified_bits());
  s.active = CountSet(torrent.active_bits());
  s.piece_length = torrent.piece_length();

  const ZVStats& stats = torrent.stats();
  s.sent_data = stats.SentData();
  s.sent_total = stats.SentTotal();
  s.received_data = stats.ReceivedData();
  s.received_total = stats.ReceivedTotal();
  s.sent_data_rate = stats.SentDataRate();
  s.sent_total_rate = stats.SentTotalRate();
  s.received_data_rate = stats.ReceivedDataRate();
  s.received_total_rate = stats.ReceivedTotalRate();
  s.announced = stats.Announced();
  s.announced_rate = stats.AnnouncedRate();
  s.junk_bytes = stats.JunkBytes();
  s.junk_chunks = stats.JunkChunks();
  s.junk_pieces = stats.JunkPieces();
  // Clamped before the cast, as a negative count would turn into a huge unsigned one (-1 into
  // 4294967295).
  s.connections = static_cast<uint32_t>(std::max(0, torrent.limits().ConnectionsInUse()));

  s.remaining = torrent.LeftBytes();
  s.construction_tick = torrent.construction_tick();
  s.finish_tick = torrent.finish_tick();

  // With no assembly both references below are null: the peer count stays 0 and has_tracker stays
  // false.
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(torrent);
  if (CRefCountPtrT<ZVTorrentPeers> peers = assembly ? assembly->Peers() : nullptr) {
    ZVTorrentPeers::SCounts counts;
    // A try that fails takes the previous snapshot's figure. As Refresh stores each snapshot it
    // reads, that figure survives several failed tries in a row; with no previous snapshot the
    // count stays 0.
    if (peers->TryCounts(counts)) {
      s.peers = counts.peers;
    } else if (previous != nullptr) {
      s.peers = previous->peers;
    }
  }
  // The tracker goes away on another thread when the torrent closes: the
  // reference taken here keeps it while it is read.
  if (CRefCountPtrT<ZVTracker> tracker = assembly ? assembly->Tracker() : nullptr) {
    s.has_tracker = true;
    s.tracker_url = tracker->DisplayUrl();
    s.tracker_status = tracker->Status();
    s.announce_period = tracker->AnnouncePeriod();
    s.last_reply = tracker->LastReply();
    s.last_announce = tracker->LastAnnounce();
    s.tracker_busy = tracker->IsBusy();
  }
  return s;
}

// ---- Texts --------------------------------------------------------------------------

bool SameStatistics(const SIntStatistics& a, const SIntStatistics& b) {
  return a.max == b.max && a.min == b.min && a.mean == b.mean && a.stddev == b.stddev && a.variation == b.variation;
}

// An element count of 0 is taken as 1 to avoid dividing by zero. For 8 pieces the result is 12.5,
// the percentage one piece stands for.
float PiecePercent(uint32_t n) { return 100.0f / static_cast<float>(n == 0 ? 1 : n); }

SAvailabilityTexts AvailabilityTexts(const std::vector<int32_t>& counts, const SIntStatistics& st,
                                     float stddev_for_t) {
  const float p = PiecePercent(static_cast<uint32_t>(counts.size()));
  auto pct = [p](uint32_t n) { return static_cast<double>(static_cast<float>(n) * p); };
  // The tolerance of "within": half the standard deviation, rounded.
  const int64_t t = static_cast<int64_t>((static_cast<double>(stddev_for_t) + 0.5) * 0.5);
  // Both bounds are cut toward zero to whole counts. With a mean of 3.7 and t = 1, lo is 2 (from
  // 2.7) and hi is 4 (from 4.7), so "Avg" gives the share of pieces with 2 to 4 copies.
  const int64_t lo = static_cast<int64_t>(static_cast<double>(st.mean) - static_cast<double>(t));
  const int64_t hi = static_cast<int64_t>(static_cast<double>(st.mean) + static_cast<double>(t));
  SAvailabilityTexts out;
  // The percentage covers the pieces within t of the maximum, not just those at it: with max 10
  // and t = 2, a count of 8 is included. The sum is done in 64 bits so that it cannot overflow
  // near the ends of the int32 range.
  out.most = QString::asprintf("Most: %d (%.3f%%)", st.max,
                               pct(CountWhere(counts, [&](int32_t a) { return a >= int64_t{st.max} - t; })));
  out.least = QString::asprintf("Least: %d (%.3f%%)", st.min,
                                pct(CountWhere(counts, [&](int32_t a) { return a <= int64_t{st.min} + t; })));
  out.avg = QString::asprintf("Avg: %.2f (%.3f%%)", static_cast<double>(st.mean),
                              pct(CountWhere(counts, [&](int32_t a) { return a >= lo && a <= hi; })));
  out.stddev = QString::asprintf("StdDev: %.2f", static_cast<double>(st.stddev));
  out.z = QString::asprintf("Z: %.2f", static_cast<double>(st.variation));
  // Strictly above the minimum and without the tolerance: counts of 1, 1, 2 and 3 give 50%.
  out.next = QString::asprintf("Next: %.3f%%", pct(CountWhere(counts, [&](int32_t a) { return a > st.min; })));
  return out;
}

// The hashed share is added only while some pieces are still unchecked. With 200 elements, 80 of
// them checked and 50 of those verified, the text is "Done: 25.00% (Hashed: 40.00%)".
QString DoneText(const SStatsSnapshot& s) {
  const float p = PiecePercent(s.avail_size);
  const double done = static_cast<double>(static_cast<float>(s.checked_and_verified) * p);
  if (s.checked < s.checked_bits) {
    return QString::asprintf("Done: %.2f%% (Hashed: %.2f%%)", done,
                             static_cast<double>(static_cast<float>(s.checked) * p));
  }
  return QString::asprintf("Done: %.2f%%", done);
}

// The three numbers are the pieces in progress, those checked and verified, and the piece count.
QString PiecesText(const SStatsSnapshot& s) {
  return QString::asprintf("Pieces: %u / %u / %u, %s/piece", s.active, s.checked_and_verified, s.pieces,
                           FormatSize(s.piece_length).c_str());
}

QString ConnectionsText(const SStatsSnapshot& s) {
  return QString::asprintf("Peers: %u / %u", s.connections, s.peers);
}

// Gives the time left while bytes remain, and the time the torrent took once none do. The rate is
// cut to whole bytes per millisecond, and the added 1 keeps the divisor from being zero when there
// is no rate. With 10,000,000 bytes left at 500,000 bytes per second, 10,000,000 / 501 gives
// 19,960 ms. With no rate, anything above 4,294,967,295 bytes shows as unbounded.
QString EtaText(int64_t remaining, int64_t received_rate, uint32_t construction_tick, uint32_t finish_tick) {
  if (remaining != 0) {
    // About one millisecond per byte without a rate; an estimate beyond the
    // 32-bit millisecond range (49.7 days) is shown as unbounded, not wrapped.
    const int64_t ms = remaining / (received_rate / 1000 + 1);
    if (ms < 0 || ms > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
      return QString::fromUtf8("ETA: \u221E");
    }
    return "ETA: " + Ascii(FormatDuration(static_cast<uint32_t>(ms)));
  }
  // All verified, but the finish not yet recorded (the periodic run does it
  // within a second): no duration to show yet.
  if (finish_tick == 0) return "Time: ";
  // Unsigned, so the duration survives one wrap of the tick between construction and finish.
  return "Time: " + Ascii(FormatDuration(static_cast<uint32_t>(finish_tick - construction_tick)));
}

SStatsTexts StatsTexts(const SStatsSnapshot& s, uint32_t now) {
  SStatsTexts t;
  t.done = DoneText(s);
  t.upload = Rated("Upload", s.sent_data_rate, s.sent_data);
  t.up = Rated("UP", s.sent_total_rate, s.sent_total);
  t.download = Rated("Download", s.received_data_rate, s.received_data);
  t.dn = Rated("DN", s.received_total_rate, s.received_total);
  t.connections = ConnectionsText(s);
  t.peers_rate = Rated("Peers", s.announced_rate, s.announced);
  t.junked = QString::asprintf("Junked: %s (%lld chunks, %lld pieces)", FormatSize(s.junk_bytes).c_str(),
                               static_cast<long long>(s.junk_chunks), static_cast<long long>(s.junk_pieces));
  t.eta = EtaText(s.remaining, s.received_data_rate, s.construction_tick, s.finish_tick);
  t.share = "Share: " + Ascii(FormatRatio(s.sent_data, s.received_data));
  t.pieces = PiecesText(s);
  // Without a tracker these texts stay empty and the flag false, which tells Refresh to leave the
  // tracker labels alone.
  if (s.has_tracker) {
    t.tracker = true;
    t.last_tracker = "Last Tracker: " + Text(s.tracker_url);
    t.last_result = "Last Result: " + Text(s.tracker_status);
    t.period = "Update Period: " + Ascii(FormatDuration(s.announce_period));
    // A last_reply of 0 means no reply yet, so only the last attempt is shown. After a reply the
    // attempt is added to the line, except while the tracker is busy.
    if (s.last_reply != 0) {
      t.updated = "Updated: " + Ago(now, s.last_reply) + " ago";
      if (!s.tracker_busy) t.updated += ", tried " + Ago(now, s.last_announce) + " ago.";
    } else {
      t.updated = "Last Attempt: " + Ago(now, s.last_announce) + " ago";
    }
  }
  return t;
}

// Pure like the other text builders. Of tracker_key only the length is used: six bytes become six
// asterisks.
SIdentityTexts IdentityTexts(const std::string& name, const std::string& save_path, const std::string& torrent_path,
                             const std::array<uint8_t, 20>& info_hash, const std::array<uint8_t, 20>& peer_id,
                             const std::array<uint8_t, 6>& tracker_key) {
  static const char kDigits[] = "0123456789ABCDEF";
  SIdentityTexts t;
  t.name = "Name: " + Text(name);
  t.path = "Path: " + Text(save_path);
  t.file = "File: " + Text(torrent_path);
  QString hex;
  // High half of the byte first, so 0xAF becomes "AF" and the 20 bytes become 40 digits.
  for (uint8_t b : info_hash) {
    hex += QChar(kDigits[b >> 4]);
    hex += QChar(kDigits[b & 15]);
  }
  t.info_hash = "Info Hash: " + hex;
  t.peer_id = "Peer ID: " + Characters(peer_id);
  // The key identifies this client to its trackers across address changes;
  // like passkeys it is never shown in clear.
  t.tracker_key = "Tracker Key: " + QString(static_cast<qsizetype>(tracker_key.size()), QChar('*'));
  return t;
}

// ---- Page -------------------------------------------------------------------------------

namespace {

// The controls of the page, by number: groups and texts.
constexpr int kAvailGroup = 1024, kProgressGroup = 1025, kTrackerGroup = 1045, kInfoGroup = 1047;
// The constructor creates a label for each number in these four arrays. OnInit and Refresh use the
// result of Text(id) without a null test, so a number written there must be listed here. The
// arrays follow the group a text is placed in, not its source: the connections text 1041 sits
// under Availability, and the peer ID 1052 and tracker key 1032 under Tracker.
constexpr int kAvailTexts[] = {1018, 1020, 1021, 1022, 1023, 1029, 1041};
constexpr int kProgressTexts[] = {1036, 1040, 1038, 1033, 1034, 1030, 1035, 1031, 1043, 1042};
constexpr int kTrackerTexts[] = {1026, 1028, 1046, 1044, 1052, 1032};
constexpr int kInfoTexts[] = {1048, 1049, 1050, 1051};
constexpr int kTextHeight = 13;

}  // namespace

ZVPPgTorrentStats::ZVPPgTorrentStats(CRefCountPtrT<ZVTorrent> torrent,
                                     std::function<CRefCountPtrT<ZVWidgetAvail>()> find_bar, QWidget* parent)
    : ZVPPgTorrentDetail("Stats", std::move(torrent), kRefreshMs, parent),
      m_findBar(std::move(find_bar)),
      m_availBar(nullptr),
      m_piecesBar(nullptr) {
  // The texts are laid out 13 pixels high: a font that fits them.
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  const std::pair<int, const char*> groups[] = {{kAvailGroup, "Availability"},
                                                {kProgressGroup, "Progress"},
                                                {kTrackerGroup, "Tracker"},
                                                {kInfoGroup, "Info"}};
  for (const auto& [id, title] : groups) {
    // The boxes are made before the bars and labels because Qt stacks later siblings on top; made
    // last, they would lie over them. Labels are children of the page, not of a box, so
    // resizeEvent places everything in page coordinates.
    auto* box = new QGroupBox(title, this);
    box->setObjectName(QString::number(id));
    m_controls[id] = box;
  }
  m_availBar = new ZVBarControl(this);
  m_availBar->setObjectName("1017");
  m_controls[1017] = m_availBar;
  m_piecesBar = new ZVBarControl(this);
  m_piecesBar->setObjectName("1039");
  m_controls[1039] = m_piecesBar;
  for (int id : kAvailTexts) AddText(id);
  for (int id : kProgressTexts) AddText(id);
  for (int id : kTrackerTexts) AddText(id);
  for (int id : kInfoTexts) AddText(id);

  if (m_findBar) m_avail = m_findBar();
  m_availBar->SetWidget(m_avail);
  // Torrent() is used because the constructor's own parameter has been moved into the base class
  // by now.
  m_pieces = MakeRef<ZVWidgetTorrentPieces>(MakeTorrentBarSource(Torrent()));
  m_piecesBar->SetWidget(m_pieces);
}

QLabel* ZVPPgTorrentStats::AddText(int id) {
  auto* label = new QLabel("Static", this);
  label->setObjectName(QString::number(id));
  // Names, paths and tracker replies come from outside the program. Left to guess the format,
  // QLabel could take one that looks like markup for rich text and not show it as written.
  label->setTextFormat(Qt::PlainText);
  m_controls[id] = label;
  return label;
}

// Null for an unknown number and also for a group box or a bar, since those share the map but are
// not labels.
QLabel* ZVPPgTorrentStats::Text(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : qobject_cast<QLabel*>(it->second);
}

void ZVPPgTorrentStats::OnInit() {
  ZVTorrent& t = *Torrent();
  const SIdentityTexts id =
      IdentityTexts(t.name(), t.SavePath(), t.torrent_path(), t.info_hash(), t.peer_id(), t.tracker_key());
  Text(1048)->setText(id.name);
  Text(1049)->setText(id.path);
  Text(1050)->setText(id.file);
  Text(1051)->setText(id.info_hash);
  Text(1052)->setText(id.peer_id);
  Text(1032)->setText(id.tracker_key);
}

void ZVPPgTorrentStats::Refresh() {
  ZV_ASSERT_MAIN_THREAD();
  ZVPPgTorrentDetail::Refresh();
  const uint32_t now = ZVGetTick();
  ZVTorrent& torrent = *Torrent();
  // The statistics block follows the counts at the torrent's next periodic
  // run: texts made in between are remade once it has caught up.
  const CIntVector& counts = torrent.availability();
  // Either difference is enough. The counter moves when the counts change, and the statistics
  // block changes later, at the periodic run. Copying the counts and going over them for each text
  // is skipped when both are as last drawn.
  const bool availability =
      counts.ChangeCounter() != m_availDrawn || !SameStatistics(counts.GetStatistics(), m_availStats);
  SStatsSnapshot s = ReadStatsSnapshot(torrent, availability, &m_last);
  if (availability) {
    // What is remembered comes from the snapshot, not from a fresh read, so a change made since
    // then still shows up next time. The torrent's own block is kept, not the recomputed figures,
    // because the test above compares against that block.
    m_availDrawn = s.avail_counter;
    m_availStats = s.avail_stats;
    // Until the periodic run has taken the counts' change, its block still
    // describes the counts before it: the figures of the counts read here.
    const SIntStatistics st =
        counts.CountedAt() == s.avail_counter ? s.avail_stats : CIntVector::ComputeStatistics(s.availability);
    // The tolerance comes from the same statistics as the other figures, whether those were taken
    // from the block or recomputed.
    const SAvailabilityTexts a = AvailabilityTexts(s.availability, st, st.stddev);
    Text(1018)->setText(a.most);
    Text(1020)->setText(a.least);
    Text(1021)->setText(a.avg);
    Text(1022)->setText(a.stddev);
    Text(1023)->setText(a.z);
    Text(1029)->setText(a.next);
  }
  const SStatsTexts t = StatsTexts(s, now);
  Text(1030)->setText(t.done);
  Text(1034)->setText(t.upload);
  Text(1042)->setText(t.up);
  Text(1033)->setText(t.download);
  Text(1043)->setText(t.dn);
  Text(1041)->setText(t.connections);
  Text(1038)->setText(t.peers_rate);
  Text(1040)->setText(t.junked);
  Text(1035)->setText(t.eta);
  Text(1031)->setText(t.share);
  Text(1036)->setText(t.pieces);
  if (t.tracker) {
    Text(1026)->setText(t.last_tracker);
    Text(1028)->setText(t.last_result);
    Text(1044)->setText(t.period);
    Text(1046)->setText(t.updated);
  }
  // Only the peer count of the stored snapshot is read again, so the counts, one integer per
  // piece, are not kept until the next refresh.
  s.availability.clear();
  m_last = std::move(s);

  // The list may have made the torrent's bar only after this page.
  if (!m_avail && m_findBar) {
    m_avail = m_findBar();
    m_availBar->SetWidget(m_avail);
  }
  // The availability bar may still be missing, hence the test; the pieces bar is made in the
  // constructor. The two repaint requests come last and are carried out later, from the event
  // loop.
  if (m_avail) m_avail->Update();
  m_pieces->Update();
  m_availBar->update();
  m_piecesBar->update();
}

// Sizes are clamped at 0 because a very narrow page makes the column widths negative: at 30
// pixels, (30 - 50) / 4 is -5. A number that is not in the map is ignored.
void ZVPPgTorrentStats::Place(int id, int x, int y, int w, int h) {
  auto it = m_controls.find(id);
  if (it != m_controls.end()) it->second->setGeometry(x, y, std::max(0, w), std::max(0, h));
}

void ZVPPgTorrentStats::resizeEvent(QResizeEvent* event) {
  ZVPPgTorrentDetail::resizeEvent(event);
  const int cx = event->size().width();
  // Columns are separated and edged by 10 pixels: four need 50 pixels of space, three need 40. At
  // a width of 450, a is 100, so the four columns start at 10, 120, 230 and 340 and the last ends
  // at 440; w is 136, and its second column starts at 156.
  const int a = (cx - 50) / 4, w = (cx - 40) / 3, h = kTextHeight;
  Place(kAvailGroup, 2, 5, cx - 4, 85);
  Place(1017, 5, 23, cx - 10, 28);
  Place(1018, 10, 55, a, h);
  Place(1020, 10, 70, a, h);
  Place(1029, a + 20, 55, a, h);
  Place(1021, a + 20, 70, a, h);
  Place(1022, 2 * a + 30, 55, a, h);
  Place(1023, 2 * a + 30, 70, a, h);
  Place(1041, 3 * a + 40, 55, a, h);
  Place(kProgressGroup, 2, 100, cx - 4, 130);
  Place(1039, 5, 118, cx - 10, 28);
  // Paired by index: left[i] and right[i] share a row. Rows are 15 pixels apart, so the last
  // starts at 210 and ends at 223, inside the group's lower edge at 230. A further row would need
  // a taller group and the groups below moved down.
  const int left[] = {1036, 1040, 1038, 1033, 1034}, right[] = {1030, 1035, 1031, 1043, 1042};
  for (int i = 0; i < 5; ++i) {
    Place(left[i], 10, 150 + 15 * i, w, h);
    Place(right[i], w + 20, 150 + 15 * i, w, h);
  }
  Place(kTrackerGroup, 2, 240, cx - 4, 95);
  Place(1026, 10, 255, cx - 20, h);
  Place(1028, 10, 270, cx - 20, h);
  Place(1046, 10, 285, w, h);
  Place(1044, 10, 300, w, h);
  Place(1052, w + 20, 285, w, h);
  Place(1032, w + 20, 300, w, h);
  Place(kInfoGroup, 2, 345, cx - 4, 95);
  Place(1048, 10, 360, cx - 20, h);
  Place(1049, 10, 375, cx - 20, h);
  Place(1050, 10, 390, cx - 20, h);
  Place(1051, 10, 405, (cx - 30) / 2, h);
  update();
}
