/*
 * Shows the core's torrents as rows of a Qt table and runs menu commands on the selected ones. On
 * each refresh the list control hands the torrents to its model, which reads every row into a
 * plain figures struct; cell texts, sort order, row colour and the closed-torrent filter are all
 * worked out from that struct, not from the live torrent. The availability bars are the exception:
 * the model keeps one per row and updates it when its cell is painted. Commands travel the other
 * way, from the selection to the torrents or out through the optional hooks, which are tested
 * before use. The page drives it all with a timer that runs only while the page is active.
 */
#include "ui/torrent_list.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QStringDecoder>
#include <algorithm>
#include <bit>
#include <utility>

#include "core/prefs.h"
#include "core/torrent_assembly.h"
#include "core/torrent_wiring.h"
#include "foundation/format.h"
#include "peer/client_id.h"
#include "peer/torrent_peers.h"
#include "platform/executor.h"
#include "ui/bar_counts.h"
#include "ui/column_layout_view.h"

namespace {

// A lower bound: the constructor keeps the width fitted to the header when that is larger.
constexpr int kNameWidth = 180;
// A set width, because the "Pieces" cell is painted and has no sample text to measure.
constexpr int kBarWidth = 100;

// The longest texts the columns usually show (the "Both" forms, sizes up to
// a thousand megabytes, rates to a thousand megabytes a second), which the
// columns start wide enough to read.
constexpr std::pair<int, const char*> kColumnSamples[] = {
    {ZVTorrentColumn::kSize, "1023.999MB"},
    {ZVTorrentColumn::kUp, "1023.999MB (1023.999MB)"},
    {ZVTorrentColumn::kDown, "1023.999MB (1023.999MB)"},
    {ZVTorrentColumn::kJunked, "1023.99KB (9999c, 999p)"},
    {ZVTorrentColumn::kLeft, "1023.999MB"},
    {ZVTorrentColumn::kUpBw, "999.999MB/s (999.999MB/s)"},
    {ZVTorrentColumn::kDownBw, "999.999MB/s (999.999MB/s)"},
    {ZVTorrentColumn::kPeerBw, "999.999MB/s"},
    {ZVTorrentColumn::kPeers, "999 (999)"},
    {ZVTorrentColumn::kCopies, "99 + 100.000%"},
    {ZVTorrentColumn::kCompleted, "100.000%"},
    {ZVTorrentColumn::kClientId, "ZorvaneTorrent D.e.m.o"},
    {ZVTorrentColumn::kInfoHash, "0123456789ABCDEF0123456789ABCDEF01234567"},
    {ZVTorrentColumn::kTrackerResult, "999 new, 999 updated, 999 dropped."},
    {ZVTorrentColumn::kTorrentFile, "A torrent's file.torrent"},
};

// Names and paths are bytes: UTF-8 where they are valid UTF-8, else Latin-1,
// so that no byte is lost or shown as a replacement character.
QString Text(const std::string& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes count as an error, instead of being
  // held back for a further call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // The decoding happens in the conversion to QString above, so the error can be asked for only
  // after it. A lone byte 0xE9, for example, is not valid UTF-8 and comes out as the Latin-1
  // letter é.
  if (utf8.hasError()) return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return text;
}

// For text the program formats itself. Each byte becomes one character, so UTF-8 text from a
// torrent has to go through Text instead.
QString Ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Gives 40 characters for the 20 bytes, the high half of each byte first and leading zeros kept:
// the byte 0x0A becomes "0A".
QString HexUpper(const std::array<uint8_t, 20>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  QString out;
  out.reserve(40);
  for (uint8_t b : bytes) {
    out += QChar(kDigits[b >> 4]);
    out += QChar(kDigits[b & 15]);
  }
  return out;
}

// The file name of a path, without its folders.
QString FileNameOf(const QString& path) {
  // Only '/' counts as a separator. A path without one is returned whole, and one that ends in '/'
  // gives an empty name.
  const qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.mid(slash + 1);
}

int CompareBytes(const std::array<uint8_t, 20>& a, const std::array<uint8_t, 20>& b) {
  return CompareValues(a, b);  // element by element, as unsigned bytes
}

}  // namespace

