#include "foundation/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/thread.h"

#include <unistd.h>

namespace {

// The log clock: local time unless a test installed its own.
std::atomic<bool> g_hasClock{false};
std::mutex g_clockLock;
std::function<SLogTime()> g_clock;

SLogTime LocalTimeOfDay() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return SLogTime{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

SLogTime TimeOfDay() {
  if (g_hasClock.load(std::memory_order_acquire)) {
    std::function<SLogTime()> clock;
    {
      std::lock_guard<std::mutex> guard(g_clockLock);
      clock = g_clock;
    }
    if (clock) return clock();
  }
  return LocalTimeOfDay();
}

// The current logger and the default sink. A switch must not pull a sink away
// from a thread that is still inside it (the old sink is usually destroyed
// right after), so every ZVLog call counts itself in one of two in-flight
// slots, chosen by the switch epoch it saw. A switch publishes the new pointer,
// moves the epoch on and waits until the slot of the old epoch is empty; a
// call that lands in that slot later already reads the new pointer (all
// operations here are sequentially consistent).
std::atomic<CLoggable*> g_current{nullptr};
std::atomic<CLoggable*> g_defaultSink{nullptr};
std::atomic<uint32_t> g_epoch{0};
std::atomic<int32_t> g_inFlight[2] = {0, 0};
std::mutex g_switchLock;

void SwitchTo(std::atomic<CLoggable*>& slot, CLoggable* value) {
  std::lock_guard<std::mutex> guard(g_switchLock);
  slot.store(value);
  const uint32_t old = g_epoch.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_inFlight[old & 1].load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) break;  // a sink logging into itself
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The platform layer's few messages (a refused thread priority) go to the log.
void PlatformToLog(const char* text) { ZVLog(kLogGeneral, "%s", text); }
const bool g_platformHookInstalled = (SetPlatformLog(&PlatformToLog), true);

}  // namespace

std::string FormatLogMessage(const char* fmt, va_list args) {
  char buf[kLogMessageMax + 1];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), kLogMessageMax));
}

std::string FormatLogMessagef(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatLogMessage(fmt, args);
  va_end(args);
  return s;
}

std::string StampLogLine(const std::string& message) {
  const SLogTime t = TimeOfDay();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d, ", t.hour, t.minute, t.second);
  std::string line;
  line.reserve(message.size() + 10);
  line += stamp;
  line += message;
  return line;
}

void SetLogClock(std::function<SLogTime()> clock) {
  std::lock_guard<std::mutex> guard(g_clockLock);
  g_clock = std::move(clock);
  g_hasClock.store(static_cast<bool>(g_clock), std::memory_order_release);
}

std::string CLoggable::Log(SLogCategory category, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = VLog(category, fmt, args);
  va_end(args);
  return s;
}

std::string CLoggable::VLog(SLogCategory category, const char* fmt, va_list args) {
  std::string message = FormatLogMessage(fmt, args);
  const std::string line = StampLogLine(message);
  if (m_forward)
    m_forward->Output(category.word, line);
  else if (CLoggable* sink = GetDefaultSink())
    sink->Output(category.word, line);
  else
    Output(category.word, line);
  return message;
}

void CLoggable::OutputLine(const std::string&) {}

void CLoggable::Output(uint32_t, const std::string& line) { OutputLine(line); }

void CFdLineSink::OutputLine(const std::string& line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  size_t done = 0;
  // A short write (a signal, a full pipe on a slow reader) finishes the same
  // line before anything else; a failing descriptor drops the line.
  while (done < text.size()) {
    const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ZVVLog(SLogCategory category, const char* fmt, va_list args) {
  // Register in the epoch that is current after the registration: a call that
  // read the epoch just before a switch and registered just after it would
  // otherwise count in a slot no later switch waits for, and could still be
  // inside a sink that the switch after next destroys.
  std::atomic<int32_t>* slot;
  for (;;) {
    const uint32_t epoch = g_epoch.load();
    slot = &g_inFlight[epoch & 1];
    slot->fetch_add(1);
    if (g_epoch.load() == epoch) break;
    slot->fetch_sub(1);
  }
  std::atomic<int32_t>& inFlight = *slot;
  CLoggable* logger = g_current.load();
  // The discarding logger (it has no forward target) with no default sink would
  // format and stamp the line only to drop it: most engine messages, outside
  // the window and --verbose.
  if (logger || g_defaultSink.load()) {
    if (!logger) logger = &DiscardingLogger();
    (void)logger->VLog(category, fmt, args);
  }
  inFlight.fetch_sub(1);
}

bool ZVLogActive() { return g_current.load() != nullptr || g_defaultSink.load() != nullptr; }

void ZVLog(SLogCategory category, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ZVVLog(category, fmt, args);
  va_end(args);
}

CLoggable* GetCurrentLogger() {
  CLoggable* logger = g_current.load();
  return logger ? logger : &DiscardingLogger();
}

void SetCurrentLogger(CLoggable* logger) { SwitchTo(g_current, logger == &DiscardingLogger() ? nullptr : logger); }

CLoggable* GetDefaultSink() { return g_defaultSink.load(); }

void SetDefaultSink(CLoggable* sink) { SwitchTo(g_defaultSink, sink); }

CLoggable& DiscardingLogger() {
  // Never destroyed: threads still running during static destruction at exit
  // may log.
  static CLoggable* logger = new CLoggable;
  return *logger;
}
