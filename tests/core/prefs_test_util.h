// Helpers shared by the preferences and configuration-file tests: a fake core,
// a captured log, and small bencode builders for hand-made configuration files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bencode/bencode.h"
#include "core/prefs.h"
#include "foundation/log.h"
#include "foundation/log_store.h"
#include "support/process.h"

namespace zvprefstest {

inline std::string BStr(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
inline std::string BInt(int64_t v) { return "i" + std::to_string(v) + "e"; }
// A dictionary from (key, already encoded value) pairs, in the given order.
inline std::string BDict(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out = "d";
  for (const auto& [key, value] : members) out += BStr(key) + value;
  return out + "e";
}

// The core as the preferences see it: its limits, the torrents it was asked to
// re-open and the resume writers of its open torrents.
class FakeCore : public IPrefsHost {
 public:
  ZVPrefsConn limits;
  struct Reopened {
    std::string torrentFile;
    std::string name;  // the resume dictionary's "Name"
  };
  std::vector<Reopened> reopened;
  std::vector<ZVResumeWriter> open;
  int beforeSave = 0;

  ZVPrefsConn& CoreLimits() override { return limits; }
  void ReopenTorrent(const std::string& torrentFile, const CBEncode& resume) override {
    std::string name;
    (void)CBEncode::GetString("Name", &resume, name);
    reopened.push_back({torrentFile, name});
  }
  std::vector<ZVResumeWriter> OpenTorrents() override { return open; }
  void BeforeSave(ZVPrefs&) override { ++beforeSave; }
};

// Installs a log store as the current logger for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() { SetCurrentLogger(&m_store); }
  ~CapturedLog() { SetCurrentLogger(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // True when a channel-0 line contains text.
  bool Has(const std::string& text) const {
    for (const std::string& line : m_store.Peek(0)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const std::string& line : m_store.Peek(0)) out += line + "\n";
    return out;
  }

 private:
  CLogStore m_store;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A preferences object whose configuration lives in a fresh folder, with a
// fake core attached.
struct PrefsFixture {
  zvtest::TempDir dir;
  FakeCore core;
  CapturedLog log;
  CRefCountPtrT<ZVPrefs> prefs;

  PrefsFixture() { Reset(); }
  ~PrefsFixture() {
    if (prefs) prefs->SetHost(nullptr);
  }
  std::string Folder() const { return dir / "config/ZorvaneTorrent"; }
  std::string File() const { return Folder() + "/ZorvaneTorrent.cfg"; }

  // A new preferences object on the same folder (the next start).
  void Reset() {
    if (prefs) prefs->SetHost(nullptr);
    prefs = MakeRef<ZVPrefs>(ConfigPathsInFolder(Folder()));
    prefs->SetHost(&core);
  }
  // Writes bytes as the configuration file and loads it with a new object.
  SLoadResult Load(const std::string& bytes) {
    EXPECT_TRUE(zvtest::WriteFile(File(), bytes));
    Reset();
    return prefs->LoadPrefs();
  }
};

}  // namespace zvprefstest
