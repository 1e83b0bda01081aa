/*
 * Turns a torrent's peers into sortable table rows and carries the user's menu choices back to
 * them. A refresh copies the peer references out without waiting for the lock, then reads each
 * peer into an SPeerFigures; texts, sort order and status flags come from that copy, not from the
 * live peer. The piece bars differ: they follow the peer itself and catch up when their cell is
 * painted. Menu choices go the other way, from the selected rows through IPeerCommands and by
 * default to the work executor.
 */
#include "ui/peer_list.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <algorithm>
#include <bit>

#include "core/engine.h"
#include "core/prefs.h"
#include "core/torrent_assembly.h"
#include "foundation/format.h"
#include "peer/client_id.h"
#include "peer/socket.h"
#include "peer/torrent_peers.h"
#include "platform/executor.h"

namespace {

// Each byte becomes one character, so bytes that are not valid UTF-8 cannot be rejected or
// replaced. Passing the size keeps zero bytes inside the text from ending it early.
QString Ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The number of set bits, without touching the field's cached count (an
// engine thread may be setting bits at the same time).
uint32_t CountSet(const CBitField& field) {
  uint32_t n = 0;
  const uint32_t words = field.WordCount();
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t word = field.Word(w);
    // Only the last word can reach past the end of the field, so it alone is masked. A field
    // without words skips the loop and counts 0.
    if (w + 1 == words) word &= field.LastWordMask();
    n += static_cast<uint32_t>(std::popcount(word));
  }
  return n;
}

// Two missing IDs compare equal. The early return also keeps the dereferences at the end away from
// an empty optional.
int CompareIds(const std::optional<SPeerId>& a, const std::optional<SPeerId>& b) {
  // A peer without an ID sorts before every ID.
  if (!a || !b) return CompareValues(a.has_value(), b.has_value());
  return CompareValues(*a, *b);  // element by element, as unsigned bytes
}

}  // namespace

// The order must match the ZVPeerColumn constants, since texts, sorting and widths address columns
// by number: "Score" is the thirteenth entry and kScore is 12.
QStringList PeerColumnHeaders() {
  return {"Address",   "Up",     "Down",      "Junked", "Up BW",         "Down BW", "Peer BW",
          "Completed", "Pieces", "Client ID", "Status", "Socket Status", "Score"};
}

// The values are read one after another while engine threads may go on changing the peer, so they
// are not one consistent snapshot: a total can already include bytes that the data figure read
// just before it lacks.
SPeerFigures ReadPeerFigures(const ZVPeer& peer) {
  SPeerFigures f;
  f.address = Ascii(peer.Address());
  f.port = peer.Port();
  const ZVStatsShort& stats = peer.Stats();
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
  f.have = CountSet(peer.Pieces());
  f.pieces = peer.Torrent().piece_count();
  f.id = peer.Id();
  // Kept as a number because PeerStatusText compares states by order, not by name.
  f.state = static_cast<int32_t>(peer.State());
  f.peer_choking = peer.PeerChoking();
  f.am_interested = peer.AmInterested();
  f.outstanding = static_cast<uint32_t>(peer.OutstandingCount());
  f.depth = peer.PipelineDepth();
  f.received_requests = static_cast<uint32_t>(peer.ReceivedRequestCount());
  // The socket object stays valid while this reference holds it, even when a
  // pool thread detaches it meanwhile.
  if (const CRefCountPtrT<ZVSocket> socket = peer.Socket()) {
    // Without a socket these three keep their defaults, and connected == false is what empties
    // both status columns.
    f.connected = true;
    f.incoming = socket->IsIncoming();
    f.socket_status = Ascii(socket->GetStatusText());
  }
  return f;
}

