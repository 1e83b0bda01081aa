/*
 * Holds the parts of the lists that do not depend on the row type: painting bar cells, building
 * and searching context menus, reading the selection and setting up the view. Menus are plain
 * entry trees, which one recursive function turns into Qt actions and another searches by id. The
 * selection helpers reduce Qt's ranges to row numbers, from which the single-row commands take
 * their target.
 */
#include "ui/list_kit.h"

#include <QActionGroup>
#include <QHeaderView>
#include <QPainter>
#include <algorithm>

QColor AlternateRowColour(int row) { return row % 2 == 0 ? QColor(255, 255, 255) : QColor(239, 239, 239); }

void ZVBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The column's width, as the user set it (the cell is a grid line less).
  int width = option.rect.width();
  // A column of 21 with a grid has a cell of 20, which would miss kMinBarWidth if the cell were
  // measured.
  if (const auto* view = qobject_cast<const QTableView*>(option.widget)) width = view->columnWidth(index.column());
  if (width >= kMinBarWidth) {
    // The image is asked for only when the column is wide enough. A null variant does not convert
    // to QImage and falls through to the plain cell.
    const QVariant bar = index.data(kBarImageRole);
    if (bar.canConvert<QImage>()) {
      const QImage image = bar.value<QImage>();
      if (!image.isNull()) {
        // Saved and restored so that the changed hint does not reach the cells painted next. The
        // early return leaves out the base painting, so a bar cell shows no selection colour.
        painter->save();
        // The bar's pixels are the figure: no blending of neighbours.
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter->drawImage(option.rect, image);
        painter->restore();
        return;
      }
    }
  }
  QStyledItemDelegate::paint(painter, option, index);
}

namespace {

// Each call fills one menu level and has its own radio group, so radio items exclude one another
// within a level, even across separators, but not between submenus.
void AddEntries(QMenu& menu, const std::vector<SMenuEntry>& entries, const std::function<void(int)>& run) {
  QActionGroup* group = nullptr;
  for (const SMenuEntry& entry : entries) {
    switch (entry.kind) {
      case SMenuEntry::Kind::Separator: menu.addSeparator(); break;
      case SMenuEntry::Kind::Submenu: {
        QMenu* sub = menu.addMenu(entry.text);
        sub->setEnabled(entry.enabled);
        AddEntries(*sub, entry.children, run);
        break;
      }
      case SMenuEntry::Kind::Command:
      case SMenuEntry::Kind::Radio:
      case SMenuEntry::Kind::Check: {
        QAction* action = menu.addAction(entry.text);
        action->setData(entry.id);
        action->setEnabled(entry.enabled);
        if (entry.kind == SMenuEntry::Kind::Radio) {
          if (group == nullptr) group = new QActionGroup(&menu);
          action->setCheckable(true);
          action->setChecked(entry.checked);
          group->addAction(action);
        } else if (entry.kind == SMenuEntry::Kind::Check) {
          action->setCheckable(true);
          action->setChecked(entry.checked);
        }
        const int id = entry.id;
        // The lambda copies run and id because the action can fire after the entries and the
        // caller's function are gone.
        QObject::connect(action, &QAction::triggered, &menu, [run, id] { run(id); });
        break;
      }
    }
  }
}

}  // namespace

// Submenus, actions and radio groups belong to the menu or its submenus and go with it.
QMenu* BuildMenu(const std::vector<SMenuEntry>& entries, const std::function<void(int)>& run, QWidget* parent) {
  auto* menu = new QMenu(parent);
  AddEntries(*menu, entries, run);
  return menu;
}

// Searches depth first and returns the first match. Separators and submenus are never returned,
// though both carry an id of -1. The pointer leads into entries, so it is valid only while that
// vector lives unchanged.
const SMenuEntry* FindMenuEntry(const std::vector<SMenuEntry>& entries, int id) {
  for (const SMenuEntry& entry : entries) {
    if (entry.kind == SMenuEntry::Kind::Submenu) {
      if (const SMenuEntry* found = FindMenuEntry(entry.children, id)) return found;
    } else if (entry.kind != SMenuEntry::Kind::Separator && entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

// The current row can be unselected, for instance after a Ctrl click: with rows 2 and 5 selected
// and 7 current, the result is 2.
int SelectionMark(const QItemSelectionModel& selection) {
  const QModelIndex current = selection.currentIndex();
  if (current.isValid() && selection.isRowSelected(current.row(), current.parent())) return current.row();
  const std::vector<int> rows = SelectedRows(selection);
  return rows.empty() ? -1 : rows.front();
}

// Ranges come in no fixed row order, and two ranges over different columns can name the same row.
// Sorting must come first, as std::unique drops only adjacent repeats: 4, 5, 6, 5 becomes 4, 5, 5,
// 6, then 4, 5, 6.
std::vector<int> SelectedRows(const QItemSelectionModel& selection) {
  std::vector<int> rows;
  for (const QItemSelectionRange& range : selection.selection()) {
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void SetUpListView(QTableView& view) {
  view.setShowGrid(true);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  view.setSelectionMode(QAbstractItemView::ExtendedSelection);
  view.setSortingEnabled(false);        // the model sorts itself, by the lists' own rule
  view.setAlternatingRowColors(false);  // the model's background role does it
  view.setWordWrap(false);
  view.setTextElideMode(Qt::ElideRight);
  view.setContextMenuPolicy(Qt::CustomContextMenu);
  view.verticalHeader()->hide();
  view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Taken from the view's font at this moment; a font set later does not change the row height.
  view.verticalHeader()->setDefaultSectionSize(view.fontMetrics().height() + 4);
  QHeaderView* header = view.horizontalHeader();
  header->setSectionsMovable(true);
  header->setStretchLastSection(false);
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionsClickable(true);
  // Columns may be narrowed to almost nothing (a bar column then shows none).
  header->setMinimumSectionSize(4);
}

// Needs the model to be set on the view: without columns the loop does nothing.
void FitColumnsToHeaders(QTableView& view) {
  QHeaderView* header = view.horizontalHeader();
  for (int c = 0; c < header->count(); ++c) header->resizeSection(c, header->sectionSizeHint(c));
}

void WidenColumnToText(QTableView& view, int column, const QString& sample) {
  // The cell's own margins on both sides, as the style draws them.
  constexpr int kCellPadding = 12;
  QHeaderView* header = view.horizontalHeader();
  // Call it after FitColumnsToHeaders, which would undo the widening. A sample 80 wide takes a
  // column of 60 to 92 and leaves one of 100 alone.
  header->resizeSection(
      column, std::max(header->sectionSize(column), view.fontMetrics().horizontalAdvance(sample) + kCellPadding));
}
