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

ZVPlaceholderPage::ZVPlaceholderPage(QString caption, const QString& text, QWidget* parent)
    : ZVPage(parent), m_caption(std::move(caption)) {
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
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
