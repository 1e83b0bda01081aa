// The "Stats" page of a torrent's sheet: the availability of its pieces among
// the peers (with the availability bar), its progress and transfer totals
// (with the torrent pieces bar), its tracker's last exchange, and its
// identity. While shown it refreshes every 5 seconds.
//
// Every text is built by a pure function from a snapshot of the torrent's
// figures (SStatsSnapshot), read once a refresh without waiting on any engine
// lock: counters, state and bit fields are atomics counted read-only, the
// tracker is held by a counted reference of its own while it is read, and the
// peer map is counted only when its lock is free (else the last figure stays).
//
// Main thread only.
#pragma once

#include <QLabel>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "torrent/bitfield.h"
#include "ui/bar_widgets.h"
#include "ui/torrent_sheet.h"

class QGroupBox;

// What the page shows of a torrent at one refresh.
struct SStatsSnapshot {
  // Availability: the counts (read only when their texts are remade) and the
  // statistics block the torrent's periodic run keeps.
  uint32_t avail_counter = 0;
  std::vector<int32_t> availability;
  uint32_t avail_size = 0;  // the vector's element count
  SIntStatistics avail_stats;

  uint32_t pieces = 0;        // piece count
  uint32_t checked_bits = 0;  // bit count of the checked field
  uint32_t checked = 0;       // pieces checked
  uint32_t checked_and_verified = 0;
  uint32_t active = 0;  // pieces in progress
  int64_t piece_length = 0;

  int64_t sent_data = 0, sent_total = 0, received_data = 0, received_total = 0;
  int64_t sent_data_rate = 0, sent_total_rate = 0, received_data_rate = 0, received_total_rate = 0;
  int64_t announced = 0, announced_rate = 0;
  int64_t junk_bytes = 0, junk_chunks = 0, junk_pieces = 0;
  uint32_t connections = 0;  // connection slots in use
  uint32_t peers = 0;        // in the peer map

  int64_t remaining = 0;  // total size minus the verified bytes
  uint32_t construction_tick = 0;
  uint32_t finish_tick = 0;  // 0 until the torrent is finished

  bool has_tracker = false;
  std::string tracker_url;  // display form (secrets masked); empty past a tier's end
  std::string tracker_status;
  uint32_t announce_period = 0;
  uint32_t last_reply = 0, last_announce = 0;
  bool tracker_busy = false;
};

// Reads the figures; the availability counts only when with_counts. previous
// (when given) lends the peer count while the peer lock is busy.
SStatsSnapshot ReadStatsSnapshot(ZVTorrent& torrent, bool with_counts, const SStatsSnapshot* previous = nullptr);

// Whether two statistics blocks hold the same figures.
bool SameStatistics(const SIntStatistics& a, const SIntStatistics& b);

// The six availability texts, from the counts and their statistics; t, the
// tolerance of "within", comes from stddev_for_t (the torrent's own standard
// deviation, which the Histogram page keeps while it recomputes the rest).
struct SAvailabilityTexts {
  QString most, least, avg, stddev, z, next;
};
SAvailabilityTexts AvailabilityTexts(const std::vector<int32_t>& counts, const SIntStatistics& stats,
                                     float stddev_for_t);

// The texts rewritten at every refresh. now: the current tick.
struct SStatsTexts {
  QString connections;  // "Peers: %u / %u"
  QString pieces, junked, peers_rate, download, upload, done, eta, share, dn, up;
  // Tracker texts, only when the torrent has a tracker.
  bool tracker = false;
  QString last_tracker, last_result, updated, period;
};
SStatsTexts StatsTexts(const SStatsSnapshot& s, uint32_t now);
// The pieces' share of n (the element count, 1 when 0) as the pages compute it.
float PiecePercent(uint32_t n);
QString DoneText(const SStatsSnapshot& s);
QString PiecesText(const SStatsSnapshot& s);
QString ConnectionsText(const SStatsSnapshot& s);
QString EtaText(int64_t remaining, int64_t received_rate, uint32_t construction_tick, uint32_t finish_tick);

// The identity texts, written once.
struct SIdentityTexts {
  QString name, path, file, info_hash, peer_id, tracker_key;
};
SIdentityTexts IdentityTexts(const std::string& name, const std::string& save_path, const std::string& torrent_path,
                             const std::array<uint8_t, 20>& info_hash, const std::array<uint8_t, 20>& peer_id,
                             const std::array<uint8_t, 6>& tracker_key);

// Text controls of the Stats and Histogram pages keep the control numbers of
// their layout as object names ("1018", ...), for tests and for the layout.
class ZVPPgTorrentStats final : public ZVPPgTorrentDetail {
 public:
  static constexpr int kRefreshMs = 5000;
  // avail_bar: the torrent list's bar of this torrent (shared), or null; the
  // page asks find_bar again at each refresh while it has none.
  ZVPPgTorrentStats(CRefCountPtrT<ZVTorrent> torrent, std::function<CRefCountPtrT<ZVWidgetAvail>()> find_bar,
                    QWidget* parent = nullptr);
  void OnInit() override;
  void Refresh() override;

  // The text control with this number, or null.
  QLabel* Text(int id) const;
  ZVBarControl* AvailBar() const { return m_availBar; }
  ZVBarControl* PiecesBar() const { return m_piecesBar; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* AddText(int id);
  void Place(int id, int x, int y, int w, int h);

  std::function<CRefCountPtrT<ZVWidgetAvail>()> m_findBar;
  CRefCountPtrT<ZVWidgetAvail> m_avail;
  CRefCountPtrT<ZVWidgetTorrentPieces> m_pieces;
  ZVBarControl* m_availBar;
  ZVBarControl* m_piecesBar;
  std::map<int, QWidget*> m_controls;
  uint32_t m_availDrawn = 0;
  SIntStatistics m_availStats;
  SStatsSnapshot m_last;
};