// A peer reached by an outgoing connection, in state 5, not choking, with am_interested set, 3
// outstanding of depth 10 and no received requests gives "[L][CON][CKd][IN][INd][3/10]".
QString PeerStatusText(const SPeerFigures& f) {
  if (!f.connected) return {};
  QString s = f.incoming ? "[R]" : "[L]";
  s += "[CON]";
  if (f.state < 6) s += "[CKd]";  // this side never unchokes: it does not upload
  if (f.peer_choking) s += "[CK]";
  if (f.am_interested) s += "[IN]";
  if (f.state > 4) s += "[INd]";
  if (!f.peer_choking) s += QString("[%1/%2]").arg(f.outstanding).arg(f.depth);
  // From state 6 on the count is shown even when it is zero, as "[0]"; below that it appears only
  // while requests are still held.
  if (f.state >= 6 || f.received_requests != 0) s += QString("[%1]").arg(f.received_requests);
  return s;
}

// Only the client ID depends on peer_id_style. It is passed in rather than looked up here, so that
// the model can use one style for all rows of a refresh.
QString PeerColumnText(const SPeerFigures& f, int column, uint32_t peer_id_style) {
  using namespace ZVPeerColumn;
  switch (column) {
    case kAddress: return QString("%1:%2").arg(f.address).arg(f.port);
    case kUp: return Ascii(FormatAmount(f.sent_data, f.sent_total));
    case kDown: return Ascii(FormatAmount(f.received_data, f.received_total));
    case kJunked:
      return QString("%1 (%2c, %3p)").arg(Ascii(FormatSize(f.junk_bytes))).arg(f.junk_chunks).arg(f.junk_pieces);
    case kUpBw: return Ascii(FormatRatePair(f.sent_data_rate, f.sent_total_rate));
    case kDownBw: return Ascii(FormatRatePair(f.received_data_rate, f.received_total_rate));
    case kPeerBw: return Ascii(FormatRate(f.announced_rate));
    case kCompleted: return Ascii(FormatCompletion(f.have, f.pieces));
    case kClientId: return Ascii(FormatPeerId(f.id, peer_id_style));
    case kStatus: return PeerStatusText(f);
    case kSocketStatus: return f.connected ? f.socket_status : QString();
    default: return {};  // "Pieces" is painted, "Score" stays empty
  }
}

QColor PeerRowColour(int row) { return row % 2 == 0 ? QColor(255, 255, 255) : QColor(239, 255, 239); }

// Amounts and rates sort by their total, not by the data figure: a row with 10 data and 50 total
// comes before one with 20 data and 30 total. Columns without a case compare equal, so they tell
// no rows apart.
int ComparePeerFigures(const SPeerFigures& a, const SPeerFigures& b, int column) {
  using namespace ZVPeerColumn;
  switch (column) {
    case kAddress: {
      // Byte-wise, later text first.
      const QByteArray left = a.address.toLatin1(), right = b.address.toLatin1();
      return CompareLargerFirst(left, right);
    }
    case kUp: return CompareLargerFirst(a.sent_total, b.sent_total);
    case kDown: return CompareLargerFirst(a.received_total, b.received_total);
    case kJunked: return CompareLargerFirst(a.junk_bytes, b.junk_bytes);
    case kUpBw: return CompareLargerFirst(a.sent_total_rate, b.sent_total_rate);
    case kDownBw: return CompareLargerFirst(a.received_total_rate, b.received_total_rate);
    case kPeerBw: return CompareLargerFirst(a.announced_rate, b.announced_rate);
    // Both columns use the plain piece count. The rows belong to one torrent and so share its
    // piece count, which makes this the same order as by percentage.
    case kCompleted:
    case kPieces: return CompareLargerFirst(a.have, b.have);
    case kClientId: return CompareIds(a.id, b.id);
    default: return 0;
  }
}

