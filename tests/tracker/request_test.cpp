/*
 * Checks the three texts BuildAnnounceRequest makes from a URL and announce parameters: the
 * request line, the full bytes for the wire, and a display line with secrets masked. The tests
 * start from the same Params() and change the fields they are about. kHash is the encoded form of
 * the info hash set there, so the two must change together.
 */
#include <gtest/gtest.h>

#include "tracker/request.h"

namespace {

SAnnounceParams Params() {
  SAnnounceParams p;
  for (size_t i = 0; i < 20; ++i) p.info_hash[i] = static_cast<uint8_t>(0x70 + i);  // 0x7F inside
  // Exactly 20 characters; std::copy checks no bounds, so a longer id would run past peer_id.
  const std::string id = "-ZVDemo-abcdefghijkl";
  std::copy(id.begin(), id.end(), p.peer_id.begin());
  p.key = "Ab12Cd";
  p.port = 12100;
  p.uploaded = 0;
  // Above the 32-bit range, so a narrowed counter would show up in the request line.
  p.downloaded = 5000000000LL;
  p.left = 42;
  return p;
}

// Bytes 70 to 83: the 11 letters p to z stand as they are, the other nine are escaped, the tilde
// (7E) included.
const char* kHash = "pqrstuvwxyz%7B%7C%7D%7E%7F%80%81%82%83";

struct SLineCase {
  const char* path;
  ETrackerEvent event;
  const char* tracker_id;
  std::string expected_prefix;  // up to and including "info_hash="
  std::string expected_tail;    // after "compact=1"
};

TEST(AnnounceRequest, RequestLineJoinsTheUrlQueryWithAnAmpersand) {
  // A path without a query gets "?", one with a query gets "&", and a bare trailing "?" gets
  // neither. The tracker id is escaped, so its "&" can't start a new parameter.
  const SLineCase cases[] = {
      {"/announce", ETrackerEvent::None, "", "GET /announce?info_hash=", "&numwant=75 HTTP/1.1"},
      {"/a.php?passkey=XYZ", ETrackerEvent::Started, "",
       "GET /a.php?passkey=XYZ&info_hash=", "&event=started&numwant=75 HTTP/1.1"},
      {"/a?", ETrackerEvent::Completed, "", "GET /a?info_hash=", "&event=completed&numwant=75 HTTP/1.1"},
      {"/", ETrackerEvent::Stopped, "a b&c",
       "GET /?info_hash=", "&event=stopped&trackerid=a%20b%26c&numwant=75 HTTP/1.1"},
  };
  for (const SLineCase& c : cases) {
    SAnnounceParams p = Params();
    p.event = c.event;
    p.tracker_id = c.tracker_id;
    STrackerUrl url{"t.example", 6969, c.path};
    const SAnnounceRequest r = BuildAnnounceRequest(url, p);
    const std::string middle = std::string(kHash) +
                               "&peer_id=-ZVDemo-abcdefghijkl&port=12100&uploaded=0&downloaded=5000000000"
                               "&left=42&key=Ab12Cd&no_peer_id=1&compact=1";
    EXPECT_EQ(r.request_line, c.expected_prefix + middle + c.expected_tail) << c.path;
  }
}

TEST(AnnounceRequest, HeadersFollowTheRequestLineExactly) {
  STrackerUrl url{"t.example", 80, "/announce"};
  const SAnnounceRequest r = BuildAnnounceRequest(url, Params());
  // The port is written into Host even when it is 80.
  EXPECT_EQ(r.wire, r.request_line +
                        "\r\nHost: t.example:80\r\nAccept-Encoding: deflate, gzip\r\n"
                        "User-Agent: BitTorrent/ZorvaneTorrent - D.e.m.o (demo build #06a)\r\n"
                        "Connection: close\r\n\r\n");
}

TEST(AnnounceRequest, DisplayLineMasksTheKeyAndPasskeys) {
  STrackerUrl url{"t.example", 80, "/0123456789abcdef0123/announce.php?passkey=SECRET"};
  const SAnnounceRequest r = BuildAnnounceRequest(url, Params());
  // The real request must still carry the secrets; masking applies to the display line alone.
  EXPECT_NE(r.request_line.find("key=Ab12Cd&"), std::string::npos);
  EXPECT_NE(r.request_line.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.display_line.find("Ab12Cd"), std::string::npos);
  EXPECT_EQ(r.display_line.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.display_line.find("0123456789abcdef0123"), std::string::npos);
  EXPECT_NE(r.display_line.find("GET /***/announce.php?passkey=***&info_hash="), std::string::npos);
  EXPECT_NE(r.display_line.find("&key=******&"), std::string::npos);
}

TEST(AnnounceRequest, ADamagedKeyCannotSplitTheRequestLine) {
  SAnnounceParams p = Params();
  p.key = "a\r\nb c\x01zzzz";
  const SAnnounceRequest r = BuildAnnounceRequest(STrackerUrl{"h", 80, "/"}, p);
  // CR, LF and the space are escaped, and the "&" right after "c" shows that nothing from \x01
  // onwards is sent.
  EXPECT_NE(r.request_line.find("&key=a%0D%0Ab%20c&"), std::string::npos);
  EXPECT_EQ(r.request_line.find('\r'), std::string::npos);
}

}  // namespace