// The position of a title is its column number, so the order and the count must match the
// ZVTorrentColumn constants and kCount.
QStringList TorrentColumnHeaders() {
  return {"Torrent Name", "Size",    "Up",        "Down",      "Junked", "Left",           "Up BW",
          "Down BW",      "Peer BW", "Time",      "ETA",       "Peers",  "Copies",         "Completed",
          "Share",        "Pieces",  "Client ID", "Info Hash", "Status", "Tracker Result", "Torrent File"};
}

// The values are read one after another while other threads may go on working, so two figures of
// one row can stem from slightly different moments.
STorrentFigures ReadTorrentFigures(ZVTorrent& torrent, const STorrentFigures* previous) {
  STorrentFigures f;
  f.name = Text(torrent.name());
  f.torrent_path = Text(torrent.torrent_path());
  f.total_size = torrent.total_size();
  f.info_hash = torrent.info_hash();
  f.peer_id = torrent.peer_id();

  const ZVStats& stats = torrent.stats();
  f.sent_data = stats.SentData();
  f.sent_total = stats.SentTotal();
  f.received_data = stats.ReceivedData();
  f.received_total = stats.ReceivedTotal();
  f.junk_bytes = stats.JunkBytes();
  f.junk_chunks = stats.JunkChunks();
  f.junk_pieces = stats.JunkPieces();
  f.sent_data_rate = stats.SentDataRate();
  f.sent_total_rate = stats.SentTotalRate();
  f.received_data_rate = stats.ReceivedDataRate();
  f.received_total_rate = stats.ReceivedTotalRate();
  f.announced_rate = stats.AnnouncedRate();
  f.left = torrent.LeftBytes();

  // The peer map is counted under the peer lock, which the periodic run may
  // hold for a while: the window does not wait for it.
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(torrent);
  // Without an assembly there is no peer map to ask, and the count keeps its default of 0.
  if (CRefCountPtrT<ZVTorrentPeers> peers = assembly ? assembly->Peers() : nullptr) {
    ZVTorrentPeers::SCounts counts;
    if (peers->TryCounts(counts)) {
      f.peers = counts.peers;
    } else if (previous != nullptr) {
      // Keeps the last known count, so that a busy lock does not make the column drop to 0 for one
      // refresh.
      f.peers = previous->peers;
    }
  }
  // Clamped before the conversion, since a negative count would turn into a huge unsigned number.
  f.connections = static_cast<uint32_t>(std::max(0, torrent.limits().ConnectionsInUse()));

  // The statistics the periodic run keeps; the bit field of the pieces above
  // the minimum is built from the counts as they are now.
  const CIntVector& availability = torrent.availability();
  // With no pieces there is no lowest count to take, so 0 stands in for it.
  f.min_availability = availability.Empty() ? 0 : availability.GetStatistics().min;
  // Together with the minimum this makes the "Copies" text: piece counts of 2, 3, 2 and 5 give a
  // minimum of 2 and 2 pieces above it.
  f.above_min = CBitField::FromAbove(availability, f.min_availability).Count();
  f.pieces = torrent.piece_count();
  f.verified = torrent.VerifiedCount();
  // A piece counts here only when its bit is set in both fields, unlike the verified count above,
  // which the "Completed" text uses.
  f.checked_and_verified = CountBoth(torrent.checked_bits(), torrent.verified_bits());
  f.state = torrent.state();

  // The tracker goes away on another thread when the torrent closes: the
  // reference taken here keeps it while it is read.
  if (CRefCountPtrT<ZVTracker> tracker = assembly ? assembly->Tracker() : nullptr) {
    // The two tracker fields below mean something only while this is set; otherwise they keep
    // their defaults.
    f.has_tracker = true;
    f.tracker_processed = tracker->ReplyProcessed();
    f.tracker_status = Text(tracker->Status());
    // Which URL answered: a torrent lists several, over http, https and udp.
    if (const std::string answered = tracker->AnsweredUrl(); !answered.empty())
      f.tracker_status += QStringLiteral(" (") + Text(answered) + QStringLiteral(")");
  }
  return f;
}

