/*
 * Feeds literal HTTP replies to StripExpand, DetectLineBreak and ReplyLooksComplete and checks
 * what comes back. The StripExpand cases go through Decode, which runs one call with fresh outputs
 * and gathers the result code, body and status text for comparison. They follow the decoding
 * steps: find the line break style, strip the headers, join the chunks, inflate. Failures matter
 * as much as successes: bad chunking must leave the outputs as they were, while a failed inflate
 * keeps the packed body and reports zlib's reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/log_store.h"
#include "tracker/compress_util.h"
#include "tracker/reply_decode.h"

namespace {

// Returns a view, not a copy: the string must outlive the span, so don't pass a temporary whose
// span is kept beyond the full expression.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct SDecoded {
  EStripResult result;
  std::string body;
  std::string status;
};

SDecoded Decode(const std::string& raw) {
  std::vector<uint8_t> body;
  // A marker rather than an empty string: a test can then tell a status that was left alone from
  // one that was written.
  std::string status = "previous";
  const EStripResult r = StripExpand(Bytes(raw), body, status);
  // Built from iterators, so zero bytes in a body survive; a C string conversion would cut it at
  // the first one.
  return {r, std::string(body.begin(), body.end()), status};
}

using namespace std::string_literals;
// Embedded zero bytes: the body must pass through whole.
const std::string kDoc =
    "d8:intervali1800e5:peers6:\x7f\x00\x00\x01\x1a\xe1"
    "e"s;

TEST(DetectLineBreak, TakesTheStyleFromTheFirstBreak) {
  // A two-byte style needs both bytes side by side: "a\rb\n" is Cr, not CrLf. In "a\n" and "a\r"
  // the break is the last byte, so looking for its partner must stop at the end of the data.
  const std::pair<std::string, ELineBreak> cases[] = {
      {"a\n\rb\r\n", ELineBreak::LfCr}, {"a\nb\r\n", ELineBreak::Lf}, {"a\r\nb\n", ELineBreak::CrLf},
      {"a\rb\n", ELineBreak::Cr},       {"abc", ELineBreak::None},    {"", ELineBreak::None},
      {"a\n", ELineBreak::Lf},          {"a\r", ELineBreak::Cr},
  };
  for (const auto& [text, style] : cases) EXPECT_EQ(DetectLineBreak(Bytes(text)), style) << text;
}

struct SBodyCase {
  const char* what;
  std::string raw;
  std::string body;
};

TEST(StripExpand, StripsHeadersInEveryLineBreakStyle) {
  // The LF CR blank line, \n\r\n\r, also holds a \r\n in its middle, so the style has to be
  // settled before searching for the end of the headers. Replies without a blank line, even an
  // empty one, are Ok with an empty body, not errors.
  const SBodyCase cases[] = {
      {"CR LF", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + kDoc, kDoc},
      {"LF", "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n" + kDoc, kDoc},
      {"CR", "HTTP/1.0 200 OK\rContent-Type: text/plain\r\r" + kDoc, kDoc},
      {"LF CR", "HTTP/1.0 200 OK\n\rContent-Type: text/plain\n\r\n\r" + kDoc, kDoc},
      {"no blank line: no body", "HTTP/1.0 200 OK\r\nServer: x\r\n", ""},
      {"status line only", "HTTP/1.0 200 OK", ""},
      {"empty", "", ""},
      {"blank line, empty body", "HTTP/1.0 204 No Content\r\n\r\n", ""},
  };
  for (const SBodyCase& c : cases) {
    const SDecoded d = Decode(c.raw);
    EXPECT_EQ(d.result, EStripResult::Ok) << c.what;
    EXPECT_EQ(d.body, c.body) << c.what;
  }
}

TEST(StripExpand, AFoldedHeaderLineIsOneLine) {
  // The continuation line carries the value: without folding, "chunked" would
  // be a header name of its own and the body would stay chunked.
  const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  const SDecoded d = Decode(raw);
  EXPECT_EQ(d.result, EStripResult::Ok);
  // The body is the telling check here: a missed Transfer-Encoding would leave the "4" and "0"
  // size lines in it.
  EXPECT_EQ(d.body, "abcd");
}

TEST(StripExpand, ReassemblesChunkedBodies) {
  const std::string a26(26, 'a'), b10(10, 'b');
  // Sizes are hexadecimal in either case: 1a is 26 bytes, A is 10. Twenty digits with leading
  // zeros still mean 3, so counting digits can't stand in for an overflow check. A chunk whose
  // data is \r\n\r\n shows that the size, not a search for a line break, finds the chunk's end. A
  // missing final 0 chunk is accepted once the last chunk is whole.
  const SBodyCase cases[] = {
      {"1a and A",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + a26 + "\r\nA\r\n" + b10 + "\r\n0\r\n\r\n",
       a26 + b10},
      {"extensions and spaces",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n3;name=v\r\nabc\r\n2 \r\nde\r\n0\r\n\r\n", "abcde"},
      {"a list of codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
       "xy"},
      {"leading zeros", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000000003\r\nabc\r\n0\r\n",
       "abc"},
      {"LF only", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", "abc"},
      {"cut short after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", "abc"},
      {"no terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc"},
      {"chunk holding CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
       "\r\n\r\n"},
  };
  for (const SBodyCase& c : cases) {
    const SDecoded d = Decode(c.raw);
    EXPECT_EQ(d.result, EStripResult::Ok) << c.what;
    EXPECT_EQ(d.body, c.body) << c.what;
  }
}

TEST(StripExpand, RefusesChunkSizesTheDataDoesNotHold) {
  const char* head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "10" asks for 16 bytes where 10 follow. The 17-digit sizes are 2^64 and 2^64 + 3: cut to 64
  // bits they would become 0, the end marker, and 3, which fits "abc" exactly, so overflow must be
  // caught while the digits are read. With size 2, a "c" stands where the line break belongs.
  const std::pair<const char*, std::string> cases[] = {
      {"larger than the rest", "10\r\nabc\r\n0\r\n\r\n"},
      {"one byte more than the data", "4\r\nabc"},
      {"beyond 32 bits", "FFFFFFFFF\r\nabc\r\n0\r\n\r\n"},
      {"beyond 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"wraps 64 bits to a small size", "10000000000000003\r\nabc\r\n0\r\n\r\n"},
      {"no digits", "\r\nabc\r\n0\r\n\r\n"},
      {"extension only", ";x\r\nabc\r\n"},
      {"junk after the digits", "3x\r\nabc\r\n0\r\n\r\n"},
      {"data longer than the size", "2\r\nabc\r\n0\r\n\r\n"},
      {"negative", "-3\r\nabc\r\n"},
  };
  for (const auto& [what, tail] : cases) {
    const SDecoded d = Decode(head + tail);
    EXPECT_EQ(d.result, EStripResult::BadChunking) << what;
    // No partial output: in the case with size 2, "ab" must not be handed over although that many
    // bytes were there.
    EXPECT_EQ(d.body, "") << what;
    EXPECT_EQ(d.status, "previous") << what;
  }
}

// The header names a coding and the body is packed with one; the two are set apart so that a case
// can make them disagree.
struct SInflateCase {
  const char* what;
  const char* header;
  ETestCoding coding;
};

TEST(StripExpand, InflatesGzipZlibAndRawDeflate) {
  const std::string doc = kDoc + std::string(300, ' ');
  // The data's own wrapper decides, not just the header: a zlib stream is accepted under "gzip",
  // and "deflate" covers both zlib-wrapped and raw streams. Header names and coding names match in
  // any letter case.
  const SInflateCase cases[] = {
      {"gzip", "Content-Encoding: gzip", ETestCoding::Gzip},
      {"x-gzip", "content-encoding: x-gzip", ETestCoding::Gzip},
      {"zlib under gzip", "Content-Encoding: gzip", ETestCoding::Zlib},
      {"zlib-wrapped deflate", "Content-Encoding: deflate", ETestCoding::Zlib},
      {"raw deflate", "CONTENT-ENCODING: DEFLATE", ETestCoding::RawDeflate},
  };
  for (const SInflateCase& c : cases) {
    const std::string packed = Compress(doc, c.coding);
    // An empty result would turn the case into a test of an empty body, so stop here.
    ASSERT_FALSE(packed.empty());
    const SDecoded d = Decode(std::string("HTTP/1.0 200 OK\r\n") + c.header + "\r\n\r\n" + packed);
    EXPECT_EQ(d.result, EStripResult::Ok) << c.what;
    EXPECT_EQ(d.body, doc) << c.what;
  }
  // Chunked and gzip together: the chunks are joined first.
  const std::string packed = Compress(doc, ETestCoding::Gzip);
  char size[16];
  // The second chunk is the last 5 bytes, which splits gzip's 8-byte trailer across the two
  // chunks. Inflating chunk by chunk, or before joining, could not give the document. The size
  // line must be hexadecimal, hence %zx.
  snprintf(size, sizeof size, "%zx", packed.size() - 5);
  const std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
                          std::string(size) + "\r\n" + packed.substr(0, packed.size() - 5) + "\r\n5\r\n" +
                          packed.substr(packed.size() - 5) + "\r\n0\r\n\r\n";
  EXPECT_EQ(Decode(raw).body, doc);
}

TEST(StripExpand, InflateFailuresCarryZlibsReason) {
  const std::string doc = kDoc + std::string(300, 'x');
  const std::string gz = Compress(doc, ETestCoding::Gzip);
  // A body of zeros unpacks to far more than 16 times its packed size.
  const std::string bomb = Compress(std::string(200000, '\0'), ETestCoding::Gzip);
  // Checks the premise of the bomb case: the packed size times 16 has to stay below the 200000
  // bytes it unpacks to.
  ASSERT_GT(200000u, 16 * bomb.size());
  // Needs exactly 16x: still fits. 17x: does not.
  const struct {
    // zlib returns Z_BUF_ERROR whenever it can make no progress, whether output space or input has
    // run out, so the bomb, the truncated stream and the empty body share one text. Cutting 9
    // bytes removes the 8-byte gzip trailer and one byte before it.
    const char* what;
    std::string header;
    std::string body;
    const char* status;
  } cases[] = {
      {"bomb over 16x", "Content-Encoding: gzip", bomb,
       "Z_BUF_ERROR - not enough output buffer space to continue."},
      {"truncated gzip", "Content-Encoding: gzip", gz.substr(0, gz.size() - 9),
       "Z_BUF_ERROR - not enough output buffer space to continue."},
      {"not compressed", "Content-Encoding: gzip", doc, "Z_DATA_ERROR - corrupt or incompatible data format."},
      {"garbage deflate", "Content-Encoding: deflate", std::string("\xff\xff\xff\xff", 4),
       "Z_DATA_ERROR - corrupt or incompatible data format."},
      {"empty gzip body", "Content-Encoding: gzip", "",
       "Z_BUF_ERROR - not enough output buffer space to continue."},
      {"preset dictionary", "Content-Encoding: deflate", std::string("\x78\xbb\x00\x00\x00\x01\x00", 7),
       "Z_NEED_DICT - missing compressed stream header?"},
  };
  for (const auto& c : cases) {
    const SDecoded d = Decode("HTTP/1.0 200 OK\r\n" + c.header + "\r\n\r\n" + c.body);
    // Unlike bad chunking, this failure replaces the status and hands over the body with its
    // headers stripped.
    EXPECT_EQ(d.result, EStripResult::ZlibError) << c.what;
    EXPECT_EQ(d.status, c.status) << c.what;
    EXPECT_EQ(d.body, c.body) << c.what;  // the undecoded body stays
  }
}

TEST(StripExpand, SixteenTimesTheBodyIsTheLastSizeThatFits) {
  // The area is 16 times the body, trailing bytes after the stream's end
  // included: padding the body moves the limit to exactly the unpacked size.
  const std::string doc(16000, 'a');
  const std::string packed = Compress(doc, ETestCoding::RawDeflate);
  // Keeps the unsigned subtraction below from wrapping, and makes sure that the byte dropped later
  // is padding, not part of the stream.
  ASSERT_LT(packed.size(), 1000u);
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n";
  const std::string fits = packed + std::string(1000 - packed.size(), 'P');
  const SDecoded ok = Decode(head + fits);
  EXPECT_EQ(ok.result, EStripResult::Ok);
  EXPECT_EQ(ok.body, doc);
  // 999 bytes allow 15984, which is 16 short of the document, though the stream itself is still
  // whole.
  const SDecoded over = Decode(head + fits.substr(0, 999));
  EXPECT_EQ(over.result, EStripResult::ZlibError);
  EXPECT_EQ(over.status, "Z_BUF_ERROR - not enough output buffer space to continue.");
}

TEST(ReplyLooksComplete, KnowsWhenAWholeReplyHasArrived) {
  // With neither a Content-Length nor chunking, nothing in the reply marks its end, so the answer
  // is false. A chunked reply lacking its 0 chunk is also incomplete here, although StripExpand
  // accepts it: more may still arrive.
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabc", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\nabc", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n99\r\nabc\r\n", true},  // malformed: no wait
  };
  for (const auto& [raw, complete] : cases) EXPECT_EQ(ReplyLooksComplete(Bytes(raw)), complete) << raw;
}

// A tracker's header lines reach the log (and, under -v, a terminal) with
// every control byte escaped: no escape sequence, bell or stray line break of
// the tracker's gets through, and the rest of the line stays readable.
TEST(StripExpand, LogsTheTrackersHeaderLinesEscaped) {
  // The backslash is escaped too, as \x5C; otherwise a tracker could send the text \x1B and it
  // would look like an escaped control byte.
  struct SCase {
    std::string header;
    std::string logged;
  } cases[] = {
      {"X-Title: \033]0;owned\007", "X-Title: \\x1B]0;owned\\x07"},
      {"X-Clear: \033[2J\033[H", "X-Clear: \\x1B[2J\\x1B[H"},
      {"Server: a\\b\x7f", "Server: a\\x5Cb\\x7F"},
      {"Content-Type: text/plain", "Content-Type: text/plain"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new store for each case, so a line logged by an earlier one can't satisfy the search. It
    // is detached right after decoding, before it goes out of scope.
    CLogStore store;
    SetCurrentLogger(&store);
    const SDecoded d = Decode("HTTP/1.0 200 OK\r\n" + c.header + "\r\n\r\n" + kDoc);
    SetCurrentLogger(nullptr);
    EXPECT_EQ(d.result, EStripResult::Ok);
    EXPECT_EQ(d.body, kDoc);
    bool found = false;
    // Looks through every channel and compares line endings, so the test depends neither on the
    // channel used nor on what precedes the header text.
    for (unsigned ch = 0; ch < kLogChannels; ++ch) {
      for (const std::string& line : store.TakeAll(ch)) {
        for (unsigned char b : line) EXPECT_GE(b, 0x20) << "a raw control byte in: " << line;
        // The size check comes first because the subtraction is unsigned: a shorter line would
        // give a huge offset and compare would throw.
        if (line.size() >= c.logged.size() &&
            line.compare(line.size() - c.logged.size(), std::string::npos, c.logged) == 0)
          found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
