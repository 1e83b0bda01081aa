/*
 * Lists a torrent's active pieces in a sortable table with age, availability, score and chunk
 * progress. A refresh first asks for the active pieces and leaves the rows alone if it is refused.
 * It then fixes one tick for the pass, lends the reader the torrent's peer side through m_peers,
 * and has the model turn each piece into an SPieceFigures from which texts and colours are made.
 * Chunk bars instead follow the live piece and are updated on painting. Construction and refresh
 * must happen on the main thread, which both assert.
 */
#include "ui/piece_list.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <algorithm>
#include <bit>

#include "core/torrent_assembly.h"
#include "foundation/format.h"
#include "foundation/thread_check.h"
#include "peer/torrent_peers.h"
#include "platform/tick.h"

namespace {

constexpr int kBarWidth = 160;

QString Ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The set bits of a field another thread may be setting: words read, never
// written (the spare bits past the end are always clear).
uint32_t ReadOnlyCount(const CBitField& bits) {
  uint32_t n = 0;
  for (uint32_t w = 0; w < bits.WordCount(); ++w) n += static_cast<uint32_t>(std::popcount(bits.Word(w)));
  return n;
}

}  // namespace

QStringList PieceColumnHeaders() {
  return {"Piece#", "Chunks", "Size", "Age", "Avail", "Score", "Completed", "Chunks"};
}

// Torrent and selection are optional: without them availability and score keep the defaults of
// SPieceFigures.
SPieceFigures ReadPieceFigures(const ZVPiece& piece, ZVTorrent* torrent, const ZVPieceSelection* selection,
                               uint32_t now) {
  SPieceFigures f;
  f.index = piece.Index();
  f.chunks = piece.ChunkCount();
  f.held_chunks = piece.HeldChunkCount();
  f.size = piece.Length();
  f.age = now - piece.CreatedTick();
  // Capping at the chunk count keeps the completion at 100% or below: 20 set bits against 16
  // chunks count as 16.
  f.received = std::min(ReadOnlyCount(piece.ReceivedBits()), f.chunks);
  f.hash_failed = piece.State() == ZVPieceState::HashFailed;
  if (torrent != nullptr) f.availability = torrent->availability().Get(f.index);
  if (selection != nullptr) f.score = selection->SelectionWeight(f.index);
  return f;
}

QString PieceColumnText(const SPieceFigures& f, int column) {
  using namespace ZVPieceColumn;
  switch (column) {
    case kIndex: return QString::number(f.index);
    case kChunks: return QString::number(f.chunks);
    case kSize: return Ascii(FormatSize(f.size));
    case kAge: return Ascii(FormatDuration(f.age));
    case kAvail: return QString::number(f.availability);
    case kScore: return QString::number(f.score);
    case kCompleted: {
      // A piece without chunks shows 0.0% instead of dividing by zero. Starting with 100.0 makes
      // the whole calculation floating point: 1 of 3 chunks gives 33.3%, where integers would lose
      // the fraction.
      const double done = f.chunks == 0 ? 0.0 : 100.0 * f.received / f.chunks;
      // QString::number writes '.' whatever the locale.
      return QString::number(done, 'f', 1) + "%";
    }
    default: return {};
  }
}

// The tints add up. An odd row with a failed hash and availability 1 starts at 239, 255, 255,
// drops to 239, 223, 223 for the hash and loses another 96 blue, ending at 239, 223, 127. The
// lowest possible blue is 255 - 32 - 128 = 95, so no channel leaves QColor's range.
QColor PieceRowColour(int row, bool hash_failed, int32_t availability) {
  int red = 255, green = 255, blue = 255;
  if (row % 2 != 0) red = 239;
  if (hash_failed) {
    green -= 32;
    blue -= 32;
  }
  // Rarer pieces turn more yellow: availability 3 takes 32 off blue, 0 takes 128. Negative values
  // count as 0, which bounds the subtraction.
  if (availability < 4) blue -= 128 - 32 * std::max(availability, 0);
  return QColor(red, green, blue);
}