// Works from the figures alone and touches no torrent, so it needs no lock. The amount and rate
// cells pass both the data and the total value to the formatter.
QString TorrentColumnText(const STorrentFigures& f, int column, uint32_t peer_id_style) {
  using namespace ZVTorrentColumn;
  switch (column) {
    case kName: return f.name;
    case kSize: return Ascii(FormatSize(f.total_size));
    case kUp: return Ascii(FormatAmount(f.sent_data, f.sent_total));
    case kDown: return Ascii(FormatAmount(f.received_data, f.received_total));
    case kJunked:
      return QString("%1 (%2c, %3p)").arg(Ascii(FormatSize(f.junk_bytes))).arg(f.junk_chunks).arg(f.junk_pieces);
    case kLeft: return Ascii(FormatSize(f.left));
    case kUpBw: return Ascii(FormatRatePair(f.sent_data_rate, f.sent_total_rate));
    case kDownBw: return Ascii(FormatRatePair(f.received_data_rate, f.received_total_rate));
    case kPeerBw: return Ascii(FormatRate(f.announced_rate));
    case kPeers: return QString("%1 (%2)").arg(f.peers).arg(f.connections);
    case kCopies: {
      // The share of pieces above the minimum, with a torrent of no pieces guarded against
      // division by zero. A minimum of 2 with 3 of 8 pieces above it reads "2 + 37.500%".
      const double share = f.pieces == 0 ? 0.0 : 100.0 * f.above_min / f.pieces;
      // QString::number writes '.' whatever the locale.
      return QString("%1 + %2%").arg(f.min_availability).arg(QString::number(share, 'f', 3));
    }
    case kCompleted: return Ascii(FormatCompletion(f.verified, f.pieces));
    case kClientId: {
      const SPeerId id = f.peer_id;
      return Ascii(FormatPeerId(&id, peer_id_style));
    }
    case kInfoHash: return HexUpper(f.info_hash);
    case kTrackerResult: return f.has_tracker ? f.tracker_status : QString();
    case kTorrentFile: return FileNameOf(f.torrent_path);
    default: return QString();  // "Time", "ETA", "Share", "Status" stay empty; "Pieces" is painted
  }
}

QStringList TorrentColumnTexts(const STorrentFigures& f, uint32_t peer_id_style) {
  QStringList t;
  // Columns without text add an empty string, so the index in the list stays the column number.
  for (int c = 0; c < ZVTorrentColumn::kCount; ++c) t << TorrentColumnText(f, c, peer_id_style);
  return t;
}

// Row parity gives the striping: odd rows are slightly lighter in the red shades and slightly
// darker in the white ones.
QColor TorrentRowColour(int32_t m, int row, bool tracker_pending) {
  QColor colour;
  if (m < 4) {
    // A negative count is treated as 0, because shifting by a negative amount is undefined.
    const int shift = std::max(0, m);
    // Green and blue rise as copies are added, which fades the red: on even rows m of 0, 1, 2 and
    // 3 gives 0, 112, 168 and 196. Odd rows add 16, so the highest value is 212 and stays within a
    // colour's range.
    const int gb = 224 - (224 >> shift) + 16 * (row % 2);
    colour = QColor(255, gb, gb);
  } else {
    colour = row % 2 == 0 ? QColor(255, 255, 255) : QColor(239, 239, 239);
  }
  // Done last so that it applies to both branches: white becomes (255, 255, 0), and the red of m =
  // 1 on an even row becomes (255, 112, 0).
  if (tracker_pending) colour.setBlue(0);
  return colour;
}

int CompareTorrentFigures(const STorrentFigures& a, const STorrentFigures& b, int column) {
  using namespace ZVTorrentColumn;
  switch (column) {
    case kName: return a.name.compare(b.name, Qt::CaseInsensitive);
    // Compares the whole path, folders included, although the cell shows only the file name.
    case kTorrentFile: return a.torrent_path.compare(b.torrent_path, Qt::CaseInsensitive);
    case kSize: return CompareLargerFirst(a.total_size, b.total_size);
    // The total is the key for the amounts, and likewise for the rates below, whichever style the
    // cells are shown in.
    case kUp: return CompareLargerFirst(a.sent_total, b.sent_total);
    case kDown: return CompareLargerFirst(a.received_total, b.received_total);
    case kLeft: return CompareLargerFirst(a.left, b.left);
    case kUpBw: return CompareLargerFirst(a.sent_total_rate, b.sent_total_rate);
    case kDownBw: return CompareLargerFirst(a.received_total_rate, b.received_total_rate);
    case kPeerBw: return CompareLargerFirst(a.announced_rate, b.announced_rate);
    case kPeers: return CompareLargerFirst(a.peers, b.peers);
    case kCopies:
    // Only the minimum counts: rows reading "2 + 10.000%" and "2 + 90.000%" compare as equal.
    case kPieces: return CompareLargerFirst(a.min_availability, b.min_availability);
    // Cross-multiplying avoids division and rounding: 3 of 4 pieces against 5 of 8 compares 3 * 8
    // = 24 with 5 * 4 = 20, so the first is further along. The products are 64 bits wide because
    // two 32-bit counts can overflow 32 bits. A piece count of 0 is taken as 1, so that a torrent
    // without pieces does not wipe out the other side's product.
    case kCompleted: {
      // Fractions of all pieces, compared exactly.
      const uint64_t left = uint64_t{a.checked_and_verified} * std::max(b.pieces, 1u);
      const uint64_t right = uint64_t{b.checked_and_verified} * std::max(a.pieces, 1u);
      return CompareLargerFirst(left, right);
    }
    case kClientId: return CompareBytes(a.peer_id, b.peer_id);
    case kInfoHash: return CompareBytes(a.info_hash, b.info_hash);
    default: return 0;
  }
}

