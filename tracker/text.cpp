/*
 * Formats strings for the tracker client and filters control bytes out of text, by escaping or by
 * blanking.
 */
#include "tracker/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

std::string TrackerFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // Measuring uses up its va_list, so it works on a copy and args stays fresh for the writing
  // pass.
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

std::string EscapeTrackerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps a literal "\x0A" in the input distinct from an escaped line
    // feed.
    if (u < 0x20 || u == 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string SanitizeTrackerText(std::string_view text) {
  constexpr size_t kMax = 512;
  std::string out;
  out.reserve(std::min(text.size(), kMax));
  for (char c : text.substr(0, kMax)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  return out;
}
