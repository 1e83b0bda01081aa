/*
 * Buffers log lines per channel and wakes a reader when a batch begins. VLog and Output check the
 * channel's enabled flag and feed AppendLine, which queues, trims and may notify; TakeAll drains
 * the queue, which arms the next notification. Each queue is guarded by its channel's lock, while
 * the flags and the line limit are relaxed atomics read outside it.
 */
#include "foundation/log_store.h"

const char* LogChannelLabel(unsigned channel) {
  static const char* const kLabels[kLogChannels] = {"General", "Tracker", "Pieces",   "???",
                                                    "Socket",  "???",     "Listener", "Property Page"};
  // The mask wraps out-of-range channels instead of failing: 9 reads entry 1, "Tracker".
  return kLabels[channel & 7];
}

CLogStore::CLogStore(uint32_t line_limit) : m_lineLimit(line_limit) {}

std::string CLogStore::VLog(SLogCategory category, const char* fmt, va_list args) {
  // A disabled channel costs nothing: the message is not even formatted.
  if (!m_channels[category.Channel()].enabled.load(std::memory_order_relaxed)) return {};
  std::string line = StampLogLine(FormatLogMessage(fmt, args));
  AppendLine(category.word, line);
  return line;
}

void CLogStore::Output(uint32_t category, const std::string& line) {
  if (!m_channels[LogChannel(category)].enabled.load(std::memory_order_relaxed)) return;
  AppendLine(category, line);
}

// The enabled flag is not tested here, so a direct call queues even on a disabled channel.
void CLogStore::AppendLine(uint32_t category, const std::string& line) {
  const unsigned channel = LogChannel(category);
  SChannel& c = m_channels[channel];
  const uint32_t limit = m_lineLimit.load(std::memory_order_relaxed);
  bool becameNonEmpty = false;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    const bool wasEmpty = c.pending.empty();
    c.pending.push_back(line);
    while (c.pending.size() > limit) c.pending.pop_front();
    // Tested after trimming: with a limit of 0 the new line is already gone, so nobody is woken
    // for an empty list.
    becameNonEmpty = wasEmpty && !c.pending.empty();
  }
  if (!becameNonEmpty || !c.active.load(std::memory_order_relaxed)) return;
  std::function<void(unsigned)> notify;
  {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    // Calling a copy with no lock held lets the callback use TakeAll or SetNotify without
    // deadlock; a function just replaced may still run once.
    notify = m_notify;
  }
  if (notify) notify(channel);
}

std::vector<std::string> CLogStore::TakeAll(unsigned channel) {
  std::deque<std::string> taken;
  {
    std::lock_guard<std::mutex> guard(m_channels[channel & 7].lock);
    // Swapping keeps the lock brief; the strings are moved out after it is released.
    taken.swap(m_channels[channel & 7].pending);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<std::string> CLogStore::Peek(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_channels[channel & 7].lock);
  const auto& p = m_channels[channel & 7].pending;
  // Copies under the lock and leaves the list non-empty, so peeking does not arm another
  // notification.
  return {p.begin(), p.end()};
}

size_t CLogStore::PendingCount(unsigned channel) const {
  std::lock_guard<std::mutex> guard(m_channels[channel & 7].lock);
  return m_channels[channel & 7].pending.size();
}

void CLogStore::SetEnabled(unsigned channel, bool enabled) {
  m_channels[channel & 7].enabled.store(enabled, std::memory_order_relaxed);
}

bool CLogStore::IsEnabled(unsigned channel) const {
  return m_channels[channel & 7].enabled.load(std::memory_order_relaxed);
}

void CLogStore::SetActive(unsigned channel, bool active) {
  m_channels[channel & 7].active.store(active, std::memory_order_relaxed);
}

bool CLogStore::IsActive(unsigned channel) const {
  return m_channels[channel & 7].active.load(std::memory_order_relaxed);
}

// Lowering the limit trims nothing yet: going from 1000 to 10, a full channel drops 991 lines at
// its next append.
void CLogStore::SetLineLimit(uint32_t limit) { m_lineLimit.store(limit, std::memory_order_relaxed); }

uint32_t CLogStore::LineLimit() const { return m_lineLimit.load(std::memory_order_relaxed); }

void CLogStore::SetNotify(std::function<void(unsigned channel)> notify) {
  std::lock_guard<std::mutex> guard(m_notifyLock);
  m_notify = std::move(notify);
}
