// Client identification of peer IDs in the three display styles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer/client_id.h"

namespace {

// Fills all 20 bytes first, so whatever the prefix leaves uncovered is padding; a longer prefix is
// cut at 20. The length comes from the view, so zero bytes inside it are copied too.
SPeerId Id(std::string_view prefix, char fill = 'x') {
  SPeerId id;
  id.fill(static_cast<uint8_t>(fill));
  std::memcpy(id.data(), prefix.data(), std::min<size_t>(prefix.size(), 20));
  return id;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct SCase {
  const char* name;
  SPeerId id;
  uint32_t style;
  std::string shown;
};

TEST(FormatPeerId, ClientTableAndStyles) {
  // Rows with a zero byte pass an explicit length, since a plain literal would end at the zero.
  // Byte 5 is then the revision: 0xFE reads as -2 for BitComet, while 0xFF under another name
  // prints as 4294967295, which is -1 taken as unsigned 32-bit. In the hex row, 8 letters and 12
  // padding bytes of 0x78 give 40 digits.
  const SCase cases[] = {
      {"Azureus", Id("-AZ2306-"), 2, "Azureus 2.3.0.6"},
      {"unknown pair keeps its letters", Id("-QQ1234-"), 2, "QQ 1.2.3.4"},
      {"own client", Id("-ZV0100-"), 2, "ZorvaneTorrent 0.1.0.0"},
      {"libtorrent", Id("-LT2080-"), 2, "libtorrent 2.0.8.0"},
      {"last table row", Id("-ZT1234-"), 2, "ZipTorrent 1.2.3.4"},
      {"BitTornado", Id("T03C----"), 2, "BitTornado 0.3.C"},
      {"Shadow", Id("S587----"), 2, "Shadow 5.8.7"},
      {"unknown shadow style letter", Id("Q123----"), 2, "Q 1.2.3"},
      {"reference client", Id("M3-4-2--"), 2, std::string(kReferenceClientLabel) + " 3.4.2"},
      {"other M style letter", Id("X3-4-2--"), 2, "X 3.4.2"},
      {"BitComet", Id(std::string_view("exbc\0\x35", 6)), 2, "BitComet r53"},
      {"BitComet in upper case, signed revision", Id(std::string_view("EXBC\0\xFE", 6)), 2, "BitComet r-2"},
      {"other zero-terminated text", Id(std::string_view("Plu\0\0\x05", 6)), 2, "Plu r5"},
      {"negative revision printed unsigned", Id(std::string_view("abcd\0\xFF", 6)), 2, "abcd r4294967295"},
      {"percent in the version stays text", Id("-AZ%s%n-"), 2, "Azureus %.s.%.n"},
      {"no convention gives hex", Id("ABCDEFGH"), 2, "4142434445464748" + Repeat("78", 12)},
      {"hex style of zeros", SPeerId{}, 1, std::string(40, '0')},
      {"any other style is hex", SPeerId{}, 7, std::string(40, '0')},
      {"raw style", Id("-AZ2306-abcdefghijkl"), 0, "-AZ2306-abcdefghijkl"},
      {"raw style escapes controls", Id(std::string_view("\x1b[2J\n-", 6)), 0,
       "\\x1B[2J\\x0A-" + std::string(14, 'x')},
  };
  for (const SCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(FormatPeerId(&c.id, c.style), c.shown) << c.name;
  }
}

TEST(FormatPeerId, NoIdIsNull) {
  // A null pointer and an empty optional give the same text, in the client style as well as in
  // hex.
  EXPECT_EQ(FormatPeerId(nullptr, 2), "{null}");
  EXPECT_EQ(FormatPeerId(std::optional<SPeerId>{}, 1), "{null}");
}

TEST(FormatPeerId, ClientStyleNeverEmitsControlBytes) {
  // Version bytes are inserted as they are, but a newline or escape from the
  // peer must not reach a log line or the list unescaped.
  const SPeerId id =
      Id(std::string_view("-AZ\n\x1b"
                          "06-",
                          8));
  // The literal above is split after \x1b because a hex escape takes in every hex digit that
  // follows it, so the 0 and 6 would be read as part of it.
  const std::string shown = FormatPeerId(&id, 2);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // The four version bytes are newline, escape, 0 and 6; the dots go between bytes, and each
  // control byte becomes a four-character escape.
  EXPECT_EQ(shown, "Azureus \\x0A.\\x1B.0.6");
}

}  // namespace
