/*
 * Checks two table-driven conversions: errno values to socket error numbers, and an error number
 * to the text shown for it. The expected texts follow the wording of the Linux C library.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Errors, ErrnoMapsOntoTheSocketErrorNumbers) {
  struct SCase {
    int errnoValue;
    int code;
  };
  // Several errno values share a number, such as EPIPE and ESHUTDOWN, so the mapping cannot be
  // reversed. Zero and ENOENT pass through unchanged.
  const SCase cases[] = {
      {EAGAIN, 10035},       {EWOULDBLOCK, 10035}, {EINPROGRESS, 10035},
      {ENOTCONN, 10057},     {EPIPE, 10058},       {ESHUTDOWN, 10058},
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},   {ECONNRESET, 10054},
      {ECONNABORTED, 10053}, {EADDRINUSE, 10048},  {EMFILE, 10024},
      {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {0, 0},
      {ENOENT, ENOENT},
  };
  for (const SCase& c : cases) EXPECT_EQ(ZVMapErrno(c.errnoValue), c.code) << c.errnoValue;
}

TEST(Errors, FormatSystemErrorGivesTheCodeAndTheSystemsText) {
  struct SCase {
    unsigned code;
    const char* text;
  };
  // 4000000000 does not fit a signed int, so it shows that the code is printed unsigned. Like 0,
  // it has no text and ends after the dash.
  const SCase cases[] = {
      {10061, "Error #10061 - Connection refused"},
      {10035, "Error #10035 - Resource temporarily unavailable"},
      {10060, "Error #10060 - Connection timed out"},
      {10054, "Error #10054 - Connection reset by peer"},
      {10048, "Error #10048 - Address already in use"},
      {10024, "Error #10024 - Too many open files"},
      {10058, "Error #10058 - Cannot send after transport endpoint shutdown"},
      {ENOENT, "Error #2 - No such file or directory"},
      {11001, "Error #11001 - Host not found"},
      {4000000000u, "Error #4000000000 - "},
      {0, "Error #0 - "},
  };
  for (const SCase& c : cases) EXPECT_EQ(FormatSystemError(c.code), c.text);
}

}  // namespace
