#pragma once
// Small text helpers of the tracker client.
#include <string>
#include <string_view>

// printf into a std::string (no length limit).
std::string TrackerFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tracker-supplied text ("warning message", "failure reason") made fit for a
// status line: control bytes become spaces, at most 512 bytes are kept.
std::string SanitizeTrackerText(std::string_view text);

// Tracker bytes quoted as they came, for a log line: control bytes (escape
// sequences a terminal would act on, line breaks) and the backslash come out
// as \xNN, everything else as it is.
std::string EscapeTrackerText(std::string_view text);
