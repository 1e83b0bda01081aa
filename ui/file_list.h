// The file list of a torrent's sheet: one row per file of the torrent, in the
// torrent's file order, with its place in the torrent, its progress and its
// priority; the context menu sets the priority level and the growth styles of
// the selected files, resets them, opens a finished file or its folder.
//
// The rows are made once (a torrent's set of files never changes); a refresh
// rewrites the progress and priority columns. Everything here reads the files'
// atomics only, so the list never waits on an engine lock.
//
// A priority change writes the files' priority words at once and then has the
// torrent's piece selection recompute the piece flags (per file while few
// files change, else once for the whole torrent) and the priority weights. The
// selection serialises those recomputations with the periodic run's own, so a
// run that read the old flags cannot put old weights back over the new ones.
//
// A zero-length file covers no piece: it is complete from the start and reads
// "100.00%".
//
// Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QTableView>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/file.h"
#include "torrent/torrent.h"
#include "ui/bar_widgets.h"
#include "ui/list_kit.h"
#include "ui/torrent_sheet.h"

namespace ZVFileColumn {
inline constexpr int kName = 0, kPath = 1, kSize = 2, kStart = 3, kCompleted = 4, kPriority = 5, kPieces = 6;
inline constexpr int kCount = 7;
}  // namespace ZVFileColumn
QStringList FileColumnHeaders();

// The context menu's commands: 0 to 7 set the level.
namespace ZVFileCommand {
inline constexpr int kBeginning = 8, kEnd = 9, kGaps = 10, kAll = 11, kReset = 12, kOpen = 13, kBrowse = 14;
}

// The "Priority" column's text of a priority word.
QString FilePriorityText(uint32_t word);

// What one row shows, read from a file at a refresh.
struct SFileFigures {
  QString name;
  QString path;  // "./" and the folders below the torrent's, each followed by '/'
  int64_t size = 0;
  int64_t start = 0;  // the file's first byte in the torrent
  uint32_t first_piece = 0;
  uint32_t piece_span = 0;  // pieces the file overlaps; 0 for a zero-length file
  uint32_t verified = 0;    // of those, verified
  uint32_t priority = 4;
  bool complete = false;  // every piece verified (a file without pieces from the start)
};
SFileFigures ReadFileFigures(const ZVFile& file);
QString FileColumnText(const SFileFigures& figures, int column);
// The completed fraction, 0 to 1 (1 for a file without pieces).
double FileCompletedFraction(const SFileFigures& figures);
QColor FileRowColour(int row);
int CompareFileFigures(const SFileFigures& a, const SFileFigures& b, int column);

// The menu of the file of the selection mark.
struct SFileMenuState {
  uint32_t priority = 4;
  bool complete = false;
};
std::vector<SMenuEntry> FileMenuEntries(const SFileMenuState& state);

// The new priority word of a file after a priority command (0 to 12); want is
// the wanted state of a growth entry (8 to 10). Other commands keep the word.
uint32_t ApplyFilePriorityCommand(uint32_t word, int command, bool want);

// What the list reaches outside itself. Empty members: the torrent's own
// selection (through its assembly) and the desktop's opener.
struct SFileListHooks {
  // Recompute the piece flags of the file at this position of the torrent's
  // file list, of the whole torrent, and the priority weights.
  std::function<void(uint32_t file)> update_file_piece_flags;
  std::function<void()> update_piece_flags;
  std::function<void()> update_weights;
  // Opens a file or a folder with the desktop's handler; false on failure.
  std::function<bool(const QUrl&)> open_url;
};

class ZVFileListModel final : public ZVObjectTableModel<ZVFile, SFileFigures> {
 public:
  explicit ZVFileListModel(QObject* parent = nullptr);
  // The bar of a file's row (null for a file without pieces, or no row).
  CRefCountPtrT<ZVWidgetFilePieces> FindBar(const ZVFile* file) const;

 protected:
  bool NewRowsFirst() const override { return false; }
  SFileFigures Read(ZVFile& file, const SFileFigures* previous) const override;
  void Write(const SFileFigures& figures, std::vector<QString>& texts, bool inserted) const override;
  int Compare(const SFileFigures& a, const SFileFigures& b, int column) const override;
  QVariant Background(const SFileFigures& figures, int row) const override;
  QVariant BarImage(const CRefCountPtrT<ZVFile>& file, int column) const override;
  void RowAdded(const CRefCountPtrT<ZVFile>& file) override;
  void RowRemoved(const CRefCountPtrT<ZVFile>& file) override;

 private:
  std::unordered_map<const ZVFile*, CRefCountPtrT<ZVWidgetFilePieces>> m_bars;
};

class ZVFileListCtrl : public QTableView {
 public:
  // files: the torrent's files in order; empty takes them from the torrent's
  // file map (none for a torrent without storage).
  ZVFileListCtrl(CRefCountPtrT<ZVTorrent> torrent, SFileListHooks hooks = {},
                 std::vector<CRefCountPtrT<ZVFile>> files = {}, QWidget* parent = nullptr);

  void Refresh();

  ZVFileListModel& Model() { return m_model; }
  CRefCountPtrT<ZVFile> Marked() const;
  // The selected files once each, in row order.
  std::vector<CRefCountPtrT<ZVFile>> Selected() const;
  std::vector<SMenuEntry> MenuEntries() const;
  // Runs a menu command on the selection (the mark alone without one).
  void OnCommand(int id);
  // The double click: "Open" for the file of the selection mark.
  void OpenMarked();

 private:
  void OnHeaderClicked(int column);
  void ShowMenu(const QPoint& pos);
  // "Open" falling back to "Browse"; "Browse".
  void Open(const ZVFile& file);
  void Browse(const ZVFile& file);
  bool OpenUrl(const QUrl& url);

  CRefCountPtrT<ZVTorrent> m_torrent;
  SFileListHooks m_hooks;
  std::vector<CRefCountPtrT<ZVFile>> m_files;
  std::unordered_map<const ZVFile*, uint32_t> m_position;
  ZVFileListModel m_model;
};

// The "Files" page of the torrent sheet.
class ZVPPgFiles : public ZVPPgTorrentDetail {
 public:
  ZVPPgFiles(CRefCountPtrT<ZVTorrent> torrent, int refresh_ms, QWidget* parent = nullptr);
  void Refresh() override;
  ZVFileListCtrl* List() const { return m_list; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVFileListCtrl* m_list;
};
