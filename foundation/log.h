#pragma once
// Logging. Every engine object reports what it does as one-line messages:
//   ZVLog(0x104, "ZVSocket::SendShake %s:%i", address, port);
// The category word's bits 0-2 choose one of eight channels (category & 7);
// bits 4-9 are flags a message carries and no sink reads. A message is
// formatted printf-style (checked by the compiler), cut at 999 characters,
// stamped "hh:mm:ss, " with the local time of day and handed to a sink.
// Text from outside (tracker messages, peer ids, names, paths) is only ever a
// "%s" argument, never part of a format.
//
// Logging is synchronous for the caller, may be called from any thread and
// never waits for the main thread.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#define ZV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Object addresses in log lines: ZVLog(4, "ZVSocket::Close %" ZV_PRIPTR, ZVLogPtr(this))
// prints upper-case hex, at least eight digits, the whole address (glibc's "%p"
// would print "0x..." and "(nil)").
#define ZV_PRIPTR "08llX"
inline unsigned long long ZVLogPtr(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// The channel a category routes to.
constexpr unsigned LogChannel(uint32_t category) { return category & 7u; }
constexpr unsigned kLogChannels = 8;
// The longest message a line carries; longer ones are cut.
constexpr size_t kLogMessageMax = 999;

// A sink and the base implementation of one. The base Log formats, stamps and
// delivers the line to the forward target, else to the process default sink,
// else to itself (Output, then OutputLine, which discards).
class CLoggable {
 public:
  CLoggable() = default;
  CLoggable(const CLoggable&) = delete;
  CLoggable& operator=(const CLoggable&) = delete;
  virtual ~CLoggable() = default;

  // Formats, stamps and delivers one message. Returns the message without its
  // stamp (a sink that overrides VLog may return something else, documented
  // there). Thread-safe in the base.
  virtual std::string Log(uint32_t category, const char* fmt, ...) ZV_PRINTF_FORMAT(3, 4);
  virtual std::string VLog(uint32_t category, const char* fmt, va_list args) ZV_PRINTF_FORMAT(3, 0);

  // Delivery points, called only by Log. The base Output calls OutputLine;
  // the base OutputLine does nothing.
  virtual void OutputLine(const std::string& line);
  virtual void Output(uint32_t category, const std::string& line);

  // Not owned; null by default. When set, the base Log delivers there.
  void SetForwardTarget(CLoggable* target) { m_forward = target; }

 protected:
  CLoggable* m_forward = nullptr;
};

// Formats a message the way the base Log does: vsnprintf into a 1000-character
// buffer, so at most 999 characters are kept.
std::string FormatLogMessage(const char* fmt, va_list args) ZV_PRINTF_FORMAT(1, 0);
std::string FormatLogMessagef(const char* fmt, ...) ZV_PRINTF_FORMAT(1, 2);
// "hh:mm:ss, message" with the time of day from the log clock.
std::string StampLogLine(const std::string& message);

// The time of day stamped on lines: local time by default; tests install a
// fixed clock. An empty function restores local time.
struct SLogTime {
  int hour;
  int minute;
  int second;
};
void SetLogClock(std::function<SLogTime()> clock);

// Logs through the current logger. This is what engine code calls.
void ZVLog(uint32_t category, const char* fmt, ...) ZV_PRINTF_FORMAT(2, 3);
void ZVVLog(uint32_t category, const char* fmt, va_list args) ZV_PRINTF_FORMAT(2, 0);
// Whether a ZVLog call now would reach a sink at all. Per-block messages test
// it first, so that their arguments (names copied into strings) are not built
// for a line nobody reads. A sink set in between may miss that one line.
bool ZVLogActive();

// The process-wide logger every message goes through, and the default sink the
// base Log delivers to. Neither is owned. Before the main window exists (and
// after it is gone) the current logger is the discarding logger and the
// default sink is null. Setting either (null restores the default) returns
// only after every ZVLog call that may still use the previous one has
// returned (waiting at most two seconds), so the previous sink may be
// destroyed afterwards. Do not call them from inside a sink.
CLoggable* GetCurrentLogger();
void SetCurrentLogger(CLoggable* logger);
CLoggable* GetDefaultSink();
void SetDefaultSink(CLoggable* sink);

// A base CLoggable that lives as long as the process: called directly with no
// default sink it formats every message (and returns it) and drops it; ZVLog
// does not format at all then. Never give it a forward target.
CLoggable& DiscardingLogger();