std::vector<SMenuEntry> TorrentMenuEntries(const STorrentMenuState& s) {
  using namespace ZVTorrentCommand;
  // Without a marked torrent only "Global Preferences" and the style entries stay usable, as they
  // do not depend on a torrent.
  const bool t = s.marked;
  return {
      // A finished torrent cannot be parked: the changed state word would
      // make its tracker announce "completed" again.
      SMenuEntry::Command(kPark, t && s.parked ? "Unpark" : "Park", t && !s.finished),
      SMenuEntry::Command(kOpenTab, "Open Torrent Tab", t && !s.has_tab),
      SMenuEntry::Command(kCloseTab, "Close Torrent Tab", t && s.has_tab),
      SMenuEntry::Command(kGlobalPreferences, "Global Preferences"),
      SMenuEntry::Command(kDetails, "Details", t),
      SMenuEntry::Separator(),
      SMenuEntry::Command(kCancel, "Cancel", t),
      SMenuEntry::Separator(),
      SMenuEntry::Submenu("Speed/Rate Style", {SMenuEntry::Radio(kStyleBoth, "Both", s.bw_style == 0),
                                               SMenuEntry::Radio(kStyleData, "Data", s.bw_style == 1),
                                               SMenuEntry::Radio(kStyleTotal, "Total", s.bw_style == 2)}),
  };
}

// ---- Model -------------------------------------------------------------------

ZVTorrentListModel::ZVTorrentListModel(QObject* parent) : ZVObjectTableModel(TorrentColumnHeaders(), parent) {}

// Tests the closed flag within the low byte of the state word. A closed torrent is thus not shown
// even if the core's set still holds it.
bool ZVTorrentListModel::Shown(const STorrentFigures& f) const {
  return (f.state & 0xFF & ZVTorrentState::kClosed) == 0;
}

// The style is sampled once per refresh, so that all rows written in it use the same one even if
// the preference changes. Without a callback it is 0.
void ZVTorrentListModel::BeforeRefresh() { m_style = peer_id_style ? peer_id_style() : 0; }

// Must wait until the rows are written: Write compares the two styles, and setting this earlier
// would leave the remaining rows with client IDs in the old style.
void ZVTorrentListModel::AfterRefresh() { m_writtenStyle = m_style; }

// The previous figures are passed on because the peer count falls back to them while the peer lock
// is taken.
STorrentFigures ZVTorrentListModel::Read(ZVTorrent& torrent, const STorrentFigures* previous) const {
  return reader ? reader(torrent, previous) : ReadTorrentFigures(torrent, previous);
}

void ZVTorrentListModel::Write(const STorrentFigures& f, std::vector<QString>& texts, bool inserted) const {
  using namespace ZVTorrentColumn;
  // Written once: the name, size, file, info hash, and the client ID unless
  // the peer-ID style changed since it was written.
  static constexpr int kOnInsert[] = {kName, kSize, kInfoHash, kTorrentFile};
  static constexpr int kEveryRefresh[] = {kUp,     kDown,  kJunked, kLeft,      kUpBw,         kDownBw,
                                          kPeerBw, kPeers, kCopies, kCompleted, kTrackerResult};
  // The texts are indexed by column number without a check, so the vector must already hold an
  // entry for every column.
  auto write = [&](int c) { texts[static_cast<size_t>(c)] = TorrentColumnText(f, c, m_style); };
  if (inserted) {
    for (int c : kOnInsert) write(c);
  }
  // A new row needs its client ID in any case; an existing one gets it again only in the refresh
  // that follows a style change.
  if (inserted || m_style != m_writtenStyle) write(kClientId);
  for (int c : kEveryRefresh) write(c);
}

