// The list kit: what every list view of the window shares (the torrent list,
// and the file, peer, piece and listener lists).
//
// - ZVObjectTableModel<T, Snapshot>: a table model whose rows are keyed by
//   counted references to engine objects. A refresh is a set difference done
//   in place: rows whose object is gone are removed, the cells of the others
//   rewritten, new objects inserted at the top, then the model sorts itself.
//   Views keep their selection and scroll position through it (persistent
//   indexes follow every move). The row reference keeps the object alive for
//   as long as its row exists, so commands on a selected row act on a valid
//   object even when the engine dropped it since the last refresh.
// - The sort rule of the lists: a header click on the current column while
//   ascending turns it descending, any other click sorts ascending by that
//   column; what "ascending" means is each list's own (for most figures the
//   larger value comes first).
// - Row colours follow the row's visual position, which is why the model
//   sorts itself instead of sitting behind a proxy.
// - ZVBarDelegate paints a bar image over a whole cell, or the plain cell
//   when the cell is narrower than kMinBarWidth or the row has no image.
// - Menus are built from a list of entries made by a function of the state
//   and every command goes through one function taking its id, so tests can
//   check both without opening a menu.
//
// Main thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QImage>
#include <QItemSelectionModel>
#include <QMenu>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTableView>
#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "foundation/refcount.h"

// The model role that carries a row's bar image (a QImage) for a bar column.
inline constexpr int kBarImageRole = Qt::UserRole + 1;

// The sort column and direction of a list, with the header-click rule.
struct SSortOrder {
  int column = -1;  // -1: unsorted (rows keep their order)
  bool ascending = true;

  // Same column and ascending: descending; otherwise ascending by column.
  void Click(int clicked) {
    if (clicked == column && ascending) {
      ascending = false;
    } else {
      column = clicked;
      ascending = true;
    }
  }
  // The column number, plus 100 when descending.
  int Parameter() const { return column + (ascending ? 0 : 100); }
  bool operator==(const SSortOrder&) const = default;
};

// The lists' plain row colours by visual row: white, then light grey.
QColor AlternateRowColour(int row);

