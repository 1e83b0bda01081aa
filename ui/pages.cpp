#include "ui/pages.h"

#include <QFileInfo>
#include <algorithm>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/core.h"
#include "foundation/format.h"
#include "torrent/metainfo.h"
#include "ui/column_layout_view.h"

namespace {

constexpr int kNameColumnWidth = 180;

QString Bytes(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString Name(const ZVTorrent& torrent) { return Bytes(torrent.name()); }

}  // namespace

const char* const kTorrentColumnHeaders[kTorrentColumns] = {
    "Torrent Name", "Size",     "Up",        "Down",     "Junked",    "Left",   "Time",
    "ETA",          "Up BW",    "Down BW",   "Peer BW",  "Peers",     "Copies", "Completed",
    "Share",        "Pieces",   "Client ID", "Info Hash", "Status",   "Tracker Result", "Torrent File"};

ZVPlaceholderPage::ZVPlaceholderPage(QString caption, const QString& text, QWidget* parent)
    : ZVPage(parent), m_caption(std::move(caption)) {
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
}

ZVTorrentsPage::ZVTorrentsPage(ZVLayoutBinding* layout, QWidget* parent)
    : ZVPage(parent), m_layout(layout), m_list(new QTreeWidget(this)) {
  m_list->setColumnCount(kTorrentColumns);
  QStringList headers;
  for (const char* header : kTorrentColumnHeaders) headers << header;
  m_list->setHeaderLabels(headers);
  m_list->setRootIsDecorated(false);
  m_list->setUniformRowHeights(true);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setAllColumnsShowFocus(true);
  QHeaderView* header = m_list->header();
  header->setSectionsMovable(true);
  header->setStretchLastSection(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Each column starts as wide as its header text, except the name, which
  // is what a user looks for first.
  for (int c = 0; c < kTorrentColumns; ++c) m_list->resizeColumnToContents(c);
  header->resizeSection(0, std::max(header->sectionSize(0), kNameColumnWidth));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(m_list);
}

QHeaderView* ZVTorrentsPage::Header() const { return m_list->header(); }

void ZVTorrentsPage::OnSetActive() { m_layout->Bind(m_list->header()); }
void ZVTorrentsPage::OnKillActive() { m_layout->Unbind(m_list->header()); }

void ZVTorrentsPage::Refresh(const ZVCore& core) {
  const std::vector<CRefCountPtrT<ZVTorrent>> torrents = core.Torrents();
  while (m_list->topLevelItemCount() > static_cast<int>(torrents.size())) delete m_list->takeTopLevelItem(0);
  while (m_list->topLevelItemCount() < static_cast<int>(torrents.size())) m_list->addTopLevelItem(new QTreeWidgetItem);
  for (size_t i = 0; i < torrents.size(); ++i) {
    const ZVTorrent& t = *torrents[i];
    QTreeWidgetItem* row = m_list->topLevelItem(static_cast<int>(i));
    const ZVStats& stats = t.stats();
    auto set = [row](int column, const std::string& text) { row->setText(column, Bytes(text)); };
    row->setText(0, Name(t));
    set(1, FormatSize(t.total_size()));
    set(2, FormatAmount(stats.SentData(), stats.SentTotal()));
    set(3, FormatAmount(stats.ReceivedData(), stats.ReceivedTotal()));
    set(5, FormatSize(t.LeftBytes()));
    set(8, FormatRatePair(stats.SentDataRate(), stats.SentTotalRate()));
    set(9, FormatRatePair(stats.ReceivedDataRate(), stats.ReceivedTotalRate()));
    set(13, FormatCompletion(t.VerifiedCount(), t.piece_count()));
    set(17, QString::fromStdString(t.meta().InfoHashHex()).toUpper().toStdString());
    row->setText(20, QFileInfo(Bytes(t.torrent_path())).fileName());
  }
}

ZVTorrentTabPage::ZVTorrentTabPage(CRefCountPtrT<ZVTorrent> torrent, QWidget* parent)
    : ZVPage(parent), m_torrent(std::move(torrent)), m_text(new QLabel(this)) {
  m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_text);
  Refresh();
}

QString ZVTorrentTabPage::Caption() const { return Name(*m_torrent); }

QString ZVTorrentTabPage::Text() const { return m_text->text(); }

void ZVTorrentTabPage::Refresh() {
  const ZVTorrent& t = *m_torrent;
  QStringList lines;
  lines << "Torrent: " + Name(t);
  lines << "Saved in: " + Bytes(t.SavePath());
  lines << "Size: " + Bytes(FormatSize(t.total_size())) + ", left: " + Bytes(FormatSize(t.LeftBytes()));
  lines << QString("Pieces: %1 checked, %2 verified of %3")
               .arg(t.CheckedCount())
               .arg(t.VerifiedCount())
               .arg(t.piece_count());
  lines << "Download: " + Bytes(FormatRate(t.stats().ReceivedDataRate()));
  lines << QString(t.IsFinished() ? "Finished" : (t.IsClosed() ? "Closed" : "Running"));
  m_text->setText(lines.join('\n'));
}