int ZVTorrentListModel::Compare(const STorrentFigures& a, const STorrentFigures& b, int column) const {
  return CompareTorrentFigures(a, b, column);
}

// The has_tracker test matters: without a tracker tracker_processed stays false, and the row would
// be coloured as if a reply were pending.
QVariant ZVTorrentListModel::Background(const STorrentFigures& f, int row) const {
  return TorrentRowColour(f.min_availability, row, f.has_tracker && !f.tracker_processed);
}

// The pointer serves only as a key and is not followed. Looking up an unknown torrent gives null
// and adds no entry.
CRefCountPtrT<ZVWidgetAvail> ZVTorrentListModel::FindAvailBar(const ZVTorrent* torrent) const {
  auto it = m_bars.find(torrent);
  return it == m_bars.end() ? CRefCountPtrT<ZVWidgetAvail>() : it->second;
}

QVariant ZVTorrentListModel::BarImage(const CRefCountPtrT<ZVTorrent>& torrent, int column) const {
  // An empty value means that the cell has no image, which holds for every other column and for a
  // torrent without a bar.
  if (column != ZVTorrentColumn::kPieces) return {};
  auto it = m_bars.find(torrent.get());
  if (it == m_bars.end()) return {};
  // Asked just before the cell is painted: the bar is brought up to date
  // here, which costs nothing while the availability stands still.
  it->second->Update();
  return it->second->Image();
}

// The key is the bare address, so the entry must go with the row; otherwise a later torrent at the
// same address could find a bar that is not its own.
void ZVTorrentListModel::RowAdded(const CRefCountPtrT<ZVTorrent>& torrent) {
  m_bars[torrent.get()] = MakeRef<ZVWidgetAvail>(MakeTorrentBarSource(torrent));
}

void ZVTorrentListModel::RowRemoved(const CRefCountPtrT<ZVTorrent>& torrent) {
  // Drops only the model's reference: a page that holds the bar keeps it alive. By the time the
  // callback runs, FindAvailBar already gives null for this torrent.
  m_bars.erase(torrent.get());
  if (removed) removed(torrent);
}

// ---- List view -----------------------------------------------------------------

bool CancelTorrent(CRefCountPtrT<ZVTorrent> torrent) {
  // Null gives false, just as a refused submission does. Otherwise the reference moves into the
  // work item, which keeps the torrent alive until Close has run, even if its row has gone by
  // then.
  if (!torrent) return false;
  // Close leaves the core's set, which asks for the configuration save; the
  // preferences carry it out once, on the main thread.
  return WorkExecutor().Submit([torrent = std::move(torrent)] { torrent->Close(); });
}

ZVTorrentListCtrl::ZVTorrentListCtrl(STorrentListHooks hooks, QWidget* parent)
    : QTableView(parent), m_hooks(std::move(hooks)), m_model(this) {
  // May be empty, in which case the model reads with ReadTorrentFigures.
  m_model.reader = m_hooks.read;
  m_model.peer_id_style = [this] {
    // The preferences are asked for at each call and the pointer is not kept, so they may appear
    // or go away during the list's life.
    ZVPrefs* prefs = m_hooks.prefs ? m_hooks.prefs() : nullptr;
    return prefs ? prefs->PeerIdStyle() : 0u;
  };
  // Closes the tab whenever a row goes, also when the torrent was not cancelled from this list.
  m_model.removed = [this](const CRefCountPtrT<ZVTorrent>& torrent) {
    if (m_hooks.close_tab) m_hooks.close_tab(torrent.get());
  };
  SetUpListView(*this);
  // Has to come before the sizing below, since the header has no sections to resize until a model
  // is set.
  setModel(&m_model);
  setItemDelegateForColumn(ZVTorrentColumn::kPieces, new ZVBarDelegate(this));
  // The starting point for the widths: the name column below takes the larger of this result and
  // its own minimum.
  FitColumnsToHeaders(*this);
  // The name column starts wide enough to read a name.
  horizontalHeader()->resizeSection(ZVTorrentColumn::kName,
                                    std::max(horizontalHeader()->sectionSize(ZVTorrentColumn::kName), kNameWidth));
  for (const auto& [column, sample] : kColumnSamples) WidenColumnToText(*this, column, QString::fromLatin1(sample));
  horizontalHeader()->resizeSection(ZVTorrentColumn::kPieces, kBarWidth);
  // Stays hidden until the first click on a header, when OnHeaderClicked turns it on.
  horizontalHeader()->setSortIndicatorShown(false);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &ZVTorrentListCtrl::OnHeaderClicked);
  // Qt emits this signal only under the Qt::CustomContextMenu policy.
  connect(this, &QWidget::customContextMenuRequested, this, &ZVTorrentListCtrl::ShowMenu);
  connect(this, &QAbstractItemView::doubleClicked, this, &ZVTorrentListCtrl::OnDoubleClicked);
}

