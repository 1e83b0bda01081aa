/*
 * Shows a torrent's files as table rows and turns menu commands on the selected rows into new
 * priority words. A snapshot of figures is read from each file, and the texts, the sort order and
 * the menu state are all derived from such snapshots. A priority command runs in a fixed order:
 * new words are set on the files, piece flags are recomputed from those words, then the weights,
 * and last the rows are refreshed. Hooks, where set, take the place of the direct calls on the
 * torrent's piece selection. The page at the end fills itself with the list and passes its
 * refreshes on.
 */
#include "ui/file_list.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStringDecoder>
#include <algorithm>
#include <set>

#include "core/torrent_assembly.h"
#include "foundation/format.h"
#include "foundation/thread_check.h"
#include "peer/torrent_peers.h"
#include "torrent/selection.h"

namespace {

constexpr int kNameWidth = 160;
constexpr int kBarWidth = 160;

// Names are bytes: UTF-8 where valid, else Latin-1, so no byte is lost.
QString Text(const std::string& bytes) {
  // Stateless makes a sequence cut off at the end count as an error instead of being held back for
  // a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion to QString is what runs the decoding, so hasError can only be asked after this
  // line.
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // The whole text falls back, not just the bad byte: "caf" followed by the single byte 0xE9 is no
  // valid UTF-8 and becomes "café".
  if (utf8.hasError()) return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return text;
}

QString Ascii(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The selection of the torrent's peer side, or null (a torrent without one).
ZVPieceSelection* SelectionOf(const ZVTorrent& torrent, CRefCountPtrT<ZVTorrentPeers>& keep) {
  const CRefCountPtrT<ZVTorrentAssembly> assembly = ZVTorrentAssembly::Of(torrent);
  // The selection returned below lives inside the peers object, so the caller must hold on to keep
  // for as long as it uses the pointer.
  keep = assembly ? assembly->Peers() : nullptr;
  return keep ? &keep->Selection() : nullptr;
}

// The growth bits together, without the level, so that "All" and "Reset" can treat them as one
// group.
constexpr uint32_t kGrowthBits =
    ZVFilePriority::kGrowFromStart | ZVFilePriority::kGrowFromEnd | ZVFilePriority::kFillGaps;

uint32_t GrowthBitOf(int command) {
  switch (command) {
    case ZVFileCommand::kBeginning: return ZVFilePriority::kGrowFromStart;
    case ZVFileCommand::kEnd: return ZVFilePriority::kGrowFromEnd;
    case ZVFileCommand::kGaps: return ZVFilePriority::kFillGaps;
    // 0 doubles as the answer "not a growth command", which callers test for.
    default: return 0;
  }
}

}  // namespace

QStringList FileColumnHeaders() {
  return {"File Name", "Relative Path", "Size", "Start", "Completed", "Priority", "Pieces"};
}

QString FilePriorityText(uint32_t word) {
  static const char* const kLevels[] = {"Paused", "Lowest", "Lower", "Low", "Normal", "High", "Higher", "Highest"};
  const uint32_t level = word & ZVFilePriority::kLevelMask;
  // The bound keeps an unknown level from indexing past the table. Growth suffixes are added
  // either way, as in "Normal, BOF, EOF".
  QString text = level <= ZVFilePriority::kMaxLevel ? QString(kLevels[level]) : QString("Huh?!?");
  if ((word & ZVFilePriority::kGrowFromStart) != 0) text += ", BOF";
  if ((word & ZVFilePriority::kGrowFromEnd) != 0) text += ", EOF";
  if ((word & ZVFilePriority::kFillGaps) != 0) text += ", Gaps";
  return text;
}

SFileFigures ReadFileFigures(const ZVFile& file) {
  SFileFigures f;
  const SLayoutFile& layout = file.Layout();
  f.name = Text(layout.name);
  std::string path = "./";
  // Folders "a" and "b" give "./a/b/", and a file without folders gives "./". The bytes are joined
  // before decoding, so one folder name that is not UTF-8 turns the whole path to Latin-1.
  for (const std::string& folder : layout.folders) path += folder + "/";
  f.path = Text(path);
  f.size = layout.size;
  f.start = layout.start;
  f.first_piece = layout.first_piece;
  f.piece_span = layout.piece_span;
  // Capped at the span so that the completed fraction cannot exceed 1 and the equality test for
  // complete holds.
  f.verified = std::min(file.VerifiedPieces(), layout.piece_span);
  f.priority = file.Priority();
  // A file without pieces has nothing to wait for.
  f.complete = f.verified == f.piece_span;
  return f;
}

double FileCompletedFraction(const SFileFigures& f) {
  // The empty span is answered first because 0 / 0 would not give a usable number; it agrees with
  // complete, which is also true then.
  return f.piece_span == 0 ? 1.0 : static_cast<double>(f.verified) / f.piece_span;
}

QString FileColumnText(const SFileFigures& f, int column) {
  using namespace ZVFileColumn;
  switch (column) {
    case kName: return f.name;
    case kPath: return f.path;
    case kSize: return Ascii(FormatSize(f.size));
    case kStart: return QString::number(f.first_piece);
    case kCompleted: return Ascii(FormatPercent(static_cast<float>(100.0 * FileCompletedFraction(f))));
    case kPriority: return FilePriorityText(f.priority);
    // The pieces column ends here with no text, as its cell is painted from the bar image.
    default: return {};
  }
}

// The colour follows the row, not the file, so the stripes keep alternating after a sort.
QColor FileRowColour(int row) { return row % 2 == 0 ? QColor(255, 255, 255) : QColor(239, 239, 255); }

int CompareFileFigures(const SFileFigures& a, const SFileFigures& b, int column) {
  using namespace ZVFileColumn;
  switch (column) {
    case kName: return a.name.compare(b.name, Qt::CaseInsensitive);
    case kPath: return a.path.compare(b.path, Qt::CaseInsensitive);
    case kSize: return CompareLargerFirst(a.size, b.size);
    // Sorts by the layout's start and not by the piece number shown, so files that show the same
    // first piece can still be ordered.
    case kStart: return CompareLargerFirst(a.start, b.start);
    // The percentage and the bar show the same progress, so both columns sort alike.
    case kCompleted:
    case kPieces: {
      // Fractions compared exactly; a file without pieces counts as 1 of 1.
      const uint64_t left = uint64_t{a.piece_span == 0 ? 1u : a.verified} * std::max(b.piece_span, 1u);
      // Cross-multiplied instead of divided: 3 of 4 against 5 of 8 compares 3 * 8 = 24 with 5 * 4
      // = 20, so the first file is further along. The 64-bit factor keeps large piece counts from
      // overflowing.
      const uint64_t right = uint64_t{b.piece_span == 0 ? 1u : b.verified} * std::max(a.piece_span, 1u);
      return CompareLargerFirst(left, right);
    }
    case kPriority:
      // Growth bits are masked off: "Normal, BOF" and "Normal" rank as equal.
      return CompareLargerFirst(a.priority & ZVFilePriority::kLevelMask, b.priority & ZVFilePriority::kLevelMask);
    default: return 0;
  }
}

std::vector<SMenuEntry> FileMenuEntries(const SFileMenuState& s) {
  using namespace ZVFileCommand;
  static const char* const kLevels[] = {"Paused", "Lowest\t(1/10)", "Lower\t(1/4)", "Low\t(1/2)",
                                        "Normal", "High\t(2X)",     "Higher\t(4X)", "Highest\t(10X)"};
  std::vector<SMenuEntry> priority;
  const uint32_t level = s.priority & ZVFilePriority::kLevelMask;
  // The entry's id is the level itself; ApplyFilePriorityCommand writes ids 0 to 7 straight into
  // the level bits, so the order of the labels must match the levels.
  for (int l = 0; l <= 7; ++l)
    priority.push_back(SMenuEntry::Radio(l, kLevels[l], level == static_cast<uint32_t>(l)));
  priority.push_back(SMenuEntry::Separator());
  priority.push_back(SMenuEntry::Check(kBeginning, "Begining of File\t(favourise forward growth)",
                                       (s.priority & ZVFilePriority::kGrowFromStart) != 0));
  priority.push_back(SMenuEntry::Check(kGaps, "Fill Gaps\t(favourise growth of existing clusters)",
                                       (s.priority & ZVFilePriority::kFillGaps) != 0));
  priority.push_back(SMenuEntry::Check(kEnd, "End of File\t(favourise backwards growth)",
                                       (s.priority & ZVFilePriority::kGrowFromEnd) != 0));
  priority.push_back(SMenuEntry::Command(kAll, "All\t(both ends and existing clusters)"));
  priority.push_back(SMenuEntry::Separator());
  priority.push_back(SMenuEntry::Command(kReset, "Reset"));
  // Only "Open" depends on the file being complete; its folder can be browsed at any time.
  return {
      SMenuEntry::Command(kOpen, "Open", s.complete),
      SMenuEntry::Command(kBrowse, "Browse"),
      SMenuEntry::Separator(),
      SMenuEntry::Submenu("Priority", std::move(priority)),
  };
}

uint32_t ApplyFilePriorityCommand(uint32_t word, int command, bool want) {
  using namespace ZVFileCommand;
  // The old level has to be cleared first: level 1 merely combined with command 4 would become 5.
  // Growth bits are kept.
  if (command >= 0 && command <= 7) return (word & ~ZVFilePriority::kLevelMask) | static_cast<uint32_t>(command);
  // The only branch that looks at want; a level, "All" and "Reset" have the same effect whatever
  // it is.
  if (const uint32_t bit = GrowthBitOf(command); bit != 0) return want ? (word | bit) : (word & ~bit);
  if (command == kAll) return word | kGrowthBits;
  // Clears level and growth bits before putting in the default, so nothing of the old choice mixes
  // with it. Bits outside these two groups survive.
  if (command == kReset) return (word & ~(kGrowthBits | ZVFilePriority::kLevelMask)) | ZVFilePriority::kDefault;
  // An unknown command gives the word back unchanged, which OnCommand takes as nothing to do.
  return word;
}

// ---- Model -------------------------------------------------------------------

ZVFileListModel::ZVFileListModel(QObject* parent) : ZVObjectTableModel(FileColumnHeaders(), parent) {}

SFileFigures ZVFileListModel::Read(ZVFile& file, const SFileFigures* /*previous*/) const {
  return ReadFileFigures(file);
}

void ZVFileListModel::Write(const SFileFigures& f, std::vector<QString>& texts, bool inserted) const {
  using namespace ZVFileColumn;
  auto write = [&](int c) { texts[static_cast<size_t>(c)] = FileColumnText(f, c); };
  // These four texts come from the file's layout and are written once, when the row is made; later
  // passes rewrite only the progress and the priority.
  if (inserted) {
    for (int c : {kName, kPath, kSize, kStart}) write(c);
  }
  write(kCompleted);
  write(kPriority);
}

int ZVFileListModel::Compare(const SFileFigures& a, const SFileFigures& b, int column) const {
  return CompareFileFigures(a, b, column);
}

QVariant ZVFileListModel::Background(const SFileFigures& /*figures*/, int row) const { return FileRowColour(row); }

CRefCountPtrT<ZVWidgetFilePieces> ZVFileListModel::FindBar(const ZVFile* file) const {
  auto it = m_bars.find(file);
  // Empty for a file without a bar, which includes each file that has no pieces.
  return it == m_bars.end() ? CRefCountPtrT<ZVWidgetFilePieces>() : it->second;
}

QVariant ZVFileListModel::BarImage(const CRefCountPtrT<ZVFile>& file, int column) const {
  if (column != ZVFileColumn::kPieces) return {};
  auto it = m_bars.find(file.get());
  if (it == m_bars.end()) return {};
  // Brought up to date just before the cell is painted; cheap while no piece
  // of the file was verified.
  it->second->Update();
  return it->second->Image();
}

void ZVFileListModel::RowAdded(const CRefCountPtrT<ZVFile>& file) {
  // A file without pieces has nothing to draw: its cell stays plain.
  if (file->Layout().piece_span == 0) return;
  m_bars[file.get()] = MakeRef<ZVWidgetFilePieces>(MakeFileBarSource(file));
}

// The map is keyed by the bare address, so the entry must go with the row; otherwise another file
// later placed at that address would find the old bar.
void ZVFileListModel::RowRemoved(const CRefCountPtrT<ZVFile>& file) { m_bars.erase(file.get()); }

// ---- List view -----------------------------------------------------------------

ZVFileListCtrl::ZVFileListCtrl(CRefCountPtrT<ZVTorrent> torrent, SFileListHooks hooks,
                               std::vector<CRefCountPtrT<ZVFile>> files, QWidget* parent)
    : QTableView(parent), m_torrent(std::move(torrent)), m_hooks(std::move(hooks)), m_model(this) {
  ZV_ASSERT_MAIN_THREAD();
  // Files handed in take precedence; the torrent's own are used only when none were given. With
  // neither, the list stays empty.
  if (files.empty() && m_torrent && m_torrent->files()) files = m_torrent->files()->Files();
  m_files = std::move(files);
  // Maps each file to its index in m_files, the index the piece flag updates expect. The bare
  // pointers stay valid because m_files holds references to the same files.
  for (uint32_t i = 0; i < m_files.size(); ++i) m_position.emplace(m_files[i].get(), i);
  SetUpListView(*this);
  setModel(&m_model);
  setItemDelegateForColumn(ZVFileColumn::kPieces, new ZVBarDelegate(this));
  FitColumnsToHeaders(*this);
  // Only ever widens the column, so a header that needs more than kNameWidth is not cut.
  horizontalHeader()->resizeSection(ZVFileColumn::kName,
                                    std::max(horizontalHeader()->sectionSize(ZVFileColumn::kName), kNameWidth));
  // Columns whose figures are wider than their headers start wide enough to
  // read them, and the bar wide enough to see it.
  WidenColumnToText(*this, ZVFileColumn::kSize, "1023.999MB");
  WidenColumnToText(*this, ZVFileColumn::kPriority, "Normal, BOF, EOF");
  horizontalHeader()->resizeSection(ZVFileColumn::kPieces, kBarWidth);
  // Rows start in file order, so there is no sort arrow until a header is clicked.
  horizontalHeader()->setSortIndicatorShown(false);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &ZVFileListCtrl::OnHeaderClicked);
  connect(this, &QWidget::customContextMenuRequested, this, &ZVFileListCtrl::ShowMenu);
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) { OpenMarked(); });
  // The rows are made once, in the torrent's file order.
  m_model.Refresh(m_files);
}

