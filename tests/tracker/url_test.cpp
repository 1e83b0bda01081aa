/*
 * Pins how tracker URLs are escaped, taken apart and masked for display. Each function gets a
 * table of inputs and exact results, and the escaper is also run over all 256 byte values. The
 * tests are independent of each other, so a new rule usually means a new row in one table.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "tracker/url.h"

namespace {

struct SEncodeCase {
  std::string in;
  std::string out;
};

TEST(UrlEncode, EscapesEverythingButLettersDigitsAndFiveMarks) {
  // Inputs with control or high bytes pass an explicit length, since "\x00\x1F" would otherwise be
  // an empty string. The marks left alone are - . _ ( and ), while ~ is escaped.
  const SEncodeCase cases[] = {
      {std::string("\x41\x20\x2F\xFF", 4), "A%20%2F%FF"},
      {"azAZ09-._()", "azAZ09-._()"},
      {std::string("\x7F", 1), "%7F"},  // DEL is a control byte
      {std::string("\x00\x1F", 2), "%00%1F"},
      {"!\"#$%&'*+,/:;<=>?@[\\]^`{|}~",
       "%21%22%23%24%25%26%27%2A%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {std::string("\x80\xAB", 2), "%80%AB"},
      {"", ""},
  };
  // The expected text labels a failure because it is printable even where the input is not.
  for (const SEncodeCase& c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.out;
}

TEST(UrlEncode, EveryByteValueRoundTripsThroughItsEscape) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = UrlEncode(in);
    if (out.size() == 1) {
      EXPECT_EQ(out, in);
    } else {
      // Fatal, so that substr and stoi, which throw on unusable text, run only on a
      // three-character result. For byte 47 the output "%2F" parses back to 47.
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(std::stoi(out.substr(1), nullptr, 16), b);
    }
  }
}

// For a row that expects an error only url and error are compared; its host, port and path are
// fillers.
struct SParseCase {
  const char* url;
  EUrlError error;
  const char* host;
  uint16_t port;
  const char* path;
};

TEST(ParseTrackerUrl, SplitsHostPortAndPathOrRefuses) {
  // A missing port becomes 80 for http and 443 for https, but udp must name one. Ports 0 and 65536
  // are both refused. A query without a path gains a leading slash, and a fragment is cut off.
  const SParseCase cases[] = {
      {"http://tracker.example/announce", EUrlError::None, "tracker.example", 80, "/announce"},
      {"HTTP://Tracker.Example:6969/announce", EUrlError::None, "Tracker.Example", 6969, "/announce"},
      {"http://127.0.0.1:8080", EUrlError::None, "127.0.0.1", 8080, "/"},
      {"http://h/a.php?passkey=ABC%2f&x=1", EUrlError::None, "h", 80, "/a.php?passkey=ABC%2f&x=1"},
      {"http://h?x=1", EUrlError::None, "h", 80, "/?x=1"},
      {"http://h/announce#frag", EUrlError::None, "h", 80, "/announce"},
      {"http://h:65535/", EUrlError::None, "h", 65535, "/"},
      {"udp://tracker.example:1337/announce", EUrlError::None, "tracker.example", 1337, "/announce"},
      {"UDP://10.1.2.3:6969", EUrlError::None, "10.1.2.3", 6969, "/"},
      {"udp://tracker.example/announce", EUrlError::BadPort, "", 80, ""},
      {"udp://tracker.example:0/announce", EUrlError::BadPort, "", 80, ""},
      {"ftp://tracker.example/announce", EUrlError::UnsupportedScheme, "", 80, ""},
      {"wss://tracker.example/announce", EUrlError::UnsupportedScheme, "", 80, ""},
      {"https://tracker.example/announce", EUrlError::None, "tracker.example", 443, "/announce"},
      {"HTTPS://t.example:8443/a?k=1", EUrlError::None, "t.example", 8443, "/a?k=1"},
      {"https://user@t.example/a", EUrlError::BadHost, "", 80, ""},
      {"tracker.example/announce", EUrlError::NoScheme, "", 80, ""},
      {"http://h/an nounce", EUrlError::BadCharacter, "", 80, ""},
      {"http://h/announce\r\nX-Evil: 1", EUrlError::BadCharacter, "", 80, ""},
      {"http://h/\x7F", EUrlError::BadCharacter, "", 80, ""},
      {"http://user:pw@h/announce", EUrlError::BadHost, "", 80, ""},
      {"http://[::1]:80/announce", EUrlError::BadHost, "", 80, ""},
      {"http:///announce", EUrlError::BadHost, "", 80, ""},
      {"http://h:0/", EUrlError::BadPort, "", 80, ""},
      {"http://h:65536/", EUrlError::BadPort, "", 80, ""},
      {"http://h:/", EUrlError::BadPort, "", 80, ""},
      {"http://h:80x/", EUrlError::BadPort, "", 80, ""},
  };
  for (const SParseCase& c : cases) {
    STrackerUrl u;
    EXPECT_EQ(ParseTrackerUrl(c.url, u), c.error) << c.url;
    if (c.error != EUrlError::None) continue;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    std::string scheme(c.url, std::string_view(c.url).find("://"));
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(TrackerSchemeName(u.scheme), scheme) << c.url;
  }
}

TEST(MaskUrlForDisplay, HidesQueryValuesAndOpaquePathSegments) {
  // Parameter names stay readable and non-empty values become ***, while "flag" and "k=" have
  // nothing to hide. In a path the 32-digit hex segment is masked, but "short" and "announce" are
  // kept.
  const std::pair<const char*, const char*> cases[] = {
      {"http://t.example/announce", "http://t.example/announce"},
      {"http://t.example:81/announce.php?passkey=0123456789abcdef&uid=7",
       "http://t.example:81/announce.php?passkey=***&uid=***"},
      {"http://t.example/0123456789abcdef0123456789abcdef/announce", "http://t.example/***/announce"},
      {"http://t.example/short/announce?", "http://t.example/short/announce?"},
      {"http://t.example", "http://t.example"},
      {"http://t.example/a?flag&k=", "http://t.example/a?flag&k="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskUrlForDisplay(in), out) << in;
}

}  // namespace