void ZVTorrentListCtrl::Refresh() {
  ZVPrefs* prefs = m_hooks.prefs ? m_hooks.prefs() : nullptr;
  // Leaves before the model is touched, so rows already shown stay as they are.
  if (!m_hooks.torrents || prefs == nullptr) return;
  m_model.Refresh(m_hooks.torrents());
}

void ZVTorrentListCtrl::OnHeaderClicked(int column) {
  // The model settles the column and direction first and the header then mirrors them; reading
  // SortOrder before this call would show the former direction.
  m_model.SortBy(column);
  // "Ascending" shows the list's own first-value-first order.
  QHeaderView* header = horizontalHeader();
  header->setSortIndicatorShown(true);
  header->setSortIndicator(column, m_model.SortOrder().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

CRefCountPtrT<ZVTorrent> ZVTorrentListCtrl::Marked() const {
  // A negative row means that nothing is marked. The selection model is null until a model has
  // been set on the view.
  const int row = selectionModel() ? SelectionMark(*selectionModel()) : -1;
  return row < 0 ? CRefCountPtrT<ZVTorrent>() : m_model.ObjectAt(row);
}

std::vector<CRefCountPtrT<ZVTorrent>> ZVTorrentListCtrl::Selected() const {
  std::vector<CRefCountPtrT<ZVTorrent>> out;
  if (!selectionModel()) return out;
  // Counted references are collected instead of rows, so a command can go on working through them
  // even if rows move or vanish meanwhile.
  for (int row : SelectedRows(*selectionModel())) out.push_back(m_model.ObjectAt(row));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.get() < b.get(); });
  return out;
}

STorrentMenuState ZVTorrentListCtrl::MenuState() const {
  STorrentMenuState s;
  ZVPrefs* prefs = m_hooks.prefs ? m_hooks.prefs() : nullptr;
  // Without preferences the style in force for the formatting is shown as the chosen one.
  s.bw_style = prefs ? static_cast<int>(prefs->BwStyle()) : GetBwStyle();
  if (CRefCountPtrT<ZVTorrent> t = Marked()) {
    s.marked = true;
    s.parked = t->IsParked();
    s.finished = t->IsFinished();
    // Without the hook the torrent counts as having no tab, so the menu offers to open one and not
    // to close one.
    s.has_tab = m_hooks.has_tab && m_hooks.has_tab(t.get());
  }
  return s;
}

