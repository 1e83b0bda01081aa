// Column layouts between header views and the configuration file: captured
// as the user moves and resizes columns, saved with the configuration, shown
// again by a fresh window; damaged stored layouts leave the built-in columns.
#include <gtest/gtest.h>
#include <QHeaderView>
#include <QTreeWidget>

#include "core/column_layout.h"
#include "ui/column_layout_view.h"
#include "ui/main_window.h"
#include "ui/pages.h"
#include "ui/torrent_list.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

struct HeaderState {
  std::vector<int> order;  // column at each display position
  std::vector<int> width;  // width of each column
  bool operator==(const HeaderState&) const = default;
};

HeaderState StateOf(const QHeaderView& header) {
  HeaderState s;
  for (int i = 0; i < header.count(); ++i) {
    s.order.push_back(header.logicalIndex(i));
    s.width.push_back(header.sectionSize(i));
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const HeaderState& s) {
  os << "order";
  for (int v : s.order) os << ' ' << v;
  os << " / width";
  for (int v : s.width) os << ' ' << v;
  return os;
}

std::string BStr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A configuration file whose torrent-list layout is the given entries (key,
// width), in stored order.
std::string ConfigWithColumns(const std::vector<std::pair<std::string, int64_t>>& entries) {
  std::string columns = "d";
  for (const auto& [key, width] : entries) columns += BStr(key) + "i" + std::to_string(width) + "e";
  columns += "e";
  return "d" + BStr("GUI State") + "d" + BStr("Torrents") + "d" + BStr("Columns") + columns + "eee";
}

HeaderState DefaultHeader() {
  WindowEngine f;
  EXPECT_TRUE(f.started());
  ZVMainWindow window(f.engine(), f.prompts);
  return StateOf(*window.TorrentsPage()->Header());
}

TEST(ColumnLayout, CaptureAndApplyOnAHeader) {
  QTreeWidget a, b;
  a.setColumnCount(8);
  b.setColumnCount(8);
  a.header()->moveSection(0, 5);
  a.header()->moveSection(7, 0);
  a.header()->resizeSection(3, 222);
  a.header()->resizeSection(6, 0);
  SColumnLayout layout(8);
  ASSERT_TRUE(CaptureLayout(layout, *a.header()));
  EXPECT_TRUE(layout.valid);
  ASSERT_TRUE(ApplyLayout(layout, *b.header()));
  EXPECT_EQ(StateOf(*b.header()), StateOf(*a.header()));

  // Another column count is refused both ways.
  QTreeWidget other;
  other.setColumnCount(7);
  SColumnLayout seven(7);
  EXPECT_FALSE(CaptureLayout(seven, *a.header()));
  EXPECT_FALSE(seven.valid);
  const HeaderState before = StateOf(*other.header());
  EXPECT_FALSE(ApplyLayout(layout, *other.header()));
  EXPECT_EQ(StateOf(*other.header()), before);
  // A layout never captured changes nothing.
  SColumnLayout empty(8);
  EXPECT_FALSE(ApplyLayout(empty, *b.header()));
}

TEST(ColumnLayout, BindingFollowsTheHeaderAndLetsGoWhenItIsDestroyed) {
  SColumnLayout layout(5);
  ZVLayoutBinding binding(&layout);
  {
    QTreeWidget list;
    list.setColumnCount(5);
    binding.Bind(list.header());
    EXPECT_FALSE(layout.valid);  // binding alone captures nothing
    list.header()->resizeSection(1, 77);
    EXPECT_TRUE(layout.valid);
    EXPECT_EQ(layout.width[1], 77);
    list.header()->moveSection(4, 0);
    EXPECT_EQ(layout.order[0], 4);
  }
  // The list went while bound: the binding holds no dangling header and the
  // last state stays in the layout.
  EXPECT_EQ(binding.Bound(), nullptr);
  binding.Unbind();
  EXPECT_EQ(layout.width[1], 77);
  EXPECT_EQ(layout.order[0], 4);
}

TEST(ColumnLayout, RoundTripThroughTheConfigurationIntoAFreshWindow) {
  TempDir dir;
  const std::string config = dir / "config";
  HeaderState moved;
  {
    WindowEngine f(config);
    ASSERT_TRUE(f.started());
    ZVMainWindow window(f.engine(), f.prompts);
    window.show();
    QHeaderView* header = window.TorrentsPage()->Header();
    header->moveSection(0, 3);
    header->moveSection(20, 1);
    header->resizeSection(2, 123);
    header->resizeSection(17, 301);
    moved = StateOf(*header);
    window.PrepareForShutdown();
    ASSERT_TRUE(f.Shutdown());
  }
  const std::string saved = ReadFile(config + "/ZorvaneTorrent.cfg");
  EXPECT_NE(saved.find("7:Columnsd"), std::string::npos) << saved;
  ASSERT_NE(moved, DefaultHeader());

  WindowEngine f(config);
  ASSERT_TRUE(f.started());
  const SColumnLayout& loaded = f.engine().Prefs().Layout(ZVListKind::Torrents);
  ASSERT_TRUE(loaded.valid);
  EXPECT_EQ(std::vector<int>(loaded.order.begin(), loaded.order.end()), moved.order);
  ZVMainWindow window(f.engine(), f.prompts);
  window.show();
  EXPECT_EQ(StateOf(*window.TorrentsPage()->Header()), moved);
}

TEST(ColumnLayout, NoStoredLayoutKeepsTheBuiltInColumnsAndSavesNone) {
  const HeaderState defaults = DefaultHeader();
  WindowEngine f;
  ASSERT_TRUE(f.started());
  ZVMainWindow window(f.engine(), f.prompts);
  window.show();
  window.OnTick();
  EXPECT_EQ(StateOf(*window.TorrentsPage()->Header()), defaults);
  // Showing the window, and the tick, capture nothing on their own.
  EXPECT_FALSE(f.engine().Prefs().Layout(ZVListKind::Torrents).valid);
  // Nothing the user chose: the first close writes no layout at all.
  window.PrepareForShutdown();
  EXPECT_FALSE(f.engine().Prefs().Layout(ZVListKind::Torrents).valid);
  const std::string saved = ReadFile(f.config_folder() + "/ZorvaneTorrent.cfg");
  EXPECT_NE(saved.find("7:Columnsde"), std::string::npos) << saved;
  EXPECT_NE(saved.find("9:File Listde9:Peer Listde10:Piece Listde"), std::string::npos) << saved;
}

TEST(ColumnLayout, DamagedStoredLayoutsLeaveTheDefault) {
  const HeaderState defaults = DefaultHeader();
  std::vector<std::pair<std::string, int64_t>> good;
  for (int i = 0; i < 21; ++i) good.emplace_back(std::to_string(20 - i), 40 + i);
  auto with = [&](size_t i, std::string key, int64_t width) {
    auto v = good;
    v[i] = {std::move(key), width};
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> entries;
  };
  const Case cases[] = {
      {"20 entries for 21 columns", std::vector<std::pair<std::string, int64_t>>(good.begin(), good.end() - 1)},
      {"22 entries",
       [&] {
         auto v = good;
         v.emplace_back("21", 50);
         return v;
       }()},
      {"a negative width", with(4, "16", -1)},
      {"a key used twice", with(0, "19", 50)},
      {"a key beyond the columns", with(0, "21", 50)},
      {"a width over 65535", with(7, "13", 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowEngine f;
    ASSERT_TRUE(WriteFile(f.config_folder() + "/ZorvaneTorrent.cfg", ConfigWithColumns(c.entries)));
    // The fixture's engine has started already with an empty folder: start
    // a second one over the written file.
    ASSERT_TRUE(f.Shutdown());
    WindowEngine g(f.config_folder());
    ASSERT_TRUE(g.started());
    EXPECT_FALSE(g.engine().Prefs().Layout(ZVListKind::Torrents).valid);
    ZVMainWindow window(g.engine(), g.prompts);
    window.show();
    EXPECT_EQ(StateOf(*window.TorrentsPage()->Header()), defaults);
  }

  // The same entries undamaged are shown.
  WindowEngine f;
  ASSERT_TRUE(f.Shutdown());
  ASSERT_TRUE(WriteFile(f.config_folder() + "/ZorvaneTorrent.cfg", ConfigWithColumns(good)));
  WindowEngine g(f.config_folder());
  ASSERT_TRUE(g.started());
  ZVMainWindow window(g.engine(), g.prompts);
  const HeaderState shown = StateOf(*window.TorrentsPage()->Header());
  // Keys give the order; widths pair with the entries by position.
  EXPECT_EQ(shown.order[0], 20);
  EXPECT_EQ(shown.order[20], 0);
  EXPECT_EQ(shown.width[0], 40);
  EXPECT_EQ(shown.width[20], 60);
}

}  // namespace
}  // namespace zvtest
