/*
 * Builds a tracker's HTTP GET request as a request line, a masked copy for display and the full
 * text to send. An announce runs RequestLine twice, with the real path and key and then with
 * masked ones, so both lines carry the same parameters in the same order. Both builders pass only
 * the unmasked line to Headers.
 */
#include "tracker/request.h"

#include "tracker/text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

const char* TrackerEventName(ETrackerEvent event) {
  switch (event) {
    case ETrackerEvent::Started: return "started";
    case ETrackerEvent::Completed: return "completed";
    case ETrackerEvent::Stopped: return "stopped";
    case ETrackerEvent::None: break;
  }
  return "";
}

namespace {

// The separator between the URL's path and our parameters.
const char* QuerySeparator(const std::string& path) {
  if (path.find('?') == std::string::npos) return "?";
  // A '?' was found, so path is not empty and back() is valid.
  const char last = path.back();
  // "/a?x=1" gets "&"; "/a?" and "/a?x=1&" already end in a separator and get nothing.
  return last == '?' || last == '&' ? "" : "&";
}

std::string RequestLine(const std::string& path, const std::string& key, const SAnnounceParams& p) {
  std::string event;
  if (p.event != ETrackerEvent::None) event = std::string("&event=") + TrackerEventName(p.event);
  std::string tracker_id;
  if (!p.tracker_id.empty()) tracker_id = "&trackerid=" + UrlEncode(p.tracker_id);
  // path and key go in as given, so the caller must escape the key; the hash and peer id are
  // encoded here.
  return TrackerFormat("GET %s%sinfo_hash=%s&peer_id=%s&port=%i&uploaded=%" PRId64 "&downloaded=%" PRId64
                       "&left=%" PRId64 "&key=%s&no_peer_id=1&compact=1%s%s&numwant=%i HTTP/1.1",
                       path.c_str(), QuerySeparator(path), UrlEncode(p.info_hash).c_str(),
                       UrlEncode(p.peer_id).c_str(), static_cast<int>(p.port), p.uploaded, p.downloaded, p.left,
                       key.c_str(), event.c_str(), tracker_id.c_str(), kTrackerNumWant);
}

std::string Headers(const std::string& request_line, const STrackerUrl& url) {
  return TrackerFormat(
      "%s\r\nHost: %s:%i\r\nAccept-Encoding: deflate, gzip\r\nUser-Agent: BitTorrent/%s\r\n"
      "Connection: close\r\n\r\n",
      request_line.c_str(), url.host.c_str(), static_cast<int>(url.port), kTrackerProductLabel);
}

}  // namespace

SAnnounceRequest BuildAnnounceRequest(const STrackerUrl& url, const SAnnounceParams& params) {
  SAnnounceRequest r;
  // The key is exactly 6 characters; it is escaped anyway, so a damaged one
  // can never split the request line.
  const std::string key = UrlEncode(params.key.substr(0, 6));
  r.request_line = RequestLine(url.path, key, params);
  r.display_line = RequestLine(MaskUrlForDisplay("http://h" + url.path).substr(8), "******", params);
  r.wire = Headers(r.request_line, url);
  return r;
}

SAnnounceRequest BuildVerbatimRequest(const STrackerUrl& url) {
  SAnnounceRequest r;
  r.request_line = TrackerFormat("GET %s HTTP/1.1", url.path.c_str());
  r.display_line = TrackerFormat("GET %s HTTP/1.1", MaskUrlForDisplay("http://h" + url.path).substr(8).c_str());
  r.wire = Headers(r.request_line, url);
  return r;
}