// The peer commands depend on the mark, while the style entries do not, as they concern the whole
// list. A style outside 0 to 2 leaves its submenu with no entry checked.
std::vector<SMenuEntry> PeerMenuEntries(const SPeerMenuState& s) {
  using namespace ZVPeerCommand;
  const bool m = s.marked;
  return {
      SMenuEntry::Command(kConnect, "Connect", m),
      SMenuEntry::Command(kDisconnect, "Disconnect", m),
      SMenuEntry::Command(kChoke, "Choke", m),
      SMenuEntry::Command(kUnchoke, "Unchoke", m),
      SMenuEntry::Command(kRemove, "Remove", m),
      SMenuEntry::Separator(),
      SMenuEntry::Submenu("PeerID Style", {SMenuEntry::Radio(kIdRaw, "RAW", s.peer_id_style == 0),
                                           SMenuEntry::Radio(kIdHex, "Hex", s.peer_id_style == 1),
                                           SMenuEntry::Radio(kIdText, "Text", s.peer_id_style == 2)}),
      SMenuEntry::Submenu("Speed/Rate Style", {SMenuEntry::Radio(kStyleBoth, "Both", s.bw_style == 0),
                                               SMenuEntry::Radio(kStyleData, "Data", s.bw_style == 1),
                                               SMenuEntry::Radio(kStyleTotal, "Total", s.bw_style == 2)}),
  };
}

// ---- Engine commands ---------------------------------------------------------

void ZVEnginePeerCommands::ChokeNow(ZVPeer& peer) {
  // The socket is taken once into a local reference, since another thread may detach it between
  // the test and the send.
  if (const CRefCountPtrT<ZVSocket> socket = peer.Socket()) (void)socket->SendChoked(true);
  // Under the BitTorrent protocol a choked peer's pending requests go unanswered, so they are
  // dropped here instead of lingering in the count that the status column shows.
  peer.ClearReceivedRequests();
}

void ZVEnginePeerCommands::UnchokeNow(ZVPeer& peer) {
  if (const CRefCountPtrT<ZVSocket> socket = peer.Socket()) (void)socket->SendChoked(false);
}

// The caller must hold a reference of its own, because the torrent may give up its reference
// during this call. Submit's captured reference does that for the queued form.
void ZVEnginePeerCommands::RemoveNow(ZVPeer& peer) { (void)peer.Owner()->RemovePeer(&peer); }

void ZVEnginePeerCommands::ConnectNow(ZVPeer& peer) {
  // The socket is tested when the work runs, not when the user clicks, so a peer that got
  // connected in the meantime is left as it is.
  if (!peer.Socket()) (void)peer.Connect();
}

void ZVEnginePeerCommands::DisconnectNow(ZVPeer& peer) {
  if (peer.Socket()) peer.DropConnection();
}

namespace {

// Each command holds its peer until it has run.
void Submit(const CRefCountPtrT<ZVPeer>& peer, void (*work)(ZVPeer&)) {
  // The queued work dereferences the peer without a test, so null has to stop here. The lambda
  // copies the counted reference because the caller's may be gone before the work runs.
  if (!peer) return;
  (void)WorkExecutor().Submit([peer, work] { work(*peer); });
}

}  // namespace

// These wrappers return once the work is handed over, and no outcome comes back to the caller.
void ZVEnginePeerCommands::Choke(const CRefCountPtrT<ZVPeer>& peer) { Submit(peer, &ChokeNow); }
void ZVEnginePeerCommands::Unchoke(const CRefCountPtrT<ZVPeer>& peer) { Submit(peer, &UnchokeNow); }
void ZVEnginePeerCommands::Remove(const CRefCountPtrT<ZVPeer>& peer) { Submit(peer, &RemoveNow); }
void ZVEnginePeerCommands::Connect(const CRefCountPtrT<ZVPeer>& peer) { Submit(peer, &ConnectNow); }
void ZVEnginePeerCommands::Disconnect(const CRefCountPtrT<ZVPeer>& peer) { Submit(peer, &DisconnectNow); }

// ---- Model -------------------------------------------------------------------

