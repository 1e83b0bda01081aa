/*
 * Checks how preferences come out of a hand-made bencode configuration file, how they go back into
 * it, and which values survive out-of-range input. A test usually encodes a small file, hands it
 * to the fixture's Load, which writes it and reads it with a new preferences object, and then
 * compares settings, limit sets, column layouts or reopened torrents. Saving stays disabled until
 * a load has finished, so tests that save load first. The fake core outlives each replaced
 * preferences object, and the display styles live outside both, so state left there carries over.
 */
#include "core/prefs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/prefs_test_util.h"
#include "foundation/format.h"

using namespace zvprefstest;

namespace {

// Wraps the members in the outer document: with no members the result is "d6:Globaldee", a
// dictionary whose one member is an empty section.
std::string GlobalFile(std::initializer_list<std::pair<std::string, std::string>> members) {
  return "d" + BStr("Global") + BDict(members) + "e";
}

// The value a setting has right after construction.
uint32_t TableDefault(const SPrefInfo& info) { return static_cast<uint32_t>(info.defaultValue); }

TEST(Prefs, EverySettingStartsAtItsDefaultAndSavingIsOff) {
  PrefsFixture f;
  // Text settings are left out because Get gives a number; the one path setting is compared
  // through its own accessor below.
  for (const SPrefInfo& info : kPrefTable) {
    if (info.kind != ZVPrefKind::String) {
      EXPECT_EQ(f.prefs->Get(info.id), TableDefault(info)) << info.key;
    }
  }
  EXPECT_EQ(f.prefs->LastTorrentPath(), "");
  EXPECT_EQ(f.prefs->PortRangeMin(), 12100u);
  EXPECT_EQ(f.prefs->PortRangeMax(), 12199u);
  EXPECT_TRUE(f.prefs->AllowDuplicateIp());
  EXPECT_FALSE(f.prefs->SavingEnabled());
  // A save before the load never touches the file.
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Disabled);
  EXPECT_FALSE(Exists(f.File()));
}

// A missing file counts as a completed load: the status is NoFile, yet saving is turned on,
// otherwise a new user's settings could never be stored.
TEST(Prefs, FirstStartLoadsDefaultsAndEnablesSaving) {
  PrefsFixture f;
  const SLoadResult r = f.prefs->LoadPrefs();
  EXPECT_EQ(r.status, ZVLoadStatus::NoFile);
  EXPECT_TRUE(f.prefs->SavingEnabled());
  EXPECT_EQ(f.core.limits.ConnectionsLimit(), 200);
  // ModeOf gives 0 for a path it cannot stat, so this also proves that the folder exists by now,
  // not just that it is private to its owner.
  EXPECT_EQ(ModeOf(f.Folder()), 0700u);
  EXPECT_EQ(GetBwStyle(), 0);
  EXPECT_EQ(GetCompletionStyle(), 0);
}