// Three-way comparison helpers for the lists' sort keys.
template <class V>
int CompareValues(const V& a, const V& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
// For keys where "ascending" puts the larger value first.
template <class V>
int CompareLargerFirst(const V& a, const V& b) {
  return CompareValues(b, a);
}

template <class T, class Snapshot>
class ZVObjectTableModel : public QAbstractTableModel {
 public:
  using Ref = CRefCountPtrT<T>;

  explicit ZVObjectTableModel(QStringList headers, QObject* parent = nullptr)
      : QAbstractTableModel(parent), m_headers(std::move(headers)) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
  }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_headers.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const SRow& row = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
      case Qt::ToolTipRole:  // the whole text of a cell too narrow for it
        return row.texts[static_cast<size_t>(index.column())];
      case Qt::BackgroundRole: return Background(row.snap, index.row());
      case kBarImageRole: return BarImage(row.object, index.column());
      default: return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_headers.size()) {
      return m_headers[section];
    }
    return QAbstractTableModel::headerData(section, orientation, role);
  }

  // Brings the rows in line with current (each object once): rows whose
  // object is not in current, or is no longer shown, go; the others are
  // re-read and rewritten; objects new to the list are inserted at the top;
  // then the rows are sorted.
  void Refresh(const std::vector<Ref>& current) {
    BeforeRefresh();
    std::unordered_map<T*, size_t> fresh;
    fresh.reserve(current.size());
    for (size_t i = 0; i < current.size(); ++i) {
      if (current[i]) fresh.emplace(current[i].get(), i);
    }

    // Rows gone, last to first; the figures of the rows kept are read here.
    std::vector<Snapshot> kept;  // in reverse row order
    kept.reserve(m_rows.size());
    for (size_t r = m_rows.size(); r-- > 0;) {
      T* object = m_rows[r].object.get();
      auto it = fresh.find(object);
      if (it != fresh.end()) {
        fresh.erase(it);
        Snapshot snap = Read(*object, &m_rows[r].snap);
        if (Shown(snap)) {
          kept.push_back(std::move(snap));
          continue;
        }
      }
      const int row = static_cast<int>(r);
      beginRemoveRows(QModelIndex(), row, row);
      Ref gone = std::move(m_rows[r].object);
      m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(r));
      endRemoveRows();
      RowRemoved(gone);
    }

    // Rows kept: their changing cells.
    int first = -1, last = -1;
    for (size_t r = 0; r < m_rows.size(); ++r) {
      SRow& row = m_rows[r];
      Snapshot& snap = kept[m_rows.size() - 1 - r];
      std::vector<QString> texts = row.texts;
      Write(snap, texts, false);
      const int visual = static_cast<int>(r);
      const bool changed = texts != row.texts || Background(snap, visual) != Background(row.snap, visual);
      row.snap = std::move(snap);
      if (!changed) continue;
      row.texts = std::move(texts);
      if (first < 0) first = visual;
      last = visual;
    }
    if (first >= 0) emit dataChanged(index(first, 0), index(last, columnCount() - 1));

    // New objects, each inserted at the top in turn (so the last one of the
    // set ends first until the sort), or appended in set order.
    std::vector<std::pair<size_t, Snapshot>> added;
    for (const auto& [object, position] : fresh) {
      Snapshot snap = Read(*object, nullptr);
      if (Shown(snap)) added.emplace_back(position, std::move(snap));
    }
    std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!added.empty()) {
      const bool first = NewRowsFirst();
      if (first) std::reverse(added.begin(), added.end());
      std::vector<SRow> rows;
      rows.reserve(added.size());
      for (auto& [position, snap] : added) {
        SRow row;
        row.object = current[position];
        row.snap = std::move(snap);
        row.texts.assign(static_cast<size_t>(m_headers.size()), QString());
        Write(row.snap, row.texts, true);
        rows.push_back(std::move(row));
      }
      const int at = first ? 0 : static_cast<int>(m_rows.size());
      beginInsertRows(QModelIndex(), at, at + static_cast<int>(rows.size()) - 1);
      m_rows.insert(m_rows.begin() + at, std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
      endInsertRows();
      for (size_t i = 0; i < rows.size(); ++i) RowAdded(m_rows[static_cast<size_t>(at) + i].object);
    }
    Sort();
    AfterRefresh();
  }

  // A header click: the sort rule, then the sort.
  void SortBy(int column) {
    m_order.Click(column);
    Sort();
  }
  void SetSortOrder(SSortOrder order) {
    m_order = order;
    Sort();
  }
  const SSortOrder& SortOrder() const { return m_order; }

  // Sorts the rows with the current order; rows that compare equal keep
  // their order. Persistent indexes (the selection, the current row) follow.
  void Sort() {
    if (m_order.column < 0 || m_rows.size() < 2) return;
    std::vector<size_t> order(m_rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const int column = m_order.column;
    const int sign = m_order.ascending ? 1 : -1;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return sign * Compare(m_rows[a].snap, m_rows[b].snap, column) < 0;
    });
    bool moved = false;
    for (size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
    if (!moved) return;

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRowOf(m_rows.size());
    std::vector<SRow> sorted;
    sorted.reserve(m_rows.size());
    for (size_t i = 0; i < order.size(); ++i) {
      newRowOf[order[i]] = static_cast<int>(i);
      sorted.push_back(std::move(m_rows[order[i]]));
    }
    m_rows = std::move(sorted);
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& old : from) {
      to.append(index(newRowOf[static_cast<size_t>(old.row())], old.column()));
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }

  // The row of object, or -1.
  int RowOf(const T* object) const {
    for (size_t r = 0; r < m_rows.size(); ++r) {
      if (m_rows[r].object.get() == object) return static_cast<int>(r);
    }
    return -1;
  }
  const Ref& ObjectAt(int row) const { return m_rows.at(static_cast<size_t>(row)).object; }
  const Snapshot& SnapshotAt(int row) const { return m_rows.at(static_cast<size_t>(row)).snap; }
  const QString& TextAt(int row, int column) const {
    return m_rows.at(static_cast<size_t>(row)).texts.at(static_cast<size_t>(column));
  }
  int RowCount() const { return static_cast<int>(m_rows.size()); }

 protected:
  // New rows go to the top (true) or after the others.
  virtual bool NewRowsFirst() const { return true; }
  // Whether an object with these figures gets (or keeps) a row.
  virtual bool Shown(const Snapshot& /*snap*/) const { return true; }
  // Called once at the start and at the end of every refresh.
  virtual void BeforeRefresh() {}
  virtual void AfterRefresh() {}
  // The row's figures, read once a refresh; previous holds the row's last
  // figures (null for a new row), for what cannot be read without waiting.
  virtual Snapshot Read(T& object, const Snapshot* previous) const = 0;
  // Writes the cells: every column when inserted, otherwise those that change
  // (texts holds what the row showed so far).
  virtual void Write(const Snapshot& snap, std::vector<QString>& texts, bool inserted) const = 0;
  // The ascending order of two rows by column: negative, 0 or positive.
  virtual int Compare(const Snapshot& /*a*/, const Snapshot& /*b*/, int /*column*/) const { return 0; }
  // The background of the row shown at visual position row.
  virtual QVariant Background(const Snapshot& /*snap*/, int row) const { return AlternateRowColour(row); }
  // The bar image of a bar column, or a null variant (the plain cell).
  virtual QVariant BarImage(const Ref& /*object*/, int /*column*/) const { return {}; }
  // A row was inserted / removed (after the model changed).
  virtual void RowAdded(const Ref& /*object*/) {}
  virtual void RowRemoved(const Ref& /*object*/) {}

 private:
  struct SRow {
    Ref object;
    Snapshot snap{};
    std::vector<QString> texts;
  };

  QStringList m_headers;
  std::vector<SRow> m_rows;
  SSortOrder m_order;
};

