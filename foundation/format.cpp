/*
 * Turns byte counts, rates, ratios, durations and piece counts into display text. Numbers are
 * written into small stack buffers by the append helpers, and the public functions build on these
 * and on each other: a rate is a size with a suffix, and a pair is two sizes or two rates. Each
 * pair layout is a plain function in a table indexed by style. The setters copy the chosen table
 * entry into an atomic function pointer, which the style-following formatters load and call; the
 * explicit-style variants index the tables directly and ignore that shared state.
 */
#include "foundation/format.h"

#include <atomic>
#include <charconv>
#include <system_error>

namespace {

// value with exactly `decimals` digits after a '.', rounded as printf's "%.*f"
// rounds in the C locale.
void AppendFixed(std::string& out, double value, int decimals) {
  char buf[512];  // the widest double in fixed notation needs ~330
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // If the digits did not fit, to_chars reports an error and nothing is appended.
  if (r.ec == std::errc()) out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// minDigits pads with leading zeros and never cuts: 7 with minDigits 2 gives "07", 123 stays
// "123".
void AppendUInt(std::string& out, uint64_t value, int minDigits = 1) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  for (auto len = r.ptr - buf; len < minDigits; ++len) out.push_back('0');
  out.append(buf, r.ptr);
}

std::string Fixed(double value, int decimals) {
  std::string out;
  AppendFixed(out, value, decimals);
  return out;
}

using PairForm = std::string (*)(int64_t, int64_t);

std::string AmountBoth(int64_t data, int64_t total) { return FormatSize(data) + " (" + FormatSize(total) + ")"; }
std::string AmountData(int64_t data, int64_t) { return FormatSize(data); }
std::string AmountTotal(int64_t, int64_t total) { return FormatSize(total); }

std::string RateBoth(int64_t data, int64_t total) { return FormatRate(data) + " (" + FormatRate(total) + ")"; }
std::string RateData(int64_t data, int64_t) { return FormatRate(data); }
std::string RateTotal(int64_t, int64_t total) { return FormatRate(total); }

double Percent(int64_t done, int64_t all) {
  // The zero test avoids 0/0, which would print as "nan"; multiplying as double keeps done * 100
  // from overflowing int64_t.
  return all == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(all);
}

std::string CompletionPercent(int64_t done, int64_t all) { return Fixed(Percent(done, all), 3) + "%"; }
std::string CompletionCounts(int64_t done, int64_t all) {
  std::string out;
  AppendInt(out, done);
  out += " / ";
  AppendInt(out, all);
  return out;
}
std::string CompletionBoth(int64_t done, int64_t all) {
  return CompletionPercent(done, all) + " (" + CompletionCounts(done, all) + ")";
}

// The position in each table is the stored style number, so reordering entries changes what a
// saved preference means. Completion puts its combined form last, the other two put it first.
constexpr PairForm kAmountForms[] = {AmountBoth, AmountData, AmountTotal};
constexpr PairForm kRateForms[] = {RateBoth, RateData, RateTotal};
constexpr PairForm kCompletionForms[] = {CompletionPercent, CompletionCounts, CompletionBoth};

// Every table index passes through here, which keeps it inside the three entries.
int ValidStyle(int style) { return style >= 0 && style <= 2 ? style : 0; }

std::atomic<int> g_bwStyle{0};
std::atomic<int> g_completionStyle{0};
// The initial pointers must match entry 0 of their tables, as the style numbers above start at 0.
std::atomic<PairForm> g_amountForm{AmountBoth};
std::atomic<PairForm> g_rateForm{RateBoth};
std::atomic<PairForm> g_completionForm{CompletionPercent};

}  // namespace

std::string FormatSize(int64_t bytes) {
  // The steps are taken in 32-bit float on purpose: the views have always
  // shown the float-rounded figure.
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "HB"};
  float v = static_cast<float>(bytes);
  int i = 0;
  // The i < 6 bound keeps the index inside kUnits; the largest int64_t gets there with v = 8 and
  // prints "8.000000HB".
  while (v >= 1024.0f && i < 6) {
    v = v * (1.0f / 1024.0f);
    ++i;
  }
  std::string out;
  // Decimals grow with the unit: none for B, 2 for KB, 3 for MB, up to 6 for PB and HB. 1536 bytes
  // becomes 1.5 and prints "1.50KB".
  AppendFixed(out, v, i == 0 ? 0 : (i < 6 ? i + 1 : 6));
  out += kUnits[i];
  return out;
}

