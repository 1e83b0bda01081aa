#include "torrent/stats.h"

#include <utility>

#include "platform/tick.h"

namespace {

// a - b modulo 2^64: a counter that wrapped still gives the amount added.
int64_t Delta(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

ZVStatsShort::ZVStatsShort(CRefCountPtrT<ZVStatsShort> parent) : ZVStatsShort(std::move(parent), ZVGetTick()) {}

ZVStatsShort::ZVStatsShort(CRefCountPtrT<ZVStatsShort> parent, uint32_t now) : m_parent(std::move(parent)) {
  for (SSample& s : m_samples) s.tick = now;
}

void ZVStatsShort::AddSent(int64_t n) {
  Add(m_sentTotal, n);
  if (m_parent) m_parent->AddSent(n);
}

void ZVStatsShort::AddReceived(int64_t n) {
  Add(m_receivedTotal, n);
  if (m_parent) m_parent->AddReceived(n);
}

void ZVStatsShort::AddTraffic(int64_t sent, int64_t received) {
  Add(m_sentTotal, sent);
  Add(m_receivedTotal, received);
  if (m_parent) m_parent->AddTraffic(sent, received);
}

void ZVStatsShort::AddJunk(int64_t n, bool countChunk) {
  Add(m_junkBytes, n);
  if (countChunk) Add(m_junkChunks, 1);
  if (m_parent) m_parent->AddJunk(n, countChunk);
}

void ZVStatsShort::AddJunkPiece() {
  // A peer's junked pieces stay with the peer: the piece's owner counts the
  // failure once on the torrent itself, which passes it on to the core.
  Add(m_junkPieces, 1);
}

void ZVStatsShort::AddSentBlock(int64_t n) {
  Add(m_sentData, n);
  if (m_parent) m_parent->AddSentBlock(n);
}

void ZVStatsShort::AddSentData(int64_t n) {
  Add(m_sentData, n);
  if (m_parent) m_parent->AddSentData(n);
}

void ZVStatsShort::AddReceivedData(int64_t n) {
  Add(m_receivedData, n);
  if (m_parent) m_parent->AddReceivedData(n);
}

void ZVStatsShort::CountSentMessage(uint8_t id) {
  if (m_parent) m_parent->CountSentMessage(id);
}

void ZVStatsShort::CountReceivedMessage(uint8_t id) {
  if (m_parent) m_parent->CountReceivedMessage(id);
}

void ZVStatsShort::AddAnnounced(int64_t n) {
  Add(m_announced, n);
  if (m_parent) m_parent->AddAnnounced(n);
}

void ZVStatsShort::Sample() { Sample(ZVGetTick()); }

void ZVStatsShort::Sample(uint32_t now) {
  std::lock_guard<std::mutex> guard(m_sampleLock);
  const uint32_t number = m_sampleNumber.load(std::memory_order_relaxed) + 1;
  m_sampleNumber.store(number, std::memory_order_relaxed);
  // The slot after the one written now was written 63 samples ago (or is
  // still a construction sample): the window's far end. 2^32 is a multiple of
  // 64, so the ring stays in step when the sample number wraps.
  SSample& cur = m_samples[number % kSamples];
  const SSample& oldest = m_samples[(number + 1) % kSamples];

  cur.tick = now;
  cur.receivedTotal = ReceivedTotal();
  cur.sentTotal = SentTotal();
  cur.receivedData = ReceivedData();
  cur.sentData = SentData();
  cur.announced = Announced();

  // Whole seconds plus one: a first sample taken within a second of the
  // construction divides by 1, not by 0. The unsigned difference survives the
  // tick's wrap.
  const int64_t seconds = static_cast<int64_t>((now - oldest.tick) / 1000u) + 1;
  const auto rate = [seconds](int64_t a, int64_t b) { return Delta(a, b) / seconds; };
  const auto peak = [](std::atomic<int64_t>& peakValue, int64_t r) {
    if (r > peakValue.load(std::memory_order_relaxed)) peakValue.store(r, std::memory_order_relaxed);
  };

  const int64_t sentTotalRate = rate(cur.sentTotal, oldest.sentTotal);
  const int64_t receivedTotalRate = rate(cur.receivedTotal, oldest.receivedTotal);
  const int64_t sentDataRate = rate(cur.sentData, oldest.sentData);
  const int64_t receivedDataRate = rate(cur.receivedData, oldest.receivedData);
  m_sentTotalRate.store(sentTotalRate, std::memory_order_relaxed);
  m_receivedTotalRate.store(receivedTotalRate, std::memory_order_relaxed);
  m_sentDataRate.store(sentDataRate, std::memory_order_relaxed);
  m_receivedDataRate.store(receivedDataRate, std::memory_order_relaxed);
  m_announcedRate.store(rate(cur.announced, oldest.announced), std::memory_order_relaxed);

  peak(m_sentTotalPeak, sentTotalRate);
  peak(m_sentDataPeak, sentDataRate);
  peak(m_receivedTotalPeak, receivedTotalRate);
  peak(m_receivedDataPeak, receivedDataRate);
}

void ZVStats::AddJunkPiece() {
  ZVStatsShort::AddJunkPiece();
  if (ZVStatsShort* parent = Parent()) parent->AddJunkPiece();
}

void ZVStats::CountReceivedMessage(uint8_t id) {
  Add(m_receivedMessages[id], 1);
  ZVStatsShort::CountReceivedMessage(id);
}
