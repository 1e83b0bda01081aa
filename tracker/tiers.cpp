#include "tracker/tiers.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "bencode/bencode.h"
#include "foundation/log.h"
#include "platform/random.h"
#include "platform/tick.h"
#include "tracker/url.h"

namespace {

// True when the URL can be announced to; logs why not otherwise.
bool Usable(const std::string& url) {
  STrackerUrl parsed;
  const EUrlError err = ParseTrackerUrl(url, parsed);
  if (err == EUrlError::None) return true;
  ZVLog(kLogTiers, "Skipping tracker \"%s\": %s.", MaskUrlForDisplay(url).c_str(), UrlErrorText(err));
  return false;
}

// The URL strings of one tier list, in order.
std::vector<std::string> TierUrls(const CBEncode& tier) {
  std::vector<std::string> urls;
  for (const auto& child : tier.children()) {
    if (child->kind() == EBKind::String) urls.push_back(child->text());
  }
  return urls;
}

// The raw tiers as they stand in the document, before any filtering. The
// collapse rule of the tree gives three shapes:
//   [[a, b]] (one tier): an Entry whose child is a KeyedList of Strings;
//   [[a], [b, c]]: a KeyedList holding Lists;
//   [a, b] (a flat list, a common malformation): a KeyedList of Strings,
//   read as one URL per tier. A KeyedList may mix Strings and Lists.
STrackerTiers RawTiers(const CBEncode* node) {
  STrackerTiers tiers;
  if (node->kind() == EBKind::Entry) {
    if (node->children().size() == 1 && node->children()[0]->kind() == EBKind::KeyedList)
      tiers.push_back(TierUrls(*node->children()[0]));
    return tiers;
  }
  if (node->kind() != EBKind::KeyedList) return tiers;
  for (const auto& child : node->children()) {
    if (child->kind() == EBKind::String)
      tiers.push_back({child->text()});
    else if (child->kind() == EBKind::List)
      tiers.push_back(TierUrls(*child));
  }
  return tiers;
}

}  // namespace

std::vector<std::vector<STrackerListed>> ListTrackerTiers(const CBEncode* root) {
  std::vector<std::vector<STrackerListed>> out;
  if (!root) return out;
  std::set<std::string> seen;
  bool any_usable = false;
  auto listed = [&](const std::string& url) {
    STrackerListed entry{MaskUrlForDisplay(url), {}, {}};
    if (const size_t sep = url.find("://"); sep != std::string::npos && sep <= 16) {
      for (char c : url.substr(0, sep)) {
        entry.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    STrackerUrl parsed;
    const EUrlError err = ParseTrackerUrl(url, parsed);
    if (err != EUrlError::None) {
      entry.unused = UrlErrorText(err);
    } else if (!seen.insert(url).second) {
      entry.unused = "listed before";
    } else {
      any_usable = true;
    }
    return entry;
  };
  if (const CBEncode* list = CBEncode::Lookup(root, "announce-list", false)) {
    for (const std::vector<std::string>& raw : RawTiers(list)) {
      std::vector<STrackerListed> tier;
      for (const std::string& url : raw) tier.push_back(listed(url));
      if (!tier.empty()) out.push_back(std::move(tier));
    }
  }
  if (any_usable) return out;
  const CBEncode* announce = CBEncode::Lookup(root, "announce", true);
  if (announce && announce->kind() == EBKind::String) {
    out.push_back({listed(announce->text())});
  }
  return out;
}

STrackerTiers BuildTrackerTiers(const CBEncode* root) {
  STrackerTiers tiers;
  if (!root) return tiers;
  std::set<std::string> seen;
  std::mt19937 shuffle(ZVGetTick() ^ static_cast<uint32_t>(ZVRand()));

  if (const CBEncode* list = CBEncode::Lookup(root, "announce-list", false)) {
    for (const std::vector<std::string>& raw : RawTiers(list)) {
      std::vector<std::string> tier;
      for (const std::string& url : raw) {
        if (!Usable(url) || !seen.insert(url).second) continue;
        ZVLog(kLogTiers, "New Tier %i Tracker: \"%s\".", static_cast<int>(tiers.size() + 1),
              MaskUrlForDisplay(url).c_str());
        tier.push_back(url);
      }
      if (tier.empty()) continue;
      std::shuffle(tier.begin(), tier.end(), shuffle);
      tiers.push_back(std::move(tier));
    }
  }
  if (!tiers.empty()) return tiers;

  const CBEncode* announce = CBEncode::Lookup(root, "announce", true);
  if (announce && announce->kind() == EBKind::String && Usable(announce->text())) {
    ZVLog(kLogTiers, "New Tracker: \"%s\".", MaskUrlForDisplay(announce->text()).c_str());
    tiers.push_back({announce->text()});
  }
  return tiers;
}
