/*
 * Builds a page of two framed groups, three bars and nine text labels, keeps the controls in a map
 * by number and places them by hand at each resize. A refresh takes one snapshot of the torrent,
 * rewrites the availability texts only when the counts or their statistics moved and the other
 * texts each time, then renews the bars and asks for repaints. The snapshot stays in m_last as an
 * input of the next one.
 */
#include "ui/histogram_page.h"

#include <QGroupBox>
#include <QResizeEvent>
#include <algorithm>

#include "foundation/thread_check.h"

namespace {
constexpr int kAvailGroup = 1024, kProgressGroup = 1025;
// Refresh uses Text(id) without a null check, so the ids it writes must stay in this list.
constexpr int kTexts[] = {1018, 1020, 1021, 1022, 1023, 1029, 1041, 1036, 1030};
constexpr int kTextHeight = 13;
}  // namespace

ZVPPgTorrentHistogram::ZVPPgTorrentHistogram(CRefCountPtrT<ZVTorrent> torrent,
                                             std::function<CRefCountPtrT<ZVWidgetAvail>()> find_bar,
                                             QWidget* parent)
    : ZVPPgTorrentDetail("Histogram", std::move(torrent), kRefreshMs, parent), m_findBar(std::move(find_bar)) {
  // A size in pixels, because resizeEvent gives each text a row of fixed height.
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  // The boxes are made first because later siblings lie above earlier ones: the bars and labels
  // are children of the page, not of the boxes, and must show on top.
  for (const auto& [id, title] : {std::pair{kAvailGroup, "Availability"}, std::pair{kProgressGroup, "Progress"}}) {
    auto* box = new QGroupBox(title, this);
    box->setObjectName(QString::number(id));
    m_controls[id] = box;
  }
  m_histogramBar = new ZVBarControl(this);
  m_availBar = new ZVBarControl(this);
  m_piecesBar = new ZVBarControl(this);
  for (const auto& [id, bar] :
       {std::pair{1040, m_histogramBar}, std::pair{1017, m_availBar}, std::pair{1039, m_piecesBar}}) {
    bar->setObjectName(QString::number(id));
    m_controls[id] = bar;
  }
  for (int id : kTexts) {
    auto* label = new QLabel("Static", this);
    label->setObjectName(QString::number(id));
    label->setTextFormat(Qt::PlainText);
    m_controls[id] = label;
  }
  // The finder may have no bar to give yet; Refresh then asks again until it gets one.
  if (m_findBar) m_avail = m_findBar();
  m_availBar->SetWidget(m_avail);
  const CRefCountPtrT<IBarTorrentSource> source = MakeTorrentBarSource(Torrent());
  m_pieces = MakeRef<ZVWidgetTorrentPieces>(source);
  m_piecesBar->SetWidget(m_pieces);
  m_histogram = MakeRef<ZVWidgetHistogram>(source);
  m_histogramBar->SetWidget(m_histogram);
}

QLabel* ZVPPgTorrentHistogram::Text(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : qobject_cast<QLabel*>(it->second);
}

void ZVPPgTorrentHistogram::Refresh() {
  ZV_ASSERT_MAIN_THREAD();
  ZVPPgTorrentDetail::Refresh();
  ZVTorrent& torrent = *Torrent();
  // The statistics block follows the counts at the torrent's next periodic
  // run: texts made in between are remade once it has caught up.
  const CIntVector& counts = torrent.availability();
  const bool availability =
      counts.ChangeCounter() != m_availDrawn || !SameStatistics(counts.GetStatistics(), m_availStats);
  SStatsSnapshot s = ReadStatsSnapshot(torrent, availability, &m_last);
  if (availability) {
    // Both marks come from the snapshot the texts are made of, not from a second look at the live
    // counts.
    m_availDrawn = s.avail_counter;
    m_availStats = s.avail_stats;
    const SIntStatistics fresh = CIntVector::ComputeStatistics(s.availability);
    const SAvailabilityTexts a = AvailabilityTexts(s.availability, fresh, s.avail_stats.stddev);
    Text(1018)->setText(a.most);
    Text(1020)->setText(a.least);
    Text(1021)->setText(a.avg);
    Text(1022)->setText(a.stddev);
    Text(1023)->setText(a.z);
    Text(1029)->setText(a.next);
  }
  Text(1030)->setText(DoneText(s));
  Text(1036)->setText(PiecesText(s));
  Text(1041)->setText(ConnectionsText(s));
  // Cleared only after the texts are made; the next snapshot receives m_last without the counts.
  s.availability.clear();
  m_last = std::move(s);

  if (!m_avail && m_findBar) {
    m_avail = m_findBar();
    m_availBar->SetWidget(m_avail);
  }
  // The bar widgets are renewed first, since QWidget::update only schedules the painting.
  m_histogram->Update();
  if (m_avail) m_avail->Update();
  m_pieces->Update();
  m_histogramBar->update();
  m_availBar->update();
  m_piecesBar->update();
}

// An unknown id is ignored. A negative size becomes 0: on a page 100 high the histogram's cy - 165
// is -65.
void ZVPPgTorrentHistogram::Place(int id, int x, int y, int w, int h) {
  auto it = m_controls.find(id);
  if (it != m_controls.end()) it->second->setGeometry(x, y, std::max(0, w), std::max(0, h));
}

void ZVPPgTorrentHistogram::resizeEvent(QResizeEvent* event) {
  ZVPPgTorrentDetail::resizeEvent(event);
  const int cx = event->size().width(), cy = event->size().height();
  // b leaves five gaps of 10 around four columns, w four gaps around three. At cx = 450, b is 100
  // and the columns start at 10, 120, 230 and 340, the last ending at 440.
  const int b = (cx - 50) / 4, w = (cx - 40) / 3, h = kTextHeight;
  Place(kAvailGroup, 2, 5, cx - 4, cy - 80);
  // The rows below hang from the bottom edge, so of the three bars only this one grows with the
  // page's height.
  Place(1040, 5, 20, cx - 10, cy - 165);
  Place(1017, 5, cy - 140, cx - 10, 28);
  Place(1018, 10, cy - 110, b, h);
  Place(1020, 10, cy - 95, b, h);
  Place(1029, b + 20, cy - 110, b, h);
  Place(1021, b + 20, cy - 95, b, h);
  Place(1022, 2 * b + 30, cy - 110, b, h);
  Place(1023, 2 * b + 30, cy - 95, b, h);
  Place(1041, 3 * b + 40, cy - 110, b, h);
  Place(kProgressGroup, 2, cy - 70, cx - 4, 65);
  Place(1039, 5, cy - 55, cx - 10, 28);
  Place(1036, 10, cy - 25, w, h);
  Place(1030, w + 20, cy - 25, w, h);
  // The histogram is drawn at its control's size: a new size, a new image.
  if (IsActive()) {
    m_histogram->Update();
    m_histogramBar->update();
  }
  update();
}
