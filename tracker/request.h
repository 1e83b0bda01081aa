#pragma once
// The announce request: the GET line with its parameters and the headers the
// tracker client sends, in the exact form trackers have always seen from us.
#include <cstdint>
#include <string>

#include "tracker/tracker_host.h"
#include "tracker/url.h"

enum class ETrackerEvent { None, Started, Completed, Stopped };

// "started", "completed", "stopped" or "" (no event parameter).
const char* TrackerEventName(ETrackerEvent event);

// The product label sent as "User-Agent: BitTorrent/<label>".
constexpr const char* kTrackerProductLabel = "ZorvaneTorrent - D.e.m.o (demo build #06a)";
// Peers asked for with every announce.
constexpr int kTrackerNumWant = 75;
// Tracker ids longer than this are ignored (they are sent back with every
// announce).
constexpr size_t kMaxTrackerIdBytes = 255;

struct SAnnounceParams {
  SInfoHash info_hash{};
  SPeerId peer_id{};
  std::string key;  // the 6-character tracker key
  uint16_t port = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  ETrackerEvent event = ETrackerEvent::None;
  std::string tracker_id;  // empty: no trackerid parameter
};

struct SAnnounceRequest {
  std::string request_line;  // "GET /path?info_hash=... HTTP/1.1"
  // The same line as it may be logged and shown: passkeys in the path and
  // the tracker key masked.
  std::string display_line;
  std::string wire;  // the whole request, headers included
};

// Builds the request for url. The parameters are appended to the URL's path
// with '?' or, when the path already carries a query (a passkey), with '&'.
SAnnounceRequest BuildAnnounceRequest(const STrackerUrl& url, const SAnnounceParams& params);

// The request for url's path and query as they stand, with the same headers
// (a redirect's Location that already names the whole announce).
SAnnounceRequest BuildVerbatimRequest(const STrackerUrl& url);
