/*
 * Limits how often status text is printed by comparing the clock with the time of the last
 * showing. Text that comes too early is dropped, not queued, so callers keep passing fresh text.
 * End comes after the last showing.
 */
#include "app/cli/progress.h"

#include <unistd.h>

CProgressLine::CProgressLine(FILE* out) : out_(out), tty_(::isatty(::fileno(out)) != 0) {}

void CProgressLine::Show(const std::string& text, bool last) {
  const auto now = Clock::now();
  if (tty_) {
    if (now - last_ < std::chrono::milliseconds(200) && !last) return;
    // Redrawn in place: carriage return, then erase to the end of the line.
    std::fprintf(out_, "\r\033[K%s", text.c_str());
  } else {
    // The first line passes at any time because printed_ is still false; a second final state is
    // dropped.
    if ((now - last_ < std::chrono::seconds(2) && printed_ && !last) || (last && printed_last_)) return;
    printed_last_ = last;
    std::fprintf(out_, "%s\n", text.c_str());
    printed_ = true;
  }
  std::fflush(out_);
  last_ = now;
}

void CProgressLine::ShowNow(const std::string& text) {
  if (printed_last_) return;
  // Back to the clock's epoch, so the last showing looks long past to Show's limit.
  last_ = Clock::time_point{};
  Show(text, false);
}

void CProgressLine::End() {
  if (tty_) std::fputc('\n', out_);
  std::fflush(out_);
}

std::string FormatEta(int64_t seconds) {
  if (seconds < 0) return "-";
  char buf[32];
  // 3725 s gives 1 hour and 62 % 60 = 2 minutes, "1h02m"; the 5 seconds are dropped.
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  } else if (seconds >= 60) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  }
  return buf;
}
