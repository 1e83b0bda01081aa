// The list kit offscreen: the object-keyed model under Qt's model tester
// (refresh as a set difference, self-sorting, selection and scroll position
// kept), the sort rule, row colours by visual row, the bar delegate's width
// rule, menus built from entries and the selection mark.
#include "ui/list_kit.h"

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <atomic>
#include <map>

namespace {

// Counts CItem objects alive: up in the constructor, down in the destructor. Items of other tests
// may be counted too, so a test compares with the value it read at its own start.
std::atomic<int> g_liveItems{0};

// The tests keep references and change the fields directly between refreshes, standing in for an
// object whose state moves on its own.
struct CItem : CRefCountT<> {
  CItem(QString n, int v) : name(std::move(n)), value(v) { ++g_liveItems; }
  ~CItem() override { --g_liveItems; }
  QString name;
  int value = 0;
  bool hidden = false;
};
using ItemRef = CRefCountPtrT<CItem>;

// The values Read copies out of an item. Shown, Write and Compare are given this copy, so of these
// four overrides Read is the one that touches the item itself.
struct SItemSnap {
  QString name;
  int value = 0;
  bool hidden = false;
};

// A model with the least behaviour the tests need: column 0 is written once, column 1 on each
// write, column 2 carries the optional bar and column 3 has neither text nor sort key.
class CItemModel : public ZVObjectTableModel<CItem, SItemSnap> {
 public:
  CItemModel() : ZVObjectTableModel({"Name", "Value", "Bar", "Other"}) {}
  // Plain pointers hold no reference, so an entry may outlive its item. Use them for counting or
  // comparing, not for reading the item.
  std::vector<CItem*> removed;
  // Keyed by the item's address and also without a reference: the test has to keep the item alive
  // while its bar is in use.
  std::map<const CItem*, QImage> bars;