ZVPeerListModel::ZVPeerListModel(QObject* parent) : ZVObjectTableModel(PeerColumnHeaders(), parent) {}

// The style is fetched once per refresh, so a change of preference cannot leave one pass with
// mixed styles. Without a callback it is 0, the raw form.
void ZVPeerListModel::BeforeRefresh() { m_style = peer_id_style ? peer_id_style() : 0; }

// Recorded only after the whole pass. Going from style 1 to 2, each row must still see the two
// values differ; updating this inside Write would rewrite the first row's ID and leave the others
// in the old style.
void ZVPeerListModel::AfterRefresh() { m_writtenStyle = m_style; }

SPeerFigures ZVPeerListModel::Read(ZVPeer& peer, const SPeerFigures* /*previous*/) const {
  return reader ? reader(peer) : ReadPeerFigures(peer);
}

// texts is indexed by column and must already hold kCount entries. The painted pieces column and
// the score column receive an empty text.
void ZVPeerListModel::Write(const SPeerFigures& f, std::vector<QString>& texts, bool inserted) const {
  for (int c = 0; c < ZVPeerColumn::kCount; ++c) {
    if (c == ZVPeerColumn::kClientId && !inserted && m_style == m_writtenStyle) continue;
    texts[static_cast<size_t>(c)] = PeerColumnText(f, c, m_style);
  }
}

int ZVPeerListModel::Compare(const SPeerFigures& a, const SPeerFigures& b, int column) const {
  return ComparePeerFigures(a, b, column);
}

QVariant ZVPeerListModel::Background(const SPeerFigures& /*figures*/, int row) const { return PeerRowColour(row); }

// The pointer is borrowed from m_bars. A caller that keeps it beyond the row's life needs a
// counted reference.
ZVWidgetPeerPieces* ZVPeerListModel::BarOf(const ZVPeer* peer) const {
  const auto it = m_bars.find(peer);
  return it == m_bars.end() ? nullptr : it->second.get();
}

// Though const, this brings the bar up to date, so the cost falls on cells that are painted and
// not on the refresh. A null image becomes an empty variant, the same answer as for a row without
// a bar.
QVariant ZVPeerListModel::BarImage(const CRefCountPtrT<ZVPeer>& peer, int column) const {
  if (column != ZVPeerColumn::kPieces) return {};
  ZVWidgetPeerPieces* bar = BarOf(peer.get());
  if (bar == nullptr) return {};
  bar->Update();  // cheap while neither side's pieces changed
  const QImage& image = bar->Image();
  return image.isNull() ? QVariant() : QVariant(image);
}

void ZVPeerListModel::RowAdded(const CRefCountPtrT<ZVPeer>& peer) {
  m_bars[peer.get()] = MakeRef<ZVWidgetPeerPieces>(MakePeerBarSource(peer));
}

// The map is keyed by bare address and does not own the peer through its key, so the entry has to
// go together with the row.
void ZVPeerListModel::RowRemoved(const CRefCountPtrT<ZVPeer>& peer) { m_bars.erase(peer.get()); }

// ---- List view ---------------------------------------------------------------