int ComparePieceFigures(const SPieceFigures& a, const SPieceFigures& b, int column) {
  using namespace ZVPieceColumn;
  switch (column) {
    case kIndex: return CompareLargerFirst(a.index, b.index);
    case kChunks: return CompareLargerFirst(a.held_chunks, b.held_chunks);
    case kSize: return CompareLargerFirst(a.size, b.size);
    case kAge: return CompareLargerFirst(a.age, b.age);
    // Availability alone sorts smallest first, which brings the rarest pieces to the top.
    case kAvail: return CompareValues(a.availability, b.availability);
    case kScore: return CompareLargerFirst(a.score, b.score);
    // Both go by the number of received chunks, not by percentage: 8 of 16 comes before 4 of 4.
    case kCompleted:
    case kChunkBar: return CompareLargerFirst(a.received, b.received);
    default: return 0;
  }
}

// ---- Model -------------------------------------------------------------------

ZVPieceListModel::ZVPieceListModel(QObject* parent) : ZVObjectTableModel(PieceColumnHeaders(), parent) {}

// Without a reader the ages still work, but nothing supplies availability or score.
SPieceFigures ZVPieceListModel::Read(ZVPiece& piece, const SPieceFigures* /*previous*/) const {
  return reader ? reader(piece, m_now) : ReadPieceFigures(piece, nullptr, nullptr, m_now);
}

void ZVPieceListModel::Write(const SPieceFigures& f, std::vector<QString>& texts, bool inserted) const {
  using namespace ZVPieceColumn;
  auto write = [&](int c) { texts[static_cast<size_t>(c)] = PieceColumnText(f, c); };
  // Index, chunk count and size are written once, when the row appears; the other texts are
  // rewritten at each refresh. The bar column gets no text because it is painted.
  if (inserted) {
    for (int c : {kIndex, kChunks, kSize}) write(c);
  }
  for (int c : {kAge, kAvail, kScore, kCompleted}) write(c);
}

int ZVPieceListModel::Compare(const SPieceFigures& a, const SPieceFigures& b, int column) const {
  return ComparePieceFigures(a, b, column);
}

QVariant ZVPieceListModel::Background(const SPieceFigures& f, int row) const {
  return PieceRowColour(row, f.hash_failed, f.availability);
}

// Hands out a counted reference, so the bar stays valid for the caller even if its row is removed.
CRefCountPtrT<ZVWidgetPieceChunks> ZVPieceListModel::FindBar(const ZVPiece* piece) const {
  auto it = m_bars.find(piece);
  return it == m_bars.end() ? CRefCountPtrT<ZVWidgetPieceChunks>() : it->second;
}

QVariant ZVPieceListModel::BarImage(const CRefCountPtrT<ZVPiece>& piece, int column) const {
  if (column != ZVPieceColumn::kChunkBar) return {};
  auto it = m_bars.find(piece.get());
  if (it == m_bars.end()) return {};
  // Updating here limits the drawing work to bars that are actually painted.
  it->second->Update();
  return it->second->Image();
}

void ZVPieceListModel::RowAdded(const CRefCountPtrT<ZVPiece>& piece) {
  m_bars[piece.get()] = MakeRef<ZVWidgetPieceChunks>(MakePieceBarSource(piece));
}

void ZVPieceListModel::RowRemoved(const CRefCountPtrT<ZVPiece>& piece) { m_bars.erase(piece.get()); }

// ---- List view -----------------------------------------------------------------