void ZVTorrentListCtrl::OnCommand(int id) {
  using namespace ZVTorrentCommand;
  // Taken once, before a command changes anything, so that the whole command works with the same
  // mark.
  const CRefCountPtrT<ZVTorrent> mark = Marked();
  switch (id) {
    case kPark: {
      // Every selected torrent follows the mark.
      const bool park = mark && !mark->IsParked();
      // With a running mark and one parked torrent in the selection, all end up parked: the state
      // is set, not toggled for each.
      for (const auto& t : Selected()) (void)t->SetParked(park);
      break;
    }
    case kCancel:
      for (const auto& t : Selected()) {
        if (m_hooks.cancel) {
          m_hooks.cancel(t);
        } else {
          (void)CancelTorrent(t);
        }
        // Does not wait for the torrent to close, which by default happens on the executor. The
        // row's later removal calls this hook again, so it must accept a torrent whose tab is
        // already gone.
        if (m_hooks.close_tab) m_hooks.close_tab(t.get());
      }
      break;
    case kCloseTab:
      for (const auto& t : Selected()) {
        // The selection may include torrents without a tab, since the menu entry depends on the
        // mark alone.
        if (m_hooks.close_tab) m_hooks.close_tab(t.get());
      }
      break;
    case kOpenTab:
      for (const auto& t : Selected()) {
        if (t == mark) continue;
        if (m_hooks.open_tab) m_hooks.open_tab(t);
      }
      // The mark's tab last, so that it is the one shown.
      if (mark && m_hooks.show_tab) m_hooks.show_tab(mark);
      break;
    case kDetails:
      // Concerns the mark only; the rest of the selection is left out.
      if (mark && m_hooks.show_tab) m_hooks.show_tab(mark);
      break;
    case kGlobalPreferences:
      if (m_hooks.open_config) m_hooks.open_config();
      break;
    case kStyleBoth:
    case kStyleData:
    case kStyleTotal: {
      // Maps the command IDs 7, 8 and 9 to the styles 0, 1 and 2, the values the menu's radio
      // entries test. The three IDs must therefore stay consecutive and in this order.
      const uint32_t style = static_cast<uint32_t>(id - kStyleBoth);
      ZVPrefs* prefs = m_hooks.prefs ? m_hooks.prefs() : nullptr;
      if (prefs != nullptr && prefs->BwStyle() != style) {
        prefs->SetBwStyle(style);
        // Rewrites the amount and rate texts at once, instead of leaving them in the old style
        // until the timer fires.
        Refresh();
      }
      break;
    }
    default: break;
  }
}

void ZVTorrentListCtrl::ShowMenu(const QPoint& pos) {
  // The entries reflect the selection at this moment, whereas OnCommand reads it again when an
  // entry is chosen.
  QMenu* menu = BuildMenu(
      MenuEntries(), [this](int id) { OnCommand(id); }, this);
  // popup returns while the menu is still open, so the menu has to delete itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // For a scroll area such as this view the position is relative to the viewport, not to the whole
  // widget.
  menu->popup(viewport()->mapToGlobal(pos));
}

// Goes by the selection mark and not by the index clicked, the same way as "Details".
void ZVTorrentListCtrl::OnDoubleClicked(const QModelIndex& /*index*/) {
  if (CRefCountPtrT<ZVTorrent> mark = Marked(); mark && m_hooks.show_tab) m_hooks.show_tab(mark);
}

// ---- Page ----------------------------------------------------------------------

ZVPPgTorrents::ZVPPgTorrents(STorrentListHooks hooks, ZVLayoutBinding* layout, QWidget* parent)
    : ZVPage(parent),
      m_layout(layout),
      m_list(new ZVTorrentListCtrl(hooks, this)),
      m_note(new QLabel("This space is intentionally left blank :)", this)),
      m_config(new QPushButton("Config", this)) {
  // The lambda holds its own copy of the hook, as the constructor's parameter is gone when the
  // button is clicked.
  connect(m_config, &QPushButton::clicked, this, [open = hooks.open_config] {
    if (open) open();
  });
  // Only sets the interval; OnSetActive starts the timer.
  m_timer.setInterval(kRefreshMs);
  connect(&m_timer, &QTimer::timeout, this, [this] { m_list->Refresh(); });
}

QHeaderView* ZVPPgTorrents::Header() const { return m_list->horizontalHeader(); }

void ZVPPgTorrents::OnSetActive() {
  m_timer.start();
  // The timer first fires after a full interval, so without this call the page would show old rows
  // for 3 seconds.
  m_list->Refresh();
  if (m_layout) m_layout->Bind(Header());
}

// Undoes OnSetActive: refreshing stops with the rows left as they were, and the layout lets go of
// the same header it was bound to.
void ZVPPgTorrents::OnKillActive() {
  m_timer.stop();
  if (m_layout) m_layout->Unbind(Header());
}

void ZVPPgTorrents::resizeEvent(QResizeEvent* event) {
  ZVPage::resizeEvent(event);
  const int cx = event->size().width(), cy = event->size().height();
  // Keeps a strip of 25 pixels free at the bottom for the note and the button. At 400 by 300 the
  // list is 275 high, the note is 300 wide at y = 278, and the button spans x = 320 to 390. The
  // lower bounds of 0 keep a very small page from giving negative sizes.
  m_list->setGeometry(0, 0, cx, std::max(0, cy - 25));
  m_note->setGeometry(0, cy - 22, std::max(0, cx - 100), 20);
  m_config->setGeometry(cx - 80, cy - 22, 70, 20);
}