// Paints a bar column: the row's image (kBarImageRole) stretched over the
// whole cell without smoothing when the cell is at least kMinBarWidth pixels
// wide; otherwise, or without an image, the plain cell.
class ZVBarDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kMinBarWidth = 21;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// One entry of a context menu.
struct SMenuEntry {
  enum class Kind { Command, Radio, Check, Separator, Submenu };
  Kind kind = Kind::Command;
  int id = -1;
  QString text;
  bool enabled = true;
  bool checked = false;  // radio and check items
  std::vector<SMenuEntry> children;

  static SMenuEntry Command(int id, QString text, bool enabled = true) {
    return {Kind::Command, id, std::move(text), enabled, false, {}};
  }
  static SMenuEntry Radio(int id, QString text, bool checked) {
    return {Kind::Radio, id, std::move(text), true, checked, {}};
  }
  static SMenuEntry Check(int id, QString text, bool checked) {
    return {Kind::Check, id, std::move(text), true, checked, {}};
  }
  static SMenuEntry Separator() { return {Kind::Separator, -1, {}, true, false, {}}; }
  static SMenuEntry Submenu(QString text, std::vector<SMenuEntry> children) {
    return {Kind::Submenu, -1, std::move(text), true, false, std::move(children)};
  }
};

// A menu of entries; the radio items of one submenu form one exclusive group.
// Each command's action holds its id (QAction::data) and calls run(id) when
// triggered. The caller owns the menu.
QMenu* BuildMenu(const std::vector<SMenuEntry>& entries, const std::function<void(int)>& run,
                 QWidget* parent = nullptr);
// The entry with id (searching submenus), or null.
const SMenuEntry* FindMenuEntry(const std::vector<SMenuEntry>& entries, int id);

// The row that single-row commands act on (the selection mark): the current
// row when it is selected, otherwise the first selected row; -1 without a
// selection.
int SelectionMark(const QItemSelectionModel& selection);
// Every selected row once, in ascending order.
std::vector<int> SelectedRows(const QItemSelectionModel& selection);

// The lists' view settings: grid lines, whole-row and multiple selection,
// movable columns, no row header, the context menu asked of the owner, and
// every column as wide as its header text.
void SetUpListView(QTableView& view);
void FitColumnsToHeaders(QTableView& view);
// Widens a column (never narrows it) so that a sample of its longest usual
// text reads whole in the view's font: a column as wide as its header alone
// cuts most figures to "1...". A stored layout, applied later, still wins.
void WidenColumnToText(QTableView& view, int column, const QString& sample);