ZVPieceListCtrl::ZVPieceListCtrl(CRefCountPtrT<ZVTorrent> torrent, SHooks hooks, QWidget* parent)
    : QTableView(parent), m_torrent(std::move(torrent)), m_hooks(std::move(hooks)), m_model(this) {
  ZV_ASSERT_MAIN_THREAD();
  // m_peers is set only while Refresh runs, so a read at any other time finds no selection and
  // leaves the score at its default. The reader must be in place before the refresh that ends this
  // constructor.
  m_model.reader = [this](ZVPiece& piece, uint32_t now) {
    return ReadPieceFigures(piece, m_torrent.get(), m_peers ? &m_peers->Selection() : nullptr, now);
  };
  SetUpListView(*this);
  setModel(&m_model);
  setItemDelegateForColumn(ZVPieceColumn::kChunkBar, new ZVBarDelegate(this));
  FitColumnsToHeaders(*this);
  // Columns whose figures are wider than their headers start wide enough to
  // read them, and the bar wide enough to see it.
  for (const auto& [column, sample] :
       {std::pair{ZVPieceColumn::kSize, "1023.99KB"}, std::pair{ZVPieceColumn::kAge, "59m59s"},
        std::pair{ZVPieceColumn::kScore, "99999999"}}) {
    QHeaderView* header = horizontalHeader();
    // Taking the larger value never narrows a column below its header. A header of 50 pixels and a
    // sample of 62 give 62 + 12 = 74.
    header->resizeSection(column,
                          std::max(header->sectionSize(column), fontMetrics().horizontalAdvance(sample) + 12));
  }
  horizontalHeader()->resizeSection(ZVPieceColumn::kChunkBar, kBarWidth);
  horizontalHeader()->setSortIndicatorShown(false);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &ZVPieceListCtrl::OnHeaderClicked);
  // Comes last because it needs the reader and the model. If the pieces cannot be taken now, the
  // list starts empty and a later refresh fills it.
  Refresh();
}

uint32_t ZVPieceListCtrl::Now() const { return m_hooks.tick ? m_hooks.tick() : ZVGetTick(); }

bool ZVPieceListCtrl::Refresh() {
  ZV_ASSERT_MAIN_THREAD();
  std::vector<CRefCountPtrT<ZVPiece>> active;
  // A hook replaces the torrent entirely. With neither hook nor torrent this is false, so the rows
  // stay as they are.
  const bool taken = m_hooks.active ? m_hooks.active(active) : (m_torrent && m_torrent->TryActivePieces(active));
  if (!taken) return false;
  // One tick serves all rows, so their ages are measured against the same moment.
  m_model.SetTick(Now());
  const CRefCountPtrT<ZVTorrentAssembly> assembly = m_torrent ? ZVTorrentAssembly::Of(*m_torrent) : nullptr;
  // The counted reference keeps the peer side alive while the reader uses its selection. It is
  // released right after the pass, so an idle list does not prolong the peer side's life.
  m_peers = assembly ? assembly->Peers() : nullptr;
  m_model.Refresh(active);
  m_peers = nullptr;
  return true;
}

// Needs no access to the torrent, so it empties the list even when the active pieces cannot be
// taken.
void ZVPieceListCtrl::Clear() { m_model.Refresh({}); }

void ZVPieceListCtrl::OnHeaderClicked(int column) {
  // Ages compare against a fresh tick; the rows' texts follow at the next refresh.
  m_model.SetTick(Now());
  m_model.SortBy(column);
  QHeaderView* header = horizontalHeader();
  header->setSortIndicatorShown(true);
  header->setSortIndicator(column, m_model.SortOrder().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// ---- Page ----------------------------------------------------------------------

ZVPPgPieces::ZVPPgPieces(CRefCountPtrT<ZVTorrent> torrent, int refresh_ms, QWidget* parent)
    : ZVPPgTorrentDetail("Pieces", torrent, refresh_ms, parent), m_list(new ZVPieceListCtrl(torrent, {}, this)) {}

// The list's result is ignored: a refused attempt leaves the old rows until the next refresh.
void ZVPPgPieces::Refresh() {
  ZVPPgTorrentDetail::Refresh();
  (void)m_list->Refresh();
}

// Dropping the rows releases the pieces they hold while another page is shown.
void ZVPPgPieces::OnKillActive() {
  ZVPPgTorrentDetail::OnKillActive();
  m_list->Clear();
}

// The list is placed by hand over the whole page, as no layout does it.
void ZVPPgPieces::resizeEvent(QResizeEvent* event) {
  ZVPPgTorrentDetail::resizeEvent(event);
  m_list->setGeometry(0, 0, event->size().width(), event->size().height());
}
