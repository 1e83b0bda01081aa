#pragma once
// The log store: per channel, the lines logged and not yet shown. The log pages
// of the main window display them; the command-line front end prints them;
// tests install a store as the sink and assert on the lines.
//
// Each channel has its own lock, an "Enable Logging" flag (set initially; a
// disabled channel drops its messages without formatting them), an "active"
// flag (set initially; the page is on screen) and a list of pending lines,
// trimmed from its oldest end to the line limit. When an active channel's list
// goes from empty to non-empty the notify function is called, after the lock is
// released, so the reader is woken once per batch rather than once per line.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

// The caption a channel's page shows: "General", "Tracker", "Pieces", "???",
// "Socket", "???", "Listener"; channel 7 has no label of its own and keeps the
// page's default caption, "Property Page".
const char* LogChannelLabel(unsigned channel);

class CLogStore : public CLoggable {
 public:
  explicit CLogStore(uint32_t line_limit = 1000);

  // As the current logger: a disabled channel returns "" at once; otherwise the
  // stamped line is appended and returned.
  std::string VLog(SLogCategory category, const char* fmt, va_list args) override ZV_PRINTF_FORMAT(3, 0);
  // As a default sink: appends the line when the channel is enabled.
  void Output(uint32_t category, const std::string& line) override;

  // Appends one finished line to a channel (category & 7).
  void AppendLine(uint32_t category, const std::string& line);
  // Takes every pending line of a channel, oldest first, and empties the list.
  std::vector<std::string> TakeAll(unsigned channel);
  // Pending lines of a channel, oldest first, without taking them.
  std::vector<std::string> Peek(unsigned channel) const;
  size_t PendingCount(unsigned channel) const;

  void SetEnabled(unsigned channel, bool enabled);
  bool IsEnabled(unsigned channel) const;
  void SetActive(unsigned channel, bool active);
  bool IsActive(unsigned channel) const;
  // Lines kept per channel; 0 keeps none. Read at each append.
  void SetLineLimit(uint32_t limit);
  uint32_t LineLimit() const;

  // Called with the channel, on the logging thread, when an active channel's
  // pending list goes from empty to non-empty. Must not block (post instead).
  // Set before the store is installed as a sink.
  void SetNotify(std::function<void(unsigned channel)> notify);

 private:
  struct SChannel {
    mutable std::mutex lock;
    std::deque<std::string> pending;
    std::atomic<bool> enabled{true};
    std::atomic<bool> active{true};
  };

  std::array<SChannel, kLogChannels> m_channels;
  std::atomic<uint32_t> m_lineLimit;
  std::mutex m_notifyLock;
  std::function<void(unsigned)> m_notify;
};
