#pragma once
// Logging. Every engine object reports what it does as one-line messages:
//   ZVLog(kLogSocket, "ZVSocket::SendShake %s:%i", address, port);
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

// Object addresses in log lines: ZVLog(kLogSocket, "ZVSocket::Close %" ZV_PRIPTR, ZVLogPtr(this))
// prints upper-case hex, at least eight digits, the whole address (glibc's "%p"
// would print "0x..." and "(nil)").
#define ZV_PRIPTR "08llX"
inline unsigned long long ZVLogPtr(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// The channel a category routes to.
constexpr unsigned LogChannel(uint32_t category) { return category & 7u; }
constexpr unsigned kLogChannels = 8;

// A message's category word, as a type of its own so that every call names its
// category instead of passing a number: ZVLog(4, ...) does not compile. Sinks
// receive the bare word (Output), since a sink routes by the channel bits only.
struct SLogCategory {
  constexpr explicit SLogCategory(uint32_t w) : word(w) {}
  constexpr unsigned Channel() const { return LogChannel(word); }
  constexpr bool operator==(const SLogCategory&) const = default;
  uint32_t word;
};

// Every category the engine logs with, by channel (the log pages' tabs). A
// message keeps the full word it always had, flag bits included, so the names
// below stand for words rather than for channels alone.
// Channel 0, "General".
inline constexpr SLogCategory kLogGeneral{0x000};       // configuration, listener, engine, torrent summary, limits
inline constexpr SLogCategory kLogTorrentStart{0x020};  // a torrent started, resumed or completed
inline constexpr SLogCategory kLogInitOpen{0x040};      // opening a torrent file: the file, its parse and its keys
inline constexpr SLogCategory kLogHashQueue{0x040};     // queuing a torrent's pieces for the start-up check
inline constexpr SLogCategory kLogInitData{0x0C0};      // the values of a torrent's keys
inline constexpr SLogCategory kLogTorrentEnd{0x0C0};    // what a closed torrent still held, its destruction
inline constexpr SLogCategory kLogTiers{0x180};         // the tracker list and URLs that cannot be used
inline constexpr SLogCategory kLogTrackerHost{0x1A0};   // a tracker host that cannot be reached
inline constexpr SLogCategory kLogTrackerUrl{0x1B0};    // a tracker URL that cannot be parsed
inline constexpr SLogCategory kLogFiles{0x200};         // file set-up, file-list detail and file errors
// Channel 1, "Tracker": announces, connections and replies.
inline constexpr SLogCategory kLogTracker{0x001};
// Channel 2, "Pieces": hash checks and piece/chunk resume.
inline constexpr SLogCategory kLogPieces{0x002};
inline constexpr SLogCategory kLogChunkResume{0x022};  // a chunk found with data at start-up
// Channel 3: piece hashing progress.
inline constexpr SLogCategory kLogHashing{0x003};
inline constexpr SLogCategory kLogHashStart{0x103};  // a piece's hash job begins
// Channel 4, "Socket": every ordinary peer connection message.
inline constexpr SLogCategory kLogSocket{0x004};
inline constexpr SLogCategory kLogSocketDetail{0x104};   // per-request and keep-alive lines
inline constexpr SLogCategory kLogConnectFailed{0x124};  // an outgoing connection that failed
inline constexpr SLogCategory kLogConnected{0x1E4};      // an outgoing connection that was made
// Channel 6, "Listener": accepted incoming connections.
inline constexpr SLogCategory kLogListener{0x006};
// Channel 7: anomalies (an oversized peer message, an accept on a tracker socket).
inline constexpr SLogCategory kLogAnomaly{0x007};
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
  virtual std::string Log(SLogCategory category, const char* fmt, ...) ZV_PRINTF_FORMAT(3, 4);
  virtual std::string VLog(SLogCategory category, const char* fmt, va_list args) ZV_PRINTF_FORMAT(3, 0);

  // Delivery points, called only by Log; Output gets the category's word. The
  // base Output calls OutputLine; the base OutputLine does nothing.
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
void ZVLog(SLogCategory category, const char* fmt, ...) ZV_PRINTF_FORMAT(2, 3);
void ZVVLog(SLogCategory category, const char* fmt, va_list args) ZV_PRINTF_FORMAT(2, 0);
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

// A sink that writes each line, with its newline, to a file descriptor in one
// write() call (stderr under --verbose). Lines from many threads then reach the
// descriptor whole and never interleave: a pipe or a terminal takes a write of
// up to 4096 bytes in one piece, and a line is at most about a thousand bytes.
// Through stdio they would not: a line and its newline are two locked calls,
// and another thread's line can land between them.
class CFdLineSink : public CLoggable {
 public:
  explicit CFdLineSink(int fd) : m_fd(fd) {}
  void OutputLine(const std::string& line) override;

 private:
  const int m_fd;
};

// A base CLoggable that lives as long as the process: called directly with no
// default sink it formats every message (and returns it) and drops it; ZVLog
// does not format at all then. Never give it a forward target.
CLoggable& DiscardingLogger();
