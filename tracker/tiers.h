#pragma once
// The tracker URLs of a torrent, grouped in tiers, read from its metainfo.
#include <string>
#include <vector>

class CBEncode;

// Ordered tiers, each an ordered list of full URL texts (never empty).
using STrackerTiers = std::vector<std::vector<std::string>>;

// Reads "announce-list" (a list of tiers; a flat list of URLs is read as one
// URL per tier), keeps the http:// URLs the request can carry safely, drops
// empty tiers and repeated URLs, and orders each tier pseudo-randomly (seeded
// from the tick and ZVRand()). When nothing usable is left, the "announce"
// URL makes the one tier. Each URL kept and each one skipped is logged, in
// its display form.
STrackerTiers BuildTrackerTiers(const CBEncode* metainfo_root);