 protected:
  bool Shown(const SItemSnap& snap) const override { return !snap.hidden; }
  SItemSnap Read(CItem& item, const SItemSnap* /*previous*/) const override {
    return {item.name, item.value, item.hidden};
  }
  // Setting column 0 just on insert shows that the texts of a row persist between writes: an item
  // inserted as "c" and then renamed still has the text "c", while its changed value does appear
  // in column 1.
  void Write(const SItemSnap& snap, std::vector<QString>& texts, bool inserted) const override {
    if (inserted) texts[0] = snap.name;  // the name is written once
    texts[1] = QString::number(snap.value);
  }
  // Column 1 puts the larger value first in ascending order, so 5, 9, 1 sorts to 9, 5, 1. Columns
  // 2 and 3 give 0 for every pair, which leaves the order to the model.
  int Compare(const SItemSnap& a, const SItemSnap& b, int column) const override {
    if (column == 0) return a.name.compare(b.name, Qt::CaseInsensitive);
    if (column == 1) return CompareLargerFirst(a.value, b.value);
    return 0;
  }
  // An empty QVariant means no bar, both for the other columns and for an item without an image.
  QVariant BarImage(const Ref& object, int column) const override {
    auto it = bars.find(object.get());
    if (column != 2 || it == bars.end()) return {};
    return it->second;
  }
  void RowRemoved(const Ref& object) override { removed.push_back(object.get()); }
};

ItemRef Item(const char* name, int value) { return MakeRef<CItem>(name, value); }

// Reads the live objects and not the cell texts, so it tells which object sits in which row even
// where a text is out of date.
std::vector<QString> Names(const CItemModel& model) {
  std::vector<QString> names;
  for (int r = 0; r < model.RowCount(); ++r) names.push_back(model.ObjectAt(r)->name);
  return names;
}

// Sorted by name, so that a comparison shows which objects are selected whatever rows they have
// moved to.
std::vector<QString> SelectedNames(const CItemModel& model, const QItemSelectionModel& selection) {
  std::vector<QString> names;
  for (int r : SelectedRows(selection)) names.push_back(model.ObjectAt(r)->name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ObjectTableModel, RefreshRemovesRewritesAndInsertsNewRowsAtTheTop) {
  CItemModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ItemRef a = Item("a", 1), b = Item("b", 2), c = Item("c", 3);
  model.Refresh({a, b, c});
  // Unsorted, each new row went to the top in turn.
  EXPECT_EQ(Names(model), (std::vector<QString>{"c", "b", "a"}));
  EXPECT_EQ(model.TextAt(0, 1), "3");

  // b goes, c changes, d comes, a is hidden by its own state.
  c->value = 30;
  c->name = "renamed";
  a->hidden = true;
  ItemRef d = Item("d", 4);
  // The rows were c, b, a. b is missing from the set and a is in it but no longer Shown, so both
  // go; c keeps its row and d is inserted above it. That makes two calls of RowRemoved.
  model.Refresh({c, d, a});
  EXPECT_EQ(Names(model), (std::vector<QString>{"d", "renamed"}));
  EXPECT_EQ(model.TextAt(1, 1), "30");
  EXPECT_EQ(model.TextAt(1, 0), "c") << "a column written on insert is not rewritten";
  EXPECT_EQ(model.removed.size(), 2u);

  // An empty set empties the list; a refresh of nothing changes nothing.
  model.Refresh({});
  EXPECT_EQ(model.rowCount(), 0);
  model.Refresh({});
  EXPECT_EQ(model.rowCount(), 0);
}

TEST(ObjectTableModel, ARowKeepsItsObjectAliveUntilTheRowGoes) {
  const int before = g_liveItems.load();
  CItemModel model;
  {
    // The local reference ends with this block, leaving the row's own reference as the one that
    // keeps the item alive.
    ItemRef a = Item("a", 1);
    model.Refresh({a});
  }
  EXPECT_EQ(g_liveItems.load(), before + 1) << "the row's reference keeps the object";
  EXPECT_EQ(model.ObjectAt(0)->name, "a");
  model.Refresh({});
  EXPECT_EQ(g_liveItems.load(), before);
}

TEST(SortOrder, HeaderClicksFollowTheToggleRule) {
  struct Case {
    std::vector<int> clicks;
    int column;
    bool ascending;
    int parameter;
  };
  // A first click on a column sorts ascending and a repeated click flips the direction. Leaving a
  // column forgets its direction: 1, 0, 1 ends ascending. The parameter is the column, plus 100
  // when descending, so 20 clicked twice gives 120.
  const Case cases[] = {
      {{1}, 1, true, 1},       {{1, 1}, 1, false, 101}, {{1, 1, 1}, 1, true, 1},
      {{1, 1, 0}, 0, true, 0}, {{1, 0, 1}, 1, true, 1}, {{20, 20}, 20, false, 120},
  };
  for (const Case& c : cases) {
    SSortOrder order;
    for (int click : c.clicks) order.Click(click);
    EXPECT_EQ(order.column, c.column);
    EXPECT_EQ(order.ascending, c.ascending);
    EXPECT_EQ(order.Parameter(), c.parameter);
  }
}

TEST(ObjectTableModel, SortsItselfAndKeepsTheSelection) {
  CItemModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QTableView view;
  view.setModel(&model);
  ItemRef a = Item("alpha", 5), b = Item("Beta", 9), c = Item("gamma", 1);
  model.Refresh({a, b, c});

  model.SortBy(1);  // ascending "Value": larger first
  EXPECT_EQ(Names(model), (std::vector<QString>{"Beta", "alpha", "gamma"}));
  // SortBy acts as a header click, so the same call again reverses the order.
  model.SortBy(1);  // descending
  EXPECT_EQ(Names(model), (std::vector<QString>{"gamma", "alpha", "Beta"}));
  model.SortBy(0);  // names A to Z, case-insensitive
  EXPECT_EQ(Names(model), (std::vector<QString>{"alpha", "Beta", "gamma"}));

  // Select alpha and gamma, gamma current; then a re-sort, inserts and a
  // removal: the same objects stay selected and current.
  QItemSelectionModel& selection = *view.selectionModel();
  // The rows are alpha 0, Beta 1, gamma 2 at this point; the indexes depend on the sort by name
  // just before.
  selection.select(model.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection.setCurrentIndex(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  ASSERT_EQ(SelectedNames(model, selection), (std::vector<QString>{"alpha", "gamma"}));

  // Coming from column 0 this is ascending again: Beta 9, alpha 5, gamma 1. Both selected objects
  // change rows.
  model.SortBy(1);
  EXPECT_EQ(SelectedNames(model, selection), (std::vector<QString>{"alpha", "gamma"}));
  ItemRef d = Item("delta", 7), e = Item("epsilon", 0);
  c->value = 100;
  // The refresh sorts by itself, with no further SortBy: 100, 7, 5, 0. gamma goes from row 2 to
  // row 0 and alpha from 1 to 2, and selection and current row must follow them.
  model.Refresh({a, c, d, e});  // Beta leaves
  EXPECT_EQ(Names(model), (std::vector<QString>{"gamma", "delta", "alpha", "epsilon"}));
  EXPECT_EQ(SelectedNames(model, selection), (std::vector<QString>{"alpha", "gamma"}));
  EXPECT_EQ(model.ObjectAt(selection.currentIndex().row()).get(), c.get());
  EXPECT_EQ(model.ObjectAt(SelectionMark(selection)).get(), c.get());
}

TEST(ObjectTableModel, RowsWithoutASortKeyKeepTheirOrder) {
  CItemModel model;
  ItemRef a = Item("a", 1), b = Item("b", 2), c = Item("c", 3);
  model.Refresh({a, b, c});
  model.SortBy(3);  // no key: all rows compare equal
  EXPECT_EQ(Names(model), (std::vector<QString>{"c", "b", "a"}));
  a->value = 50;
  // The value goes from 1 to 50, but column 3 has no key, so rows comparing equal must stay where
  // they were inserted.
  model.Refresh({a, b, c});
  EXPECT_EQ(Names(model), (std::vector<QString>{"c", "b", "a"}));
}

TEST(ObjectTableModel, KeepsTheScrollPositionAcrossRefreshes) {
  CItemModel model;
  QTableView view;
  SetUpListView(view);
  view.setModel(&model);
  view.resize(300, 200);
  view.show();
  std::vector<ItemRef> items;
  // Zero padding makes the order by name equal the order by number: item002 comes before item010.
  for (int i = 0; i < 300; ++i) items.push_back(Item(qPrintable(QString("item%1").arg(i, 3, 10, QChar('0'))), i));
  model.Refresh(items);
  model.SortBy(0);
  // The view lays out its rows and sets the scroll range through events; setValue would otherwise
  // be clamped to an old maximum.
  QApplication::processEvents();
  QScrollBar* bar = view.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 100);
  bar->setValue(100);
  QApplication::processEvents();

  // Ten rows go and five come, leaving 295, still enough for position 100. What must stay is the
  // scroll position, not the item shown there, as the sort column changes too.
  items.erase(items.begin() + 200, items.begin() + 210);
  for (int i = 0; i < 5; ++i) items.push_back(Item(qPrintable(QString("new%1").arg(i)), 1000 + i));
  items[150]->value = -1;
  model.Refresh(items);
  model.SortBy(1);
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), 100);
}

TEST(ObjectTableModel, BackgroundFollowsTheVisualRow) {
  CItemModel model;
  ItemRef a = Item("a", 1), b = Item("b", 2), c = Item("c", 3);
  model.Refresh({a, b, c});
  // The second pass reverses the rows, so each colour has to belong to the row number and not to
  // the item: row 0 is white with c in it and then with a.
  for (int order = 0; order < 2; ++order) {
    model.SortBy(1);
    for (int r = 0; r < 3; ++r) {
      const QColor colour = model.index(r, 0).data(Qt::BackgroundRole).value<QColor>();
      EXPECT_EQ(colour, r % 2 == 0 ? QColor(255, 255, 255) : QColor(239, 239, 239)) << "row " << r;
    }
  }
}

// The colour at the middle of a cell of the grabbed view.
QColor CellColour(QTableView& view, int row, int column) {
  // visualRect is in viewport coordinates, so the grab is of the viewport and not of the whole
  // view, whose header would shift the rows.
  const QRect rect = view.visualRect(view.model()->index(row, column));
  const QImage shot = view.viewport()->grab().toImage();
  return shot.pixelColor(rect.center());
}

TEST(BarDelegate, PaintsTheBarOnlyInCellsAtLeast21PixelsWide) {
  CItemModel model;
  ItemRef a = Item("a", 1), b = Item("b", 2);
  QImage red(4, 1, QImage::Format_RGB32);
  // One solid colour, so scaling the small image to a cell cannot change the pixel that is tested.
  red.fill(QColor(255, 0, 0));
  model.bars[a.get()] = red;
  model.Refresh({a, b});  // b first, a second
  QTableView view;
  SetUpListView(view);
  view.setModel(&model);
  // The view does not take ownership of a delegate; the parent passed here is what deletes it.
  view.setItemDelegateForColumn(2, new ZVBarDelegate(&view));
  view.resize(400, 200);
  view.show();
  QApplication::processEvents();

  struct Case {
    int width;
    bool bar;
  };
  // 21 and 20 lie on the two sides of the limit; 60 and 6 are well clear of it.
  for (const Case c : {Case{21, true}, Case{60, true}, Case{20, false}, Case{6, false}}) {
    view.horizontalHeader()->resizeSection(2, c.width);
    QApplication::processEvents();
    EXPECT_EQ(CellColour(view, 1, 2) == QColor(255, 0, 0), c.bar) << "width " << c.width;
    EXPECT_NE(CellColour(view, 0, 2), QColor(255, 0, 0)) << "a row without a bar is a plain cell";
  }
}

TEST(Menu, BuildsEntriesAndRunsCommandsThroughOneFunction) {
  const std::vector<SMenuEntry> entries = {
      SMenuEntry::Command(0, "Park"),
      SMenuEntry::Command(3, "Close Torrent Tab", false),
      SMenuEntry::Separator(),
      SMenuEntry::Submenu("Speed/Rate Style",
                          {SMenuEntry::Radio(7, "Both", false), SMenuEntry::Radio(8, "Data", true)}),
  };
  std::vector<int> ran;
  // The caller owns the returned menu. The lambda gets the entry's id, not its position, for
  // entries of the submenu as well.
  std::unique_ptr<QMenu> menu(BuildMenu(entries, [&](int id) { ran.push_back(id); }));
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Park");
  EXPECT_TRUE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[1]->isEnabled());
  EXPECT_TRUE(actions[2]->isSeparator());
  QMenu* sub = actions[3]->menu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->title(), "Speed/Rate Style");
  const QList<QAction*> radios = sub->actions();
  ASSERT_EQ(radios.size(), 2);
  EXPECT_FALSE(radios[0]->isChecked());
  EXPECT_TRUE(radios[1]->isChecked());
  // Triggering a radio item both moves the check mark and runs its command, hence the 7 ahead of
  // the 0 in ran.
  radios[0]->trigger();
  EXPECT_TRUE(radios[0]->isChecked());
  EXPECT_FALSE(radios[1]->isChecked()) << "the radio items are exclusive";
  actions[0]->trigger();
  EXPECT_EQ(ran, (std::vector<int>{7, 0}));

  // The search goes into submenus: 8 exists just inside "Speed/Rate Style". An id that no entry
  // has gives null.
  ASSERT_NE(FindMenuEntry(entries, 8), nullptr);
  EXPECT_EQ(FindMenuEntry(entries, 8)->text, "Data");
  EXPECT_EQ(FindMenuEntry(entries, 5), nullptr);
}

