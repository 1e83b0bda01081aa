#pragma once
// Display formatting: the texts every view shows for sizes, rates, shares,
// durations and completion counts.
//
// The output never depends on the process locale: the desktop program's
// application object adopts the user's locale, where printf would write
// "1,50", so every decimal here is written with '.' by std::to_chars.
//
// The style-selected forms (FormatAmount, FormatRatePair, FormatCompletion)
// follow the "BW Style" and "Completion Style" preferences through
// process-wide atomics; any thread may format while the user switches style.
#include <cstdint>
#include <string>

// Bytes with a binary prefix: "1023B", "1.00KB", "1.000MB" ... "PB", "HB".
// The value is scaled as a 32-bit float, as the views always showed it
// (16777217 bytes is "16.000MB"). Negative values are shown in bytes.
std::string FormatSize(int64_t bytes);
// FormatSize followed by "/s".
std::string FormatRate(int64_t bytesPerSecond);
// "12.34%".
std::string FormatPercent(float percent);
// "0.999s", "1m01s", "1h02m03s", and "2d03h04m" from one day on. Takes 64-bit
// milliseconds so that an estimate beyond 49.7 days does not wrap.
std::string FormatDuration(uint64_t milliseconds);
// Share ratio of a to b: "? : ?" (both 0), "Seeding" (b = 0), "Leech"
// (a = 0), else "1 : 2.50" when a <= b or "2.50 : 1".
std::string FormatRatio(int64_t a, int64_t b);

// Store the preference and switch the forms below. "BW Style": 0 "Both",
// 1 "Data", 2 "Total"; "Completion Style": 0 percent, 1 counts, 2 both. A
// style outside 0-2 falls back to 0.
void SetBwStyle(int style);
void SetCompletionStyle(int style);
int GetBwStyle();
int GetCompletionStyle();

// An amount pair: "data (total)", "data" or "total" in FormatSize, by BW Style.
std::string FormatAmount(int64_t data, int64_t total);
// A rate pair, the same in FormatRate.
std::string FormatRatePair(int64_t dataRate, int64_t totalRate);
// A count of verified pieces out of all: "25.000%", "50 / 200" or
// "25.000% (50 / 200)", by Completion Style. all = 0 reads as 0%.
std::string FormatCompletion(int64_t done, int64_t all);

// The forms of one style, independent of the current choice.
std::string FormatAmountStyle(int style, int64_t data, int64_t total);
std::string FormatRatePairStyle(int style, int64_t dataRate, int64_t totalRate);
std::string FormatCompletionStyle(int style, int64_t done, int64_t all);