void ZVFileListCtrl::Refresh() {
  ZV_ASSERT_MAIN_THREAD();
  m_model.Refresh(m_files);
}

void ZVFileListCtrl::OnHeaderClicked(int column) {
  m_model.SortBy(column);
  QHeaderView* header = horizontalHeader();
  header->setSortIndicatorShown(true);
  // The direction is read back after SortBy because the model decides it; working it out here
  // could show an arrow that disagrees with the rows.
  header->setSortIndicator(column, m_model.SortOrder().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

CRefCountPtrT<ZVFile> ZVFileListCtrl::Marked() const {
  // -1 covers both a view without a selection model and a selection without a mark.
  const int row = selectionModel() ? SelectionMark(*selectionModel()) : -1;
  return row < 0 ? CRefCountPtrT<ZVFile>() : m_model.ObjectAt(row);
}

std::vector<CRefCountPtrT<ZVFile>> ZVFileListCtrl::Selected() const {
  std::vector<CRefCountPtrT<ZVFile>> out;
  if (!selectionModel()) return out;
  // Holds references rather than row numbers, so a refresh or a new sort order cannot change which
  // files a command works on.
  for (int row : SelectedRows(*selectionModel())) out.push_back(m_model.ObjectAt(row));
  return out;
}

std::vector<SMenuEntry> ZVFileListCtrl::MenuEntries() const {
  SFileMenuState s;
  if (CRefCountPtrT<ZVFile> f = Marked()) {
    // Read from the file itself and not from the row's snapshot, so the menu shows the present
    // state even between two refreshes.
    const SFileFigures figures = ReadFileFigures(*f);
    s.priority = figures.priority;
    s.complete = figures.complete;
  }
  return FileMenuEntries(s);
}

void ZVFileListCtrl::OnCommand(int id) {
  ZV_ASSERT_MAIN_THREAD();
  using namespace ZVFileCommand;
  const CRefCountPtrT<ZVFile> mark = Marked();
  std::vector<CRefCountPtrT<ZVFile>> selected = Selected();
  // With no row selected, the command falls back to the marked file.
  if (selected.empty() && mark) selected.push_back(mark);
  if (selected.empty()) return;

  if (id == kOpen || id == kBrowse) {
    for (const auto& file : selected) {
      if (id == kOpen) {
        Open(*file);
      } else {
        Browse(*file);
      }
    }
    return;
  }
  // Open and browse have returned by now, so the ids that pass are meant for
  // ApplyFilePriorityCommand.
  if (id < 0 || id > kReset) return;

  // Few files change: each one's pieces are recomputed; many: the whole
  // torrent's once.
  const size_t count = selected.size();
  // Of 100 files, 24 selected ones are updated one by one and 25 cause one full pass. In short
  // lists the quarter rounds down to 0, so the first test keeps a single file on the short path.
  const bool few = count <= 1 || count < m_files.size() / 4;
  // A growth entry turns to the opposite of what the mark shows.
  const uint32_t bit = GrowthBitOf(id);
  // Decided once, before the loop changes the mark's own word, and applied to all selected files,
  // so a mixed selection ends up alike. Without a mark the bit is switched on.
  const bool want = bit != 0 && !(mark && (mark->Priority() & bit) != 0);

  CRefCountPtrT<ZVTorrentPeers> keep;
  // Null without a torrent or its peer side; the words are then still set, and only hooks, if
  // given, are told.
  ZVPieceSelection* selection = m_torrent ? SelectionOf(*m_torrent, keep) : nullptr;
  std::vector<SSelectionFile> list;
  auto update_file = [&](const ZVFile& file) {
    const auto it = m_position.find(&file);
    // A file that is not in this list has no index to update by.
    if (it == m_position.end()) return;
    if (m_hooks.update_file_piece_flags) {
      m_hooks.update_file_piece_flags(it->second);
    } else if (selection != nullptr) {
      // Built at the first file that really changed and reused for the rest of the loop.
      if (list.empty()) list = SelectionFilesOf(m_files);
      // The words as they are now: a file changed earlier in this loop counts.
      list[it->second].priority = file.Priority();
      (void)selection->UpdateFilePieceFlags(list, it->second);
    }
  };

  for (const auto& file : selected) {
    const uint32_t word = file->Priority();
    const uint32_t changed = ApplyFilePriorityCommand(word, id, want);
    // Skipping unchanged words spares the recomputation of that file's pieces.
    if (changed == word) continue;
    // The word must be set before the update, which reads it back from the file.
    file->SetPriority(changed);
    if (few) update_file(*file);
  }

  // Runs after the loop, so that one pass sees all the new words.
  if (!few) {
    if (m_hooks.update_piece_flags) {
      m_hooks.update_piece_flags();
    } else if (selection != nullptr) {
      selection->UpdatePieceFlags(SelectionFilesOf(m_files));
    }
  }
  // Weights follow the flags on both paths, the single-file one and the full one.
  if (m_hooks.update_weights) {
    m_hooks.update_weights();
  } else if (selection != nullptr) {
    // A selection is found only through m_torrent, so the torrent is not null here.
    selection->UpdateWeights(m_torrent->verified_bits());
  }
  // Shows the new priorities at once instead of at the page's next refresh.
  Refresh();
}

bool ZVFileListCtrl::OpenUrl(const QUrl& url) {
  return m_hooks.open_url ? m_hooks.open_url(url) : QDesktopServices::openUrl(url);
}

void ZVFileListCtrl::Open(const ZVFile& file) {
  // An incomplete file is never handed to the opener. It and a complete one that fails to open
  // both lead to the folder instead.
  if (ReadFileFigures(file).complete && OpenUrl(QUrl::fromLocalFile(QString::fromStdString(file.FullPath())))) {
    return;
  }
  Browse(file);
}

void ZVFileListCtrl::Browse(const ZVFile& file) {
  // The file's folder; a failure is not reported (the user sees nothing open).
  const QString folder = QFileInfo(QString::fromStdString(file.FullPath())).absolutePath();
  (void)OpenUrl(QUrl::fromLocalFile(folder));
}

void ZVFileListCtrl::OpenMarked() {
  if (CRefCountPtrT<ZVFile> mark = Marked()) Open(*mark);
}

void ZVFileListCtrl::ShowMenu(const QPoint& pos) {
  if (!Marked()) return;  // no menu without a selection
  QMenu* menu = BuildMenu(
      MenuEntries(), [this](int id) { OnCommand(id); }, this);
  // popup returns at once and leaves the menu on screen, so the menu has to delete itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The position arrives in viewport coordinates, so it is the viewport that must map it; the view
  // itself would be off by the header's height.
  menu->popup(viewport()->mapToGlobal(pos));
}

// ---- Page ----------------------------------------------------------------------

ZVPPgFiles::ZVPPgFiles(CRefCountPtrT<ZVTorrent> torrent, int refresh_ms, QWidget* parent)
    : ZVPPgTorrentDetail("Files", torrent, refresh_ms, parent), m_list(new ZVFileListCtrl(torrent, {}, {}, this)) {}

void ZVPPgFiles::Refresh() {
  ZVPPgTorrentDetail::Refresh();
  // The list has no timer of its own here; its rows are brought up to date through the page's
  // refresh.
  m_list->Refresh();
}

void ZVPPgFiles::resizeEvent(QResizeEvent* event) {
  ZVPPgTorrentDetail::resizeEvent(event);
  m_list->setGeometry(0, 0, event->size().width(), event->size().height());
}