ZVPeerListCtrl::ZVPeerListCtrl(CRefCountPtrT<ZVTorrent> torrent, SPeerListHooks hooks, QWidget* parent)
    : QTableView(parent), m_torrent(std::move(torrent)), m_hooks(std::move(hooks)), m_model(this) {
  // Prefs() calls this hook anew each time, so replaced preferences are picked up without
  // rebuilding the list. The result may be null, and callers test for it.
  if (!m_hooks.prefs) m_hooks.prefs = [] { return CurrentPrefs().get(); };
  // Capturing this is sound because the model is a member and cannot outlive the list.
  m_model.peer_id_style = [this] {
    ZVPrefs* prefs = Prefs();
    return prefs ? prefs->PeerIdStyle() : 0u;
  };
  SetUpListView(*this);
  // The model has to be set before any widths: a header has no sections to resize until it knows
  // the columns. This call also creates the selection model that Selected() and MenuState() use.
  setModel(&m_model);
  setItemDelegateForColumn(ZVPeerColumn::kPieces, new ZVBarDelegate(this));
  FitColumnsToHeaders(*this);
  // The columns whose texts are much longer than their headers start wide
  // enough to read them.
  for (const auto& [column, sample] : {std::pair{ZVPeerColumn::kAddress, "255.255.255.255:65535"},
                                       {ZVPeerColumn::kUp, "1023.999MB (1023.999MB)"},
                                       {ZVPeerColumn::kDown, "1023.999MB (1023.999MB)"},
                                       {ZVPeerColumn::kJunked, "1023.99KB (9999c, 999p)"},
                                       {ZVPeerColumn::kUpBw, "999.999MB/s (999.999MB/s)"},
                                       {ZVPeerColumn::kDownBw, "999.999MB/s (999.999MB/s)"},
                                       {ZVPeerColumn::kPeerBw, "999.999MB/s"},
                                       {ZVPeerColumn::kCompleted, "100.000%"},
                                       {ZVPeerColumn::kClientId, "libtorrent 2.0.8.0"},
                                       {ZVPeerColumn::kStatus, "[L][CON][CKd][IN][INd][999/999][999]"}}) {
    WidenColumnToText(*this, column, QString::fromLatin1(sample));
  }
  horizontalHeader()->setSortIndicatorShown(false);
  // Sorting goes through the model's own SortBy instead of QTableView's built-in sorting, so
  // header clicks have to be connected by hand.
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &ZVPeerListCtrl::OnHeaderClicked);
  connect(this, &QWidget::customContextMenuRequested, this, &ZVPeerListCtrl::ShowMenu);
}

// True with an empty list and false mean different things to Refresh: the first removes all rows,
// the second keeps them. The local references hold the assembly and its peer side until the copy
// is done.
bool ZVPeerListCtrl::TryPeers(std::vector<CRefCountPtrT<ZVPeer>>& out) const {
  if (m_hooks.try_peers) return m_hooks.try_peers(out);
  const CRefCountPtrT<ZVTorrentAssembly> assembly = m_torrent ? ZVTorrentAssembly::Of(*m_torrent) : nullptr;
  const CRefCountPtrT<ZVTorrentPeers> peers = assembly ? assembly->Peers() : nullptr;
  if (!peers) {
    out.clear();  // a torrent without a peer side has no peers
    return true;
  }
  return peers->TryPeers(out);
}

bool ZVPeerListCtrl::Refresh() {
  // Missing preferences also give false, and like a busy lock they return before the model is
  // touched, so the rows stay.
  if (Prefs() == nullptr) return false;
  std::vector<CRefCountPtrT<ZVPeer>> peers;
  if (!TryPeers(peers)) return false;
  m_model.Refresh(peers);
  return true;
}

// Goes straight to the model, so it works even when the peer lock is busy or there are no
// preferences.
void ZVPeerListCtrl::Clear() { m_model.Refresh({}); }

