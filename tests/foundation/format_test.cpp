/*
 * Compares the text made for sizes, rates, percentages, durations, ratios and the style-dependent
 * pairs with exact strings. The rows hold callables instead of finished text, so one table can be
 * evaluated under the normal locale and again under one that writes a decimal comma. The current
 * styles and the C locale belong to the whole process, so a test that changes them has to put them
 * back before it ends.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// As a size this gives "8.000000HB": floating point rounds 2^63 - 1 up to 2^63, and 2^63 / 2^60 is
// 8.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
// Negative sizes are printed as plain bytes without scaling, which avoids negating this value,
// whose positive counterpart does not fit in int64_t.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// One expectation. The call is stored and not its result, because the text must be produced under
// whatever locale is in force when the row is run.
struct SCase {
  const char* what;
  std::function<std::string()> format;
  const char* expected;
};

// Every form and its edge cases, as one table: the locale test runs the same
// rows again under a comma-decimal locale.
std::vector<SCase> Table() {
  // A size's unit is picked before rounding, so 1048575 stays in KB and prints as "1024.00KB".
  // Decimals grow with the unit, from two for KB to six for PB and above. Durations drop what lies
  // below their last unit: 183899999 ms is 2 days, 3 hours, 4 minutes and 59.999 seconds, and
  // gives "2d03h04m". Ratios divide the larger side by the smaller, with zero sides answered by
  // words or question marks. A style out of range gives the same text as style 0.
  return {
      {"size 0", [] { return FormatSize(0); }, "0B"},
      {"size 1023", [] { return FormatSize(1023); }, "1023B"},
      {"size 1024", [] { return FormatSize(1024); }, "1.00KB"},
      {"size 1536", [] { return FormatSize(1536); }, "1.50KB"},
      {"size just below 1 MiB", [] { return FormatSize(1048575); }, "1024.00KB"},
      {"size 1 MiB", [] { return FormatSize(1048576); }, "1.000MB"},
      {"size 1500000", [] { return FormatSize(1500000); }, "1.431MB"},
      {"size rounded by float", [] { return FormatSize(16777217); }, "16.000MB"},
      {"size 1 GiB", [] { return FormatSize(int64_t{1} << 30); }, "1.0000GB"},
      {"size 3 TiB and change", [] { return FormatSize((int64_t{3} << 40) + 12345); }, "3.00000TB"},
      {"size 1 PiB", [] { return FormatSize(int64_t{1} << 50); }, "1.000000PB"},
      {"size 1 EiB", [] { return FormatSize(int64_t{1} << 60); }, "1.000000HB"},
      {"size int64 max", [] { return FormatSize(kMax64); }, "8.000000HB"},
      {"size negative", [] { return FormatSize(-5); }, "-5B"},
      {"size negative large", [] { return FormatSize(-2000); }, "-2000B"},
      {"size int64 min", [] { return FormatSize(kMin64); }, "-9223372036854775808B"},

      {"rate 2048", [] { return FormatRate(2048); }, "2.00KB/s"},
      {"rate 0", [] { return FormatRate(0); }, "0B/s"},
      {"rate 1 MiB", [] { return FormatRate(1048576); }, "1.000MB/s"},

      {"percent 0", [] { return FormatPercent(0.0f); }, "0.00%"},
      {"percent 12.345", [] { return FormatPercent(12.345f); }, "12.35%"},
      {"percent exact tie rounds like printf", [] { return FormatPercent(0.125f); }, "0.12%"},
      {"percent rounds up to 100", [] { return FormatPercent(99.999f); }, "100.00%"},
      {"percent negative", [] { return FormatPercent(-1.5f); }, "-1.50%"},

      {"duration 0", [] { return FormatDuration(0); }, "0.000s"},
      {"duration 999", [] { return FormatDuration(999); }, "0.999s"},
      {"duration 1000", [] { return FormatDuration(1000); }, "1.000s"},
      {"duration 59999", [] { return FormatDuration(59999); }, "59.999s"},
      {"duration 1 min", [] { return FormatDuration(60000); }, "1m00s"},
      {"duration 61000", [] { return FormatDuration(61000); }, "1m01s"},
      {"duration just below 1 h", [] { return FormatDuration(3599999); }, "59m59s"},
      {"duration 1 h", [] { return FormatDuration(3600000); }, "1h00m00s"},
      {"duration 3723004", [] { return FormatDuration(3723004); }, "1h02m03s"},
      {"duration just below 1 day", [] { return FormatDuration(86399999); }, "23h59m59s"},
      {"duration 1 day", [] { return FormatDuration(86400000); }, "1d00h00m"},
      {"duration 2d03h04m", [] { return FormatDuration(183840000 + 59999); }, "2d03h04m"},
      {"duration 32-bit max", [] { return FormatDuration(0xFFFFFFFFu); }, "49d17h02m"},
      {"duration beyond 32 bits", [] { return FormatDuration(uint64_t{60} * 86400000); }, "60d00h00m"},
      {"duration 64-bit max", [] { return FormatDuration(std::numeric_limits<uint64_t>::max()); },
       "213503982334d14h25m"},

      {"ratio nothing", [] { return FormatRatio(0, 0); }, "? : ?"},
      {"ratio seeding", [] { return FormatRatio(5, 0); }, "Seeding"},
      {"ratio leech", [] { return FormatRatio(0, 5); }, "Leech"},
      {"ratio 3 : 2", [] { return FormatRatio(3, 2); }, "1.50 : 1"},
      {"ratio 2 : 3", [] { return FormatRatio(2, 3); }, "1 : 1.50"},
      {"ratio equal", [] { return FormatRatio(5, 5); }, "1 : 1.00"},
      {"ratio 1 : 3", [] { return FormatRatio(1, 3); }, "1 : 3.00"},
      {"ratio huge", [] { return FormatRatio(kMax64, 1); }, "9223372036854775808.00 : 1"},

      {"amount both", [] { return FormatAmountStyle(0, 1536, 1048576); }, "1.50KB (1.000MB)"},
      {"amount data", [] { return FormatAmountStyle(1, 1536, 1048576); }, "1.50KB"},
      {"amount total", [] { return FormatAmountStyle(2, 1536, 1048576); }, "1.000MB"},
      {"amount bad style", [] { return FormatAmountStyle(3, 1536, 1048576); }, "1.50KB (1.000MB)"},
      {"rate pair both", [] { return FormatRatePairStyle(0, 2048, 0); }, "2.00KB/s (0B/s)"},
      {"rate pair data", [] { return FormatRatePairStyle(1, 2048, 0); }, "2.00KB/s"},
      {"rate pair total", [] { return FormatRatePairStyle(2, 2048, 0); }, "0B/s"},
      {"completion percent", [] { return FormatCompletionStyle(0, 50, 200); }, "25.000%"},
      {"completion counts", [] { return FormatCompletionStyle(1, 50, 200); }, "50 / 200"},
      {"completion both", [] { return FormatCompletionStyle(2, 50, 200); }, "25.000% (50 / 200)"},
      {"completion thirds", [] { return FormatCompletionStyle(0, 1, 3); }, "33.333%"},
      {"completion none of none", [] { return FormatCompletionStyle(2, 0, 0); }, "0.000% (0 / 0)"},
      {"completion bad style", [] { return FormatCompletionStyle(-1, 50, 200); }, "25.000%"},
  };
}

TEST(Format, Table) {
  // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
  // failed.
  for (const SCase& c : Table()) EXPECT_EQ(c.format(), c.expected) << c.what;
}

TEST(Format, CurrentStylesFollowTheSetters) {
  // style is what the setters are given and stored is what the getters must return; the two differ
  // only for 9, which is out of range and stored as 0.
  struct SStyle {
    int style;
    int stored;
    const char* amount;
    const char* rate;
    const char* completion;
  };
  // The same number means different things to the two settings: 0 shows both values of an amount
  // or rate pair but only the percentage of a completion, whose combined form is 2.
  const SStyle styles[] = {
      {1, 1, "1.50KB", "2.00KB/s", "50 / 200"},
      {2, 2, "1.000MB", "1.00KB/s", "25.000% (50 / 200)"},
      {0, 0, "1.50KB (1.000MB)", "2.00KB/s (1.00KB/s)", "25.000%"},
      {9, 0, "1.50KB (1.000MB)", "2.00KB/s (1.00KB/s)", "25.000%"},
  };
  for (const SStyle& s : styles) {
    SCOPED_TRACE(s.style);
    SetBwStyle(s.style);
    SetCompletionStyle(s.style);
    EXPECT_EQ(GetBwStyle(), s.stored);
    EXPECT_EQ(GetCompletionStyle(), s.stored);
    EXPECT_EQ(FormatAmount(1536, 1048576), s.amount);
    EXPECT_EQ(FormatRatePair(2048, 1024), s.rate);
    EXPECT_EQ(FormatCompletion(50, 200), s.completion);
  }
  // The styles outlive this test, so they go back to 0 for whichever test runs next in the
  // process.
  SetBwStyle(0);
  SetCompletionStyle(0);
}

TEST(Format, SameTextUnderACommaDecimalLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // On failure setlocale returns null and changes nothing, so there is no locale to restore on
  // this way out.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    ZV_CANNOT_RUN_HERE("the de_DE.UTF-8 locale is not installed");
  }
  // The locale is really in force: printf would write a comma here.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  const std::string probeText = probe;
  // These two calls read the current styles, so both are set explicitly; completion style 2 covers
  // the percentage and the counts in one string.
  SetBwStyle(0);
  SetCompletionStyle(2);
  const std::string amount = FormatAmount(1536, 1048576);
  const std::string completion = FormatCompletion(50, 200);
  // Results are only collected while the comma locale is in force. A failing ASSERT returns at
  // once and would leave that locale set for later tests.
  std::vector<std::string> localised;
  for (const SCase& c : Table()) localised.push_back(c.format());
  // From here on the original locale is back, so the checks and the second run of the table use
  // it.
  std::setlocale(LC_ALL, saved.c_str());
  SetCompletionStyle(0);

  // Shows that the locale really changed number formatting; otherwise the matches below would say
  // nothing about it.
  EXPECT_EQ(probeText, "1,50");
  const std::vector<SCase> table = Table();
  // An ASSERT, because the loop indexes both vectors with the same i.
  ASSERT_EQ(localised.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    // Checked twice: against the fixed text, and against what the same call gives now that the
    // original locale is back.
    EXPECT_EQ(localised[i], table[i].expected) << table[i].what;
    EXPECT_EQ(localised[i], table[i].format()) << table[i].what << " (C locale)";
  }
  EXPECT_EQ(amount, "1.50KB (1.000MB)");
  EXPECT_EQ(completion, "25.000% (50 / 200)");
}

}  // namespace
