/*
 * Builds the tab page of one torrent: nested detail pages above a row of buttons, all working on
 * the same counted torrent. A detail page's timer runs between OnSetActive and OnKillActive, and
 * each tick goes through Refresh. The button captions are computed from the torrent's state word
 * alone and re-read through UpdateCaptions, so no press has to keep track of them. Cancelling and
 * closing the tab leave the page through the hooks given at construction.
 */
#include "ui/torrent_sheet.h"

#include <QResizeEvent>
#include <QStringDecoder>
#include <algorithm>

#include "ui/file_list.h"
#include "ui/histogram_page.h"
#include "ui/peer_list.h"
#include "ui/piece_list.h"
#include "ui/stats_page.h"
#include "ui/torrent_list.h"

ZVPPgTorrentDetail::ZVPPgTorrentDetail(QString caption, CRefCountPtrT<ZVTorrent> torrent, int refresh_ms,
                                       QWidget* parent)
    : ZVPage(parent), m_caption(std::move(caption)), m_torrent(std::move(torrent)) {
  m_timer.setInterval(refresh_ms);
  connect(&m_timer, &QTimer::timeout, this, [this] { Refresh(); });
}

void ZVPPgTorrentDetail::OnSetActive() {
  // A period of 0 means no timed refresh. Without this test a QTimer of 0 ms would fire on every
  // pass of the event loop. The immediate Refresh is skipped as well.
  if (m_timer.interval() <= 0) return;
  m_timer.start();
  Refresh();
}

void ZVPPgTorrentDetail::OnKillActive() { m_timer.stop(); }

STorrentSheetCaptions TorrentSheetCaptions(uint32_t s) {
  STorrentSheetCaptions c;
  c.cancel = "Cancel";
  // The finished bit is tested first, so a word that also has the parked bit still reads "Finish"
  // and hides Park.
  if ((s & ZVTorrentState::kFinished) != 0) {
    c.cancel = "Finish";
    c.park = "Park";
    c.park_visible = false;
  } else if ((s & ZVTorrentState::kParked) != 0) {
    // Compares the whole word, not one bit: a parked word other than 6 reads "Unpark".
    c.park = s == 6 ? "Un-Cancel" : "Unpark";
  } else {
    c.park = "Park";
  }
  return c;
}

ZVPPgTorrentSheet::ZVPPgTorrentSheet(CRefCountPtrT<ZVTorrent> torrent, SHooks hooks, QWidget* parent)
    : ZVPage(parent),
      m_torrent(std::move(torrent)),
      m_hooks(std::move(hooks)),
      m_pages(new ZVSheet(this)),
      m_park(new QPushButton("Park", this)),
      m_cancel(new QPushButton("Cancel", this)),
      m_close(new QPushButton("Close Tab", this)) {
  // Captures the hook and the pointer by value, so calling it needs nothing from this sheet
  // object. It reads m_torrent because the parameter has been moved from. An empty hook gives a
  // null bar.
  auto find_bar = [avail = m_hooks.avail_bar, torrent = m_torrent.get()] {
    return avail ? avail(torrent) : CRefCountPtrT<ZVWidgetAvail>();
  };
  m_pages->AddPage(new ZVPPgTorrentStats(m_torrent, find_bar));
  m_pages->AddPage(new ZVPPgPeers(m_torrent, {}));
  m_pages->AddPage(new ZVPPgFiles(m_torrent, kFilesMs));
  m_pages->AddPage(new ZVPPgPieces(m_torrent, kPiecesMs));
  m_pages->AddPage(new ZVPPgTorrentHistogram(m_torrent, find_bar));
  // Every nested page once, last to first: each exists and Stats ends shown.
  m_pages->ActivateAll();

  connect(m_park, &QPushButton::clicked, this, &ZVPPgTorrentSheet::OnPark);
  connect(m_cancel, &QPushButton::clicked, this, &ZVPPgTorrentSheet::OnCancel);
  connect(m_close, &QPushButton::clicked, this, &ZVPPgTorrentSheet::OnCloseTab);
  m_captions.setInterval(kCaptionMs);
  connect(&m_captions, &QTimer::timeout, this, &ZVPPgTorrentSheet::UpdateCaptions);
  m_captions.start();
  // The first tick is a full kCaptionMs away, so the captions are set once by hand.
  UpdateCaptions();
}

// A name that is not valid UTF-8 is read again as Latin-1, where each byte maps to a character, so
// a lone byte E9 shows as é. The stateless decoder reports a sequence cut off at the end as an
// error instead of keeping it for a next call.
QString ZVPPgTorrentSheet::Caption() const {
  const std::string& name = m_torrent->name();
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoding happens on conversion to QString, so text must be a QString before hasError() is
  // asked.
  QString text = utf8(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
  return utf8.hasError() ? QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) : text;
}

ZVPPgTorrentDetail* ZVPPgTorrentSheet::Page(int index) const {
  return static_cast<ZVPPgTorrentDetail*>(m_pages->PageAt(index));
}

void ZVPPgTorrentSheet::OnSetActive() { UpdateCaptions(); }

// Each page's timer is stopped before its rows go, so no tick can refresh a page that has released
// them. The caption timer is not restarted by OnSetActive.
void ZVPPgTorrentSheet::ReleaseRows() {
  m_captions.stop();
  for (int i = 0; i < m_pages->PageCount(); ++i) {
    if (auto* page = dynamic_cast<ZVPPgTorrentDetail*>(m_pages->PageAt(i))) {
      page->OnKillActive();
      page->ReleaseRows();
    }
  }
}

void ZVPPgTorrentSheet::UpdateCaptions() {
  const STorrentSheetCaptions c = TorrentSheetCaptions(m_torrent->state());
  m_park->setText(c.park);
  m_park->setVisible(c.park_visible);
  m_cancel->setText(c.cancel);
}

void ZVPPgTorrentSheet::OnPark() {
  // Refused by the torrent once it is finished or closed.
  (void)m_torrent->SetParked(!m_torrent->IsParked());
  // Read back from the state, so a refused change leaves the captions true.
  UpdateCaptions();
}

void ZVPPgTorrentSheet::OnCancel() {
  // Holds the torrent past this page, which the tab's closing deletes later.
  CRefCountPtrT<ZVTorrent> torrent = m_torrent;
  if (m_hooks.cancel) {
    m_hooks.cancel(torrent);
  } else {
    (void)CancelTorrent(torrent);
  }
  if (m_hooks.close_tab) m_hooks.close_tab(torrent.get());
}

void ZVPPgTorrentSheet::OnCloseTab() {
  if (m_hooks.close_tab) m_hooks.close_tab(m_torrent.get());
}

// At 600 x 400 the nested sheet gets 596 x 375 and ends at y 377, and the buttons fill y 380 to
// 400 with Cancel starting at x 500. The max calls keep the sheet's size from going negative in a
// tiny window.
void ZVPPgTorrentSheet::resizeEvent(QResizeEvent* event) {
  ZVPage::resizeEvent(event);
  const int cx = event->size().width(), cy = event->size().height();
  m_pages->setGeometry(2, 2, std::max(0, cx - 4), std::max(0, cy - 25));
  m_park->setGeometry(5, cy - 20, 95, 20);
  m_close->setGeometry(115, cy - 20, 95, 20);
  m_cancel->setGeometry(cx - 100, cy - 20, 95, 20);
}
