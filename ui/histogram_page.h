// The "Histogram" page of a torrent's sheet: the availability histogram as
// large as the page allows, the availability bar and the torrent pieces bar,
// with the availability texts of the Stats page and the progress figures.
// While shown it refreshes every 5 seconds.
//
// Its availability texts are remade when the availability changed, from
// statistics it computes afresh from the counts of the moment (the torrent's
// own block may be a run behind), except the tolerance of "within", which
// follows the torrent's own standard deviation as on the Stats page.
//
// Main thread only.
#pragma once

#include <QLabel>
#include <functional>
#include <map>

#include "ui/bar_widgets.h"
#include "ui/stats_page.h"
#include "ui/torrent_sheet.h"

class ZVPPgTorrentHistogram final : public ZVPPgTorrentDetail {
 public:
  static constexpr int kRefreshMs = 5000;
  // avail_bar: as for the Stats page, the torrent list's shared bar or none.
  ZVPPgTorrentHistogram(CRefCountPtrT<ZVTorrent> torrent, std::function<CRefCountPtrT<ZVWidgetAvail>()> find_bar,
                        QWidget* parent = nullptr);
  void Refresh() override;

  QLabel* Text(int id) const;
  ZVBarControl* HistogramBar() const { return m_histogramBar; }
  ZVBarControl* AvailBar() const { return m_availBar; }
  ZVBarControl* PiecesBar() const { return m_piecesBar; }
  const CRefCountPtrT<ZVWidgetHistogram>& Histogram() const { return m_histogram; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Place(int id, int x, int y, int w, int h);

  std::function<CRefCountPtrT<ZVWidgetAvail>()> m_findBar;
  CRefCountPtrT<ZVWidgetAvail> m_avail;
  CRefCountPtrT<ZVWidgetTorrentPieces> m_pieces;
  CRefCountPtrT<ZVWidgetHistogram> m_histogram;
  ZVBarControl* m_histogramBar;
  ZVBarControl* m_availBar;
  ZVBarControl* m_piecesBar;
  std::map<int, QWidget*> m_controls;
  uint32_t m_availDrawn = 0;
  SIntStatistics m_availStats;
  SStatsSnapshot m_last;
};
