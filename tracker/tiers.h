#pragma once
// The tracker URLs of a torrent, grouped in tiers, read from its metainfo.
#include <string>
#include <vector>

class CBEncode;

// Ordered tiers, each an ordered list of full URL texts (never empty).
using STrackerTiers = std::vector<std::vector<std::string>>;

// Reads "announce-list" (a list of tiers; a flat list of URLs is read as one
// URL per tier), keeps the http://, https:// and udp:// URLs that can be announced to safely, drops
// empty tiers and repeated URLs, and orders each tier pseudo-randomly (seeded
// from the tick and ZVRand()). When nothing usable is left, the "announce"
// URL makes the one tier. Each URL kept and each one skipped is logged, in
// its display form.
STrackerTiers BuildTrackerTiers(const CBEncode* metainfo_root);

// One URL of a listing: its display form (passkeys masked), its scheme as
// written, in lower case ("" when it has none), and why it is not announced to
// ("" when it is).
struct STrackerListed {
  std::string display;
  std::string unused;
  std::string scheme;
};
// The tiers as the metainfo lists them, for showing to the user: in the
// document's order, every URL (the unusable ones with their reason, a repeat
// as such), empty tiers left out; the "announce" URL makes the one tier when
// no "announce-list" tier has a usable URL, as BuildTrackerTiers takes it.
// Logs nothing.
std::vector<std::vector<STrackerListed>> ListTrackerTiers(const CBEncode* metainfo_root);