std::string FormatRate(int64_t bytesPerSecond) { return FormatSize(bytesPerSecond) + "/s"; }

// Expects a value already scaled to 0-100, not a fraction.
std::string FormatPercent(float percent) { return Fixed(percent, 2) + "%"; }

std::string FormatDuration(uint64_t ms) {
  // Each unit is cut down, not rounded, and only days are left without a modulus. 93784005 ms
  // splits into 1, 2, 3, 4 and 5, and prints "1d02h03m".
  const uint64_t d = ms / 86400000;
  const uint64_t h = (ms / 3600000) % 24;
  const uint64_t m = (ms / 60000) % 60;
  const uint64_t s = (ms / 1000) % 60;
  const uint64_t f = ms % 1000;
  std::string out;
  // The largest non-zero unit picks the form; it is unpadded, while the smaller ones have fixed
  // width.
  if (d > 0) {
    AppendUInt(out, d);
    out += 'd';
    AppendUInt(out, h, 2);
    out += 'h';
    AppendUInt(out, m, 2);
    out += 'm';
  } else if (h > 0) {
    AppendUInt(out, h);
    out += 'h';
    AppendUInt(out, m, 2);
    out += 'm';
    AppendUInt(out, s, 2);
    out += 's';
  } else if (m > 0) {
    AppendUInt(out, m);
    out += 'm';
    AppendUInt(out, s, 2);
    out += 's';
  } else {
    AppendUInt(out, s);
    out += '.';
    AppendUInt(out, f, 3);
    out += 's';
  }
  return out;
}

std::string FormatRatio(int64_t a, int64_t b) {
  // The both-zero case must come first, or the next test would claim it; together the three tests
  // keep both divisions below from dividing by zero.
  if (a == 0 && b == 0) return "? : ?";
  if (b == 0) return "Seeding";
  if (a == 0) return "Leech";
  const double da = static_cast<double>(a);
  const double db = static_cast<double>(b);
  if (a <= b) return "1 : " + Fixed(db / da, 2);
  return Fixed(da / db, 2) + " : 1";
}

void SetBwStyle(int style) {
  style = ValidStyle(style);
  g_bwStyle.store(style, std::memory_order_relaxed);
  // Amount and rate switch in separate stores, so a reader in between can see one in the new style
  // and the other still in the old.
  g_amountForm.store(kAmountForms[style], std::memory_order_relaxed);
  g_rateForm.store(kRateForms[style], std::memory_order_relaxed);
}

void SetCompletionStyle(int style) {
  style = ValidStyle(style);
  g_completionStyle.store(style, std::memory_order_relaxed);
  g_completionForm.store(kCompletionForms[style], std::memory_order_relaxed);
}

int GetBwStyle() { return g_bwStyle.load(std::memory_order_relaxed); }
int GetCompletionStyle() { return g_completionStyle.load(std::memory_order_relaxed); }

std::string FormatAmount(int64_t data, int64_t total) {
  // A single load picks the whole layout, so one text never mixes two styles.
  return g_amountForm.load(std::memory_order_relaxed)(data, total);
}

std::string FormatRatePair(int64_t dataRate, int64_t totalRate) {
  return g_rateForm.load(std::memory_order_relaxed)(dataRate, totalRate);
}

std::string FormatCompletion(int64_t done, int64_t all) {
  return g_completionForm.load(std::memory_order_relaxed)(done, all);
}

std::string FormatAmountStyle(int style, int64_t data, int64_t total) {
  return kAmountForms[ValidStyle(style)](data, total);
}

std::string FormatRatePairStyle(int style, int64_t dataRate, int64_t totalRate) {
  return kRateForms[ValidStyle(style)](dataRate, totalRate);
}

std::string FormatCompletionStyle(int style, int64_t done, int64_t all) {
  return kCompletionForms[ValidStyle(style)](done, all);
}
