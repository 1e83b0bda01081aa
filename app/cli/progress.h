// The one progress line of a long command-line job: redrawn in place on a
// terminal (at most five times a second), a plain line every two seconds
// otherwise (logs, pipes), and the last state always shown once.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

class CProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CProgressLine(FILE* out);

  bool IsTerminal() const { return tty_; }
  // Shows text unless the last showing was too recent; last: the final state,
  // shown at once (and on a plain stream only once).
  void Show(const std::string& text, bool last);
  // Shows text now, whatever the rate (a state worth a line of its own: the
  // tracker's answer); never after the final state.
  void ShowNow(const std::string& text);
  // Ends the redrawn line (a newline on a terminal).
  void End();

 private:
  FILE* out_;
  const bool tty_;
  bool printed_ = false;
  bool printed_last_ = false;
  Clock::time_point last_{};
};

// "1h02m", "3m05s", "42s"; "-" when unknown (negative).
std::string FormatEta(int64_t seconds);