// Values outside a range are pulled to its nearest end instead of failing the load, and absent
// ones take their default. The port maximum is also raised to the loaded minimum.
TEST(Prefs, GlobalSettingsLoadWithTheirRanges) {
  struct Case {
    const char* name;
    std::string file;
    // Just the settings a case is about; the others are not compared.
    std::vector<std::pair<ZVPref, uint32_t>> expect;
  };
  // Ports show the order of the steps: with a minimum of 13000 and no maximum, the default 12199
  // is taken first and then raised to 13000. A maximum of 99999 is cut to 65535. Text in a numeric
  // member reads as 0 before the range applies, so "abc" for Log Size ends as 10, the same as a
  // stored 5.
  const Case cases[] = {
      {"max below min loads as min",
       GlobalFile({{"Port Range Min", BInt(12100)}, {"Port Range Max", BInt(100)}}),
       {{ZVPref::PortRangeMin, 12100}, {ZVPref::PortRangeMax, 12100}}},
      {"min 65535 with max 0",
       GlobalFile({{"Port Range Min", BInt(65535)}, {"Port Range Max", BInt(0)}}),
       {{ZVPref::PortRangeMin, 65535}, {ZVPref::PortRangeMax, 65535}}},
      {"min 65535 with max 99999",
       GlobalFile({{"Port Range Min", BInt(65535)}, {"Port Range Max", BInt(99999)}}),
       {{ZVPref::PortRangeMin, 65535}, {ZVPref::PortRangeMax, 65535}}},
      {"min 0 and a missing max above it",
       GlobalFile({{"Port Range Min", BInt(0)}}),
       {{ZVPref::PortRangeMin, 1}, {ZVPref::PortRangeMax, 12199}}},
      {"missing max takes the default, raised to the min",
       GlobalFile({{"Port Range Min", BInt(13000)}}),
       {{ZVPref::PortRangeMin, 13000}, {ZVPref::PortRangeMax, 13000}}},
      {"Log Size 5 loads as 10", GlobalFile({{"Log Size", BInt(5)}}), {{ZVPref::LogSize, 10}}},
      {"Log Lines 0 is kept", GlobalFile({{"Log Lines", BInt(0)}}), {{ZVPref::LogLines, 0}}},
      {"Log Lines above the range", GlobalFile({{"Log Lines", BInt(70000)}}), {{ZVPref::LogLines, 65535}}},
      {"PeerID Style 7 loads as 2", GlobalFile({{"PeerID Style", BInt(7)}}), {{ZVPref::PeerIdStyle, 2}}},
      {"PeerID Style -1 loads as 0", GlobalFile({{"PeerID Style", BInt(-1)}}), {{ZVPref::PeerIdStyle, 0}}},
      {"styles each keep their own value",
       GlobalFile({{"BW Style", BInt(2)}, {"Completion Style", BInt(1)}}),
       {{ZVPref::BwStyle, 2}, {ZVPref::CompletionStyle, 1}}},
      {"Allow Duplicate IP 'no' loads as true",
       GlobalFile({{"Allow Duplicate IP", BStr("no")}}),
       {{ZVPref::AllowDuplicateIP, 1}}},
      {"Allow Duplicate IP 'FALSE'",
       GlobalFile({{"Allow Duplicate IP", BStr("FALSE")}}),
       {{ZVPref::AllowDuplicateIP, 0}}},
      {"masks use the whole 32 bits",
       GlobalFile({{"Dump Filter Mask", BInt(4294967295LL)}, {"Verbose Filter Mask", BInt(4294967296LL)}}),
       {{ZVPref::DumpFilterMask, 4294967295u}, {ZVPref::VerboseFilterMask, 4294967295u}}},
      {"negative mask", GlobalFile({{"Dump Filter Mask", BInt(-1)}}), {{ZVPref::DumpFilterMask, 0}}},
      {"text where a number belongs reads 0, clamped",
       GlobalFile({{"Log Size", BStr("abc")}}),
       {{ZVPref::LogSize, 10}}},
      {"a missing section gives defaults",
       "d" + BStr("Other") + BInt(1) + "e",
       {{ZVPref::PortRangeMin, 12100}, {ZVPref::LogLines, 1000}, {ZVPref::PeerIdStyle, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    // Loaded is expected for the odd values too: a bad member costs that member its value, not the
    // whole file.
    ASSERT_EQ(f.Load(c.file).status, ZVLoadStatus::Loaded);
    for (const auto& [id, value] : c.expect) EXPECT_EQ(f.prefs->Get(id), value) << PrefInfo(id).key;
  }
}

// The selected styles are kept outside the preferences object, where the formatting functions read
// them. Both a load and a setter must pass the value on, or the stored setting and the displayed
// form would drift apart.
TEST(Prefs, StylesSelectTheDisplayFormsAfterLoadAndOnChange) {
  PrefsFixture f;
  ASSERT_EQ(f.Load(GlobalFile({{"BW Style", BInt(2)}, {"Completion Style", BInt(1)}})).status,
            ZVLoadStatus::Loaded);
  EXPECT_EQ(GetBwStyle(), 2);
  EXPECT_EQ(GetCompletionStyle(), 1);
  // Compares the current form with style 1 asked for by number, so the test does not depend on the
  // text that style produces.
  EXPECT_EQ(FormatCompletion(50, 200), FormatCompletionStyle(1, 50, 200));
  f.prefs->SetBwStyle(1);
  EXPECT_EQ(f.prefs->BwStyle(), 1u);
  EXPECT_EQ(GetBwStyle(), 1);
  // Back to the defaults for the tests that follow.
  ASSERT_EQ(f.Load("de").status, ZVLoadStatus::Loaded);
  // "de" is an empty dictionary, so this also shows that a load without any styles resets the
  // selected ones rather than leaving 1 and 1 in place.
  EXPECT_EQ(GetBwStyle(), 0);
  EXPECT_EQ(GetCompletionStyle(), 0);
}

// A stored path is kept only if it names an existing folder, and it then ends in exactly one
// slash. Anything else loads as an empty path without failing the load.
TEST(Prefs, LastTorrentPathMustNameAFolder) {
  zvtest::TempDir other;
  struct Case {
    const char* name;
    std::string stored;
    std::string loaded;
  };
  const Case cases[] = {
      {"existing folder gets a trailing slash", other.path(), other.path() + "/"},
      {"existing folder with its slash", other.path() + "/", other.path() + "/"},
      {"a folder that does not exist", other.path() + "/gone", ""},
      {"a file is not a folder", other.path() + "/file", ""},
      {"empty", "", ""},
  };
  // Must exist before the loop: without it the "/file" case would merely repeat the case of a path
  // that does not exist.
  ASSERT_TRUE(zvtest::WriteFile(other / "file", "x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    ASSERT_EQ(f.Load(GlobalFile({{"Last Torrent Path", BStr(c.stored)}})).status, ZVLoadStatus::Loaded);
    EXPECT_EQ(f.prefs->LastTorrentPath(), c.loaded);
  }
}

// Two limits depend on another one: Pendings may not exceed Connects, and TrickleBW may not exceed
// UpBW. Connects 10 alone thus pulls the default Pendings of 30 down to 10. A missing TrickleBW
// follows UpBW: 3 for an UpBW of 8, 6 for the default of 20.
TEST(Prefs, LimitSetsLoadWithRangesAndInheritedFlags) {
  struct Case {
    const char* name;
    std::string members;  // encoded members of the limit section
    std::vector<std::pair<ZVLimit, int32_t>> expect;
  };
  // The result carries its own "d" and "e", so it can stand directly after a section name.
  const auto section = [](std::initializer_list<std::pair<std::string, std::string>> m) {
    std::string body = BDict(m);
    return body;
  };
  const Case cases[] = {
      {"Pendings 500 with Connects 200",
       section({{"Connects", BInt(200)}, {"Pendings", BInt(500)}}),
       {{ZVLimit::Connects, 200}, {ZVLimit::Pendings, 200}}},
      {"Connects 1 with Pendings -5",
       section({{"Connects", BInt(1)}, {"Pendings", BInt(-5)}}),
       {{ZVLimit::Connects, 1}, {ZVLimit::Pendings, 1}}},
      {"Connects 10 without Pendings",
       section({{"Connects", BInt(10)}}),
       {{ZVLimit::Connects, 10}, {ZVLimit::Pendings, 10}}},
      {"UpBW 8 without TrickleBW", section({{"UpBW", BInt(8)}}), {{ZVLimit::UpBW, 8}, {ZVLimit::TrickleBW, 3}}},
      {"UpBW 1 with TrickleBW 0",
       section({{"UpBW", BInt(1)}, {"TrickleBW", BInt(0)}}),
       {{ZVLimit::UpBW, 1}, {ZVLimit::TrickleBW, 1}}},
      {"TrickleBW above UpBW", section({{"UpBW", BInt(40)}, {"TrickleBW", BInt(41)}}), {{ZVLimit::TrickleBW, 40}}},
      {"out of range low",
       section({{"Peers", BInt(5)}, {"ChunkSize", BInt(1)}, {"Trickles", BInt(0)}}),
       {{ZVLimit::Peers, 100}, {ZVLimit::ChunkSize, 8192}, {ZVLimit::Trickles, 1}}},
      {"out of range high",
       section(
           {{"Peers", BInt(99999)}, {"ChunkSize", BInt(100000)}, {"Uploads", BInt(5000)}, {"DownBW", BInt(20000)}}),
       {{ZVLimit::Peers, 10000}, {ZVLimit::ChunkSize, 65536}, {ZVLimit::Uploads, 1000}, {ZVLimit::DownBW, 10000}}},
      {"empty section: defaults",
       section({}),
       {{ZVLimit::Peers, 300},
        {ZVLimit::Connects, 200},
        {ZVLimit::Pendings, 30},
        {ZVLimit::Trickles, 10},
        {ZVLimit::Uploads, 5},
        {ZVLimit::ChunkSize, 16384},
        {ZVLimit::UpBW, 20},
        {ZVLimit::DownBW, 300},
        {ZVLimit::TrickleBW, 6}}},
  };
  // The three sections share one set of rules, so each case runs once per section with a fresh
  // fixture.
  const char* sections[] = {"Core", "Torrent", "Seeding"};
  for (const Case& c : cases) {
    for (const char* name : sections) {
      SCOPED_TRACE(std::string(c.name) + " in " + name);
      PrefsFixture f;
      // The closing "ee" ends Defaults and the document; the limit section has already closed
      // itself.
      const std::string file = "d" + BStr("Defaults") + "d" + BStr(name) + c.members + "ee";
      ASSERT_EQ(f.Load(file).status, ZVLoadStatus::Loaded);
      // The core's limits belong to the host, the other two sets to the preferences object. A name
      // other than Core or Torrent falls through to the seeding set, so a further section needs
      // its own branch.
      ZVPrefsConn& set = std::string(name) == "Core"      ? f.core.limits
                         : std::string(name) == "Torrent" ? f.prefs->TorrentDefaults()
                                                          : f.prefs->SeedingDefaults();
      for (const auto& [id, value] : c.expect) EXPECT_EQ(set.Value(id), value) << LimitInfo(id).key;
      for (const SLimitInfo& info : kLimitTable) {
        // The length prefix makes this a search for the whole key, such as "5:Peers". What counts
        // is presence in the file, not the final value: a Pendings lowered from its default to 10
        // is still inherited, while a stored Peers of 5 raised to 100 is not.
        const bool present = c.members.find(BStr(info.key)) != std::string::npos;
        EXPECT_EQ(set.IsInherited(info.id), !present) << info.key;
      }
    }
  }
}

// One stored state, saved: the exact bytes are part of the file format (member
// order, unsorted keys, "true"/"false", inherited values left out).
class PrefsSaveTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. The load has to come first, since it
  // replaces the preferences object and would throw away settings made earlier.
  void SetUpKnownState() {
    // "Torrent" has only Connects; everything else of it is inherited.
    const std::string file =
        "d" + BStr("Defaults") + "d" + BStr("Torrent") + BDict({{"Connects", BInt(50)}}) + "ee";
    ASSERT_EQ(f.Load(file).status, ZVLoadStatus::Loaded);
    // Taken after the load; a reference from before it would name the replaced object.
    ZVPrefs& p = *f.prefs;
    p.SetLastTorrentPath("/data/torrents");
    // Given in reverse on purpose: the setter orders the pair, so the range becomes 12250 to
    // 12300.
    p.SetPortRange(12300, 12250);
    p.Set(ZVPref::AllowDuplicateIP, 0);
    p.Set(ZVPref::DumpFilterMask, 4294967295LL);
    p.Set(ZVPref::VerboseFilterMask, 16);
    p.Set(ZVPref::LogLines, 500);
    p.Set(ZVPref::LogSize, 20);
    p.SetPeerIdStyle(1);
    p.SetBwStyle(2);
    p.Set(ZVPref::CompletionStyle, 1);
    // These go to the core, from which the torrent and seeding defaults later inherit what they do
    // not hold themselves.
    f.core.limits.SetValue(ZVLimit::Connects, 400);
    f.core.limits.SetValue(ZVLimit::Pendings, 40);
    ASSERT_TRUE(p.Layout(ZVListKind::Files).Set({6, 5, 4, 3, 2, 1, 0}, {10, 20, 30, 40, 50, 60, 70}));
    // Each writer fills in the dictionary of one open torrent. The second leaves out the path, so
    // the saved list holds entries of different shape.
    f.core.open = {
        [](CBEncode& d) {
          CBEncode::SetString("Path", &d, "/data/a/");
          CBEncode::SetString("Name", &d, "a");
        },
        [](CBEncode& d) { CBEncode::SetString("Name", &d, "b"); },
    };
  }
  // Google Test builds a new fixture object for each test, so files and settings do not pass from
  // one to the next.
  PrefsFixture f;
};

TEST_F(PrefsSaveTest, SavedFileMatchesTheFixtureByteForByte) {
  SetUpKnownState();
  ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  const std::string saved = zvtest::ReadFile(f.File());
  // An intended change of the file format has to update this stored file as well.
  const std::string fixture = zvtest::ReadFile(std::string(ZV_FIXTURE_DIR) + "/config/saved.cfg");
  // Keeps two empty strings from passing as a match.
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(saved, fixture);
  EXPECT_EQ(ModeOf(f.File()), 0600u);
  EXPECT_EQ(ModeOf(f.Folder()), 0700u);
  EXPECT_EQ(f.core.beforeSave, 1);

  // The torrent defaults inherit from the core from the first save on.
  EXPECT_EQ(f.prefs->TorrentDefaults().ConnectionsLimit(), 50);
  // The set holds just Connects 50, so 40 comes from the core. The seeding set holds nothing and
  // therefore shows the core's 400 below.
  EXPECT_EQ(f.prefs->TorrentDefaults().PendingLimit(), 40);
  EXPECT_EQ(f.prefs->SeedingDefaults().ConnectionsLimit(), 400);
}

// Saves, starts again on the same folder and compares three ways: setting by setting, limit by
// limit, and finally byte by byte after another save.
TEST_F(PrefsSaveTest, RoundTripKeepsEverySetting) {
  SetUpKnownState();
  ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  std::vector<uint32_t> before;
  // Text settings take a slot too, although they are not compared, so that before[i] keeps
  // matching kPrefTable[i].
  for (const SPrefInfo& info : kPrefTable) before.push_back(f.prefs->Get(info.id));
  std::vector<int32_t> coreBefore;
  for (const SLimitInfo& info : kLimitTable) coreBefore.push_back(f.core.limits.Value(info.id));
  // A copy, because the reset below replaces the object that owns the layout.
  const std::vector<int32_t> widths = f.prefs->Layout(ZVListKind::Files).width;

  // The last torrent path must exist to survive a load.
  zvtest::TempDir torrents;
  f.prefs->SetLastTorrentPath(torrents.path());
  f.core.open.clear();
  ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  const std::string first = zvtest::ReadFile(f.File());

  f.Reset();
  // The fake core survives the reset and would still hold 400. Setting 1 makes the comparison pass
  // only if the load really brings the limits back from the file.
  f.core.limits.SetValue(ZVLimit::Connects, 1);  // the next start's core starts over
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::Loaded);
  for (size_t i = 0; i < kPrefTable.size(); ++i) {
    if (kPrefTable[i].kind != ZVPrefKind::String) {
      EXPECT_EQ(f.prefs->Get(kPrefTable[i].id), before[i]);
    }
  }
  EXPECT_EQ(f.prefs->LastTorrentPath(), torrents.path() + "/");
  for (size_t i = 0; i < kLimitTable.size(); ++i) EXPECT_EQ(f.core.limits.Value(kLimitTable[i].id), coreBefore[i]);
  EXPECT_TRUE(f.prefs->Layout(ZVListKind::Files).valid);
  EXPECT_EQ(f.prefs->Layout(ZVListKind::Files).width, widths);
  // This layout was never set, so the save and load must not turn it into a valid one.
  EXPECT_FALSE(f.prefs->Layout(ZVListKind::Torrents).valid);
  // Saving what was loaded gives the same bytes again.
  ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  EXPECT_EQ(zvtest::ReadFile(f.File()), first);
}

TEST_F(PrefsSaveTest, OnlyWhatASetDoesNotInheritIsWritten) {
  SetUpKnownState();
  f.core.open.clear();
  // Gives the document without going through the file, so its structure can be examined by member.
  const std::string bytes = f.prefs->SaveToBytes();
  auto doc = CBEncode::Parse(bytes);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(CBEncode::Lookup(doc.get(), "Torrents", false), nullptr) << "no Torrents member without torrents";

  const CBEncode* torrent = CBEncode::Lookup(doc.get(), "Defaults/Torrent", false);
  ASSERT_NE(torrent, nullptr);
  std::vector<std::string> keys;
  for (const auto& child : torrent->children()) keys.push_back(child->text());
  // Besides the Connects from the loaded file, the three bandwidth limits are expected, in this
  // order. Inherited ones such as Pendings and Peers must not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"Connects", "UpBW", "DownBW", "TrickleBW"}));

  const CBEncode* core = CBEncode::Lookup(doc.get(), "Defaults/Core", false);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->children().size(), kLimitCount) << "the core has no source: every value is written";
}

// An entry leads to a reopened torrent only if it is a dictionary that names an existing torrent
// file. Unusable entries are passed over one at a time, and the rest keep their order.
TEST(Prefs, StoredTorrentsAreReopenedWhenTheirFileExists) {
  zvtest::TempDir files;
  // A nearly empty torrent will do, since the fake core just records the request and opens
  // nothing.
  ASSERT_TRUE(zvtest::WriteFile(files / "a.torrent", "d4:infodee"));
  ASSERT_TRUE(zvtest::WriteFile(files / "b.torrent", "d4:infodee"));
  // The name is what the fake core records, so it tells the reopened entries apart.
  const auto entry = [](const std::string& file, const std::string& name) {
    return BDict({{"Path", BStr("/x/")}, {"Name", BStr(name)}, {"Torrent File", BStr(file)}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> reopened;
  };
  const Case cases[] = {
      {"one torrent (a collapsed list)", {entry(files / "a.torrent", "A")}, {"A"}},
      {"two torrents in order", {entry(files / "a.torrent", "A"), entry(files / "b.torrent", "B")}, {"A", "B"}},
      {"a missing file is dropped", {entry(files / "gone.torrent", "G"), entry(files / "b.torrent", "B")}, {"B"}},
      {"an entry without a file is skipped", {BDict({{"Name", BStr("N")}}), entry(files / "a.torrent", "A")}, {"A"}},
      {"a list element that is not a dictionary", {BStr("junk"), entry(files / "b.torrent", "B")}, {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    std::string list = "l";
    for (const std::string& e : c.entries) list += e;
    list += "e";
    ASSERT_EQ(f.Load("d" + BStr("Torrents") + list + "e").status, ZVLoadStatus::Loaded);
    std::vector<std::string> names;
    for (const auto& r : f.core.reopened) names.push_back(r.name);
    EXPECT_EQ(names, c.reopened);
    // Dropped entries must not leave saving off after the load.
    EXPECT_TRUE(f.prefs->SavingEnabled());
  }
}

TEST(Prefs, ReopenedTorrentsCannotSaveDuringTheLoad) {
  // The core saves when a torrent joins it; during the load that must not write.
  struct SavingCore : FakeCore {
    ZVPrefs* prefs = nullptr;
    std::vector<ZVSaveStatus> results;
    // Runs in the middle of LoadPrefs, when part of the file may not have been taken over yet; a
    // save at this point could replace it with an incomplete state.
    void ReopenTorrent(const std::string& file, const CBEncode& resume) override {
      FakeCore::ReopenTorrent(file, resume);
      results.push_back(prefs->SavePrefs());
    }
  };
  zvtest::TempDir files;
  ASSERT_TRUE(zvtest::WriteFile(files / "a.torrent", "d4:infodee"));
  PrefsFixture f;
  SavingCore core;
  const std::string bytes =
      "d" + BStr("Torrents") + "l" + BDict({{"Torrent File", BStr(files / "a.torrent")}}) + "ee";
  // Written by hand rather than through the fixture's Load, which would create a new object and
  // attach the plain fake core to it.
  ASSERT_TRUE(zvtest::WriteFile(f.File(), bytes));
  f.prefs->SetHost(&core);
  core.prefs = f.prefs.get();
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::Loaded);
  // The local core is destroyed before the fixture, so the preferences must stop pointing at it
  // first.
  f.prefs->SetHost(&f.core);
  // One entry means the torrent was reopened exactly once, so the refusal was really exercised.
  EXPECT_EQ(core.results, std::vector<ZVSaveStatus>{ZVSaveStatus::Disabled});
  EXPECT_EQ(zvtest::ReadFile(f.File()), bytes);
}

// A layout is taken as a whole or not at all: one wrong entry among seven makes it invalid. The
// load itself still succeeds.
TEST(Prefs, ColumnLayoutsLoadOnlyWhenWhole) {
  const auto layout = [](std::vector<std::pair<std::string, int64_t>> entries) {
    std::string d = "d";
    for (const auto& [key, width] : entries) d += BStr(key) + BInt(width);
    return d + "e";
  };
  std::vector<std::pair<std::string, int64_t>> good;
  // Yields the keys "6" down to "0" with the widths 10 to 70. The keys are column numbers, and
  // their order in the file is the display order.
  for (int i = 0; i < 7; ++i) good.emplace_back(std::to_string(6 - i), 10 * (i + 1));
  // Changes one entry of a copy, so each case has a single defect. Entry 1 already has the key
  // "5", which is why giving it to entry 0 makes a duplicate.
  auto withEntry = [&](size_t i, std::string key, int64_t width) {
    auto v = good;
    v[i] = {std::move(key), width};
    return v;
  };
  struct Case {
    const char* name;
    std::string files;
    bool valid;
  };
  const Case cases[] = {
      {"seven entries", layout(good), true},
      {"six entries", layout(std::vector<std::pair<std::string, int64_t>>(good.begin(), good.end() - 1)), false},
      {"a negative width", layout(withEntry(3, "3", -1)), false},
      {"a key used twice", layout(withEntry(0, "5", 10)), false},
      {"a key beyond the columns", layout(withEntry(0, "7", 10)), false},
      {"a key that is not a number", layout(withEntry(0, "x", 10)), false},
      {"a width over 65535", layout(withEntry(2, "4", 65536)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefsFixture f;
    const std::string file =
        "d" + BStr("GUI State") + "d" + BStr("Torrent Sheet") + "d" + BStr("File List") + c.files + "eee";
    ASSERT_EQ(f.Load(file).status, ZVLoadStatus::Loaded);
    const SColumnLayout& l = f.prefs->Layout(ZVListKind::Files);
    EXPECT_EQ(l.valid, c.valid);
    if (c.valid) {
      // Widths go by position, not by column number: the first width, 10, belongs to column 6.
      EXPECT_EQ(l.order, (std::vector<int32_t>{6, 5, 4, 3, 2, 1, 0}));
      EXPECT_EQ(l.width, (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70}));
    }
    EXPECT_FALSE(f.prefs->Layout(ZVListKind::Peers).valid);
  }

  // The widest width a header shows is kept as it is.
  PrefsFixture f;
  ASSERT_EQ(f.Load("d" + BStr("GUI State") + "d" + BStr("Torrent Sheet") + "d" + BStr("File List") +
                   layout(withEntry(2, "4", 65535)) + "eee")
                .status,
            ZVLoadStatus::Loaded);
  EXPECT_TRUE(f.prefs->Layout(ZVListKind::Files).valid);
  // Together with the rejected 65536 above, this fixes the limit from both sides.
  EXPECT_EQ(f.prefs->Layout(ZVListKind::Files).width[2], SColumnLayout::kMaxWidth);
}

TEST(Prefs, SavingOffAfterTheFinalSave) {
  PrefsFixture f;
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  ASSERT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Written);
  f.prefs->SetSavingEnabled(false);
  const std::string before = zvtest::ReadFile(f.File());
  // The change matters: without it a save that wrongly ran would produce the same bytes and go
  // unnoticed.
  f.prefs->Set(ZVPref::LogLines, 5);
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Disabled);
  EXPECT_EQ(zvtest::ReadFile(f.File()), before);
}

// With background writes the caller learns only that the save was queued, so a failure has to be
// found afterwards in the last error and in the log.
TEST(Prefs, ABackgroundWriteThatFailsIsLoggedAndReported) {
  PrefsFixture f;
  // Has to come before the obstacle is created, so that the load finds no file and turns saving
  // on.
  ASSERT_EQ(f.prefs->LoadPrefs().status, ZVLoadStatus::NoFile);
  // A folder where the file belongs: the write cannot put the file there.
  ASSERT_TRUE(zvtest::WriteFile(f.File() + "/in-the-way", "x"));
  f.prefs->SetBackgroundWrites(true);
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Queued);
  // Turning background writes off waits for the queued write, so its outcome can be read right
  // after this call.
  f.prefs->SetBackgroundWrites(false);
  // Searching backwards from position 0 can match only at the start, so this tests that the error
  // begins with the file's path.
  EXPECT_EQ(f.prefs->LastSaveError().rfind(f.File() + ": ", 0), 0u) << f.prefs->LastSaveError();
  EXPECT_TRUE(f.log.Has("ZVConfig::SavePrefs - Error writing " + f.File())) << f.log.All();
  // Out of the way: the next write succeeds and clears the error.
  ASSERT_EQ(std::remove((f.File() + "/in-the-way").c_str()), 0);
  // A folder can be removed only when empty, so the file inside it had to go first.
  ASSERT_EQ(std::remove(f.File().c_str()), 0);
  f.prefs->SetBackgroundWrites(true);
  EXPECT_EQ(f.prefs->SavePrefs(), ZVSaveStatus::Queued);
  f.prefs->SetBackgroundWrites(false);
  EXPECT_EQ(f.prefs->LastSaveError(), "");
  EXPECT_TRUE(Exists(f.File()));
}

// The setters apply the same kinds of range as a load. A port pair given in reverse is swapped,
// while single changes treat the ends differently: the minimum pushes the maximum up, but the
// maximum never moves the minimum.
TEST(Prefs, SettersKeepTheirRanges) {
  PrefsFixture f;
  f.prefs->SetPortRange(15000, 14000);
  EXPECT_EQ(f.prefs->PortRangeMin(), 14000u);
  EXPECT_EQ(f.prefs->PortRangeMax(), 15000u);
  f.prefs->SetPortRange(0, 70000);
  EXPECT_EQ(f.prefs->PortRangeMin(), 1u);
  EXPECT_EQ(f.prefs->PortRangeMax(), 65535u);
  f.prefs->SetPortRange(1000, 2000);
  f.prefs->Set(ZVPref::PortRangeMin, 3000);
  EXPECT_EQ(f.prefs->PortRangeMax(), 3000u) << "max follows min up";
  f.prefs->Set(ZVPref::PortRangeMax, 100);
  EXPECT_EQ(f.prefs->PortRangeMax(), 3000u) << "max never goes below min";
  f.prefs->SetPeerIdStyle(9);
  EXPECT_EQ(f.prefs->PeerIdStyle(), 2u);
  f.prefs->SetLastTorrentPath("/tmp");
  EXPECT_EQ(f.prefs->LastTorrentPath(), "/tmp/");
}

}  // namespace