void ZVPeerListCtrl::OnHeaderClicked(int column) {
  m_model.SortBy(column);
  QHeaderView* header = horizontalHeader();
  header->setSortIndicatorShown(true);
  // Read after SortBy, which settles the direction; asking earlier could draw the arrow for the
  // previous order.
  header->setSortIndicator(column, m_model.SortOrder().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// Returns references instead of row numbers, since a later refresh may move or remove the rows.
std::vector<CRefCountPtrT<ZVPeer>> ZVPeerListCtrl::Selected() const {
  std::vector<CRefCountPtrT<ZVPeer>> out;
  if (!selectionModel()) return out;
  for (int row : SelectedRows(*selectionModel())) out.push_back(m_model.ObjectAt(row));
  return out;
}

SPeerMenuState ZVPeerListCtrl::MenuState() const {
  SPeerMenuState s;
  ZVPrefs* prefs = Prefs();
  s.peer_id_style = prefs ? static_cast<int>(prefs->PeerIdStyle()) : 0;
  s.bw_style = prefs ? static_cast<int>(prefs->BwStyle()) : GetBwStyle();
  s.marked = selectionModel() != nullptr && SelectionMark(*selectionModel()) >= 0;
  return s;
}

// Styles are handled first and need no selection; the remaining commands run once for each
// selected peer.
void ZVPeerListCtrl::OnCommand(int id) {
  using namespace ZVPeerCommand;
  IPeerCommands& commands = m_hooks.commands ? *m_hooks.commands : m_engineCommands;
  ZVPrefs* prefs = Prefs();
  switch (id) {
    case kIdRaw:
    case kIdHex:
    case kIdText: {
      // Works because the three ids are consecutive and in style order: kIdHex is 6, and 6 - 5
      // gives style 1.
      const uint32_t style = static_cast<uint32_t>(id - kIdRaw);
      // Choosing the current style again neither writes the preference nor refreshes. After a
      // change the list refreshes at once; if the lock is busy then, m_writtenStyle still holds
      // the old style, so the next successful refresh rewrites the IDs.
      if (prefs != nullptr && prefs->PeerIdStyle() != style) {
        prefs->SetPeerIdStyle(style);
        (void)Refresh();
      }
      return;
    }
    case kStyleBoth:
    case kStyleData:
    case kStyleTotal: {
      // The same arithmetic as for the ID styles: kStyleTotal is 10, and 10 - 8 gives style 2.
      const uint32_t style = static_cast<uint32_t>(id - kStyleBoth);
      if (prefs != nullptr && prefs->BwStyle() != style) {
        prefs->SetBwStyle(style);
        (void)Refresh();
      }
      return;
    }
    default: break;
  }
  for (const CRefCountPtrT<ZVPeer>& peer : Selected()) {
    switch (id) {
      case kChoke: commands.Choke(peer); break;
      case kUnchoke: commands.Unchoke(peer); break;
      case kRemove: commands.Remove(peer); break;
      case kConnect: commands.Connect(peer); break;
      case kDisconnect: commands.Disconnect(peer); break;
      default: return;
    }
  }
}

void ZVPeerListCtrl::ShowMenu(const QPoint& pos) {
  QMenu* menu = BuildMenu(
      MenuEntries(), [this](int id) { OnCommand(id); }, this);
  // popup() returns while the menu is still open, so the menu cannot be a local object. Without
  // this attribute each right-click would leave one more menu behind until the list is destroyed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The position counts from the viewport, below the header; mapping it from the list itself would
  // shift the menu.
  menu->popup(viewport()->mapToGlobal(pos));
}

// ---- Page ----------------------------------------------------------------------

ZVPPgPeers::ZVPPgPeers(CRefCountPtrT<ZVTorrent> torrent, SPeerListHooks hooks, QWidget* parent)
    : ZVPPgTorrentDetail("Peers", torrent, ZVPPgTorrentSheet::kPeersMs, parent),
      m_list(new ZVPeerListCtrl(torrent, std::move(hooks), this)) {}

// A skipped list refresh needs no handling, since the page's timer tries again.
void ZVPPgPeers::Refresh() {
  ZVPPgTorrentDetail::Refresh();
  (void)m_list->Refresh();
}

void ZVPPgPeers::OnKillActive() {
  ZVPPgTorrentDetail::OnKillActive();
  m_list->Clear();
}

// No layout manages the list, so this is where it gets its size. The list is a child of the page,
// which deletes it.
void ZVPPgPeers::resizeEvent(QResizeEvent* event) {
  ZVPPgTorrentDetail::resizeEvent(event);
  m_list->setGeometry(0, 0, event->size().width(), event->size().height());
}
