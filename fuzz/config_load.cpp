// Fuzz target: a configuration file's content applied to the preferences, then
// saved. Whatever the input, every setting and limit must end inside its range,
// and what a save writes must load back to exactly the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bencode/bencode.h"
#include "core/prefs.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRanges(ZVPrefs& prefs) {
  for (const SPrefInfo& info : kPrefTable) {
    if (info.kind == ZVPrefKind::String) continue;
    const int64_t v = prefs.Get(info.id);
    Check(v >= info.min && v <= info.max);
  }
  Check(prefs.PortRangeMin() <= prefs.PortRangeMax());
  for (ZVPrefsConn* set : {&prefs.CoreLimits(), &prefs.TorrentDefaults(), &prefs.SeedingDefaults()}) {
    for (const SLimitInfo& info : kLimitTable) {
      const int32_t v = set->Value(info.id);
      const int32_t dep = info.maxFrom == info.id ? 0 : set->Value(info.maxFrom);
      Check(v >= info.min && v <= LimitMax(info.id, dep));
    }
  }
  for (ZVListKind kind : {ZVListKind::Torrents, ZVListKind::Files, ZVListKind::Peers, ZVListKind::Pieces}) {
    const SColumnLayout& l = prefs.Layout(kind);
    Check(l.order.size() == l.count && l.width.size() == l.count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());

  // No folder: nothing here touches the disk beyond existence tests of paths.
  auto first = MakeRef<ZVPrefs>(SConfigPaths{});
  (void)first->LoadFromDocument(*doc);
  CheckRanges(*first);
  const std::string saved = first->SaveToBytes();

  auto again = CBEncode::Parse(saved, SBEncodeLimits::LocalFile());
  Check(again->kind() == EBKind::Root);
  auto second = MakeRef<ZVPrefs>(SConfigPaths{});
  (void)second->LoadFromDocument(*again);
  CheckRanges(*second);
  Check(second->SaveToBytes() == saved);
  return 0;
}