TEST(SelectionMark, IsTheCurrentRowWhenSelectedElseTheFirstSelected) {
  CItemModel model;
  std::vector<ItemRef> items;
  for (int i = 0; i < 5; ++i) items.push_back(Item("x", i));
  model.Refresh(items);
  QItemSelectionModel selection(&model);
  EXPECT_EQ(SelectionMark(selection), -1);
  // Spans all four columns, because Qt counts a row as selected only when every column of it is.
  auto rows = [&](int row) { return QItemSelection(model.index(row, 0), model.index(row, 3)); };
  selection.select(rows(3), QItemSelectionModel::Select);
  // Row 3 is selected before row 1, so the 1 expected below shows that "first" means the topmost
  // row and not the earliest selected.
  selection.select(rows(1), QItemSelectionModel::Select);
  // NoUpdate moves the current index without touching the selection, which lets the two differ.
  selection.setCurrentIndex(model.index(3, 0), QItemSelectionModel::NoUpdate);
  EXPECT_EQ(SelectionMark(selection), 3);
  selection.setCurrentIndex(model.index(4, 0), QItemSelectionModel::NoUpdate);
  EXPECT_EQ(SelectionMark(selection), 1) << "the current row is not selected";
  EXPECT_EQ(SelectedRows(selection), (std::vector<int>{1, 3}));
}

}  // namespace
