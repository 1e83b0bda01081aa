#pragma once
// Transfer statistics. Every peer, every torrent and the core keep a record of
// byte totals (all traffic, useful data, junk, pieces announced by peers) and
// of rates over a sliding window of 64 samples. The records form a chain,
// peer (ZVStatsShort) -> torrent (ZVStats) -> core (ZVStats, no parent): every
// addition made to a record is made to each record above it as well, exactly
// once, so a torrent's totals are the sums over its peers plus what was counted
// at the torrent, and the core's the sums over all torrents.
//
// Records are counted objects (create them with MakeRef) and a child holds a
// counted reference to its parent: a late addition from a straggling peer or
// socket always lands in a live record, whatever order the owners go in.
//
// Threads: additions come from any thread (connections on the main thread,
// peer ticks on the timed-callback thread, hash jobs and periodic runs on the
// executors); every counter is a relaxed 64-bit atomic, so none is lost.
// Counters wrap modulo 2^64 rather than overflow, and rates are taken from
// wrapped differences, so they stay right across a wrap. Sample is meant for
// the owner's own thread but is serialised, so a stray second caller is safe.
// Readers may see one record between two updates, or a torrent already
// updated and its core not yet.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"

class ZVStatsShort : public CRefCountT<> {
 public:
  static constexpr uint32_t kSamples = 64;

  // All counters, rates and peaks 0; every sample zero and stamped now.
  explicit ZVStatsShort(CRefCountPtrT<ZVStatsShort> parent = {});
  ZVStatsShort(CRefCountPtrT<ZVStatsShort> parent, uint32_t now);
  ~ZVStatsShort() override = default;

  // Additions. Each adds to this record and then makes the same call on the
  // parent, unless stated otherwise.
  virtual void AddSent(int64_t n);
  virtual void AddReceived(int64_t n);
  // The bytes a connection moved since its previous call.
  virtual void AddTraffic(int64_t sent, int64_t received);
  // Data thrown away: n bytes, and one junked chunk when countChunk.
  virtual void AddJunk(int64_t n, bool countChunk);
  // One piece that failed verification. Stays in this record (a peer's); the
  // torrent's ZVStats passes it on to the core.
  virtual void AddJunkPiece();
  virtual void AddSentBlock(int64_t n);
  virtual void AddSentData(int64_t n);
  // Block data received and stored.
  virtual void AddReceivedData(int64_t n);
  // Message counting happens in ZVStats; a peer's record only passes it on.
  virtual void CountSentMessage(uint8_t id);
  virtual void CountReceivedMessage(uint8_t id);
  // The length of a piece a peer announced with HAVE.
  virtual void AddAnnounced(int64_t n);
  // Takes one sample at now and recomputes this record's rates over the
  // window (the parent samples on its own schedule).
  virtual void Sample(uint32_t now);
  void Sample();  // at the current tick

  ZVStatsShort* Parent() const { return m_parent.get(); }

  int64_t SentTotal() const { return Get(m_sentTotal); }
  int64_t SentData() const { return Get(m_sentData); }
  int64_t SentTotalRate() const { return Get(m_sentTotalRate); }
  int64_t SentTotalPeak() const { return Get(m_sentTotalPeak); }
  int64_t SentDataRate() const { return Get(m_sentDataRate); }
  int64_t SentDataPeak() const { return Get(m_sentDataPeak); }
  int64_t ReceivedTotal() const { return Get(m_receivedTotal); }
  int64_t ReceivedData() const { return Get(m_receivedData); }
  int64_t JunkBytes() const { return Get(m_junkBytes); }
  int64_t JunkChunks() const { return Get(m_junkChunks); }
  int64_t JunkPieces() const { return Get(m_junkPieces); }
  int64_t ReceivedTotalRate() const { return Get(m_receivedTotalRate); }
  int64_t ReceivedTotalPeak() const { return Get(m_receivedTotalPeak); }
  int64_t ReceivedDataRate() const { return Get(m_receivedDataRate); }
  int64_t ReceivedDataPeak() const { return Get(m_receivedDataPeak); }
  int64_t Announced() const { return Get(m_announced); }
  int64_t AnnouncedRate() const { return Get(m_announcedRate); }
  uint32_t SampleNumber() const { return m_sampleNumber.load(std::memory_order_relaxed); }

 protected:
  static int64_t Get(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }
  static void Add(std::atomic<int64_t>& v, int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }

 private:
  struct SSample {
    uint32_t tick = 0;
    int64_t receivedTotal = 0;
    int64_t sentTotal = 0;
    int64_t receivedData = 0;
    int64_t sentData = 0;
    int64_t announced = 0;
  };

  const CRefCountPtrT<ZVStatsShort> m_parent;

  std::atomic<int64_t> m_sentTotal{0};
  std::atomic<int64_t> m_sentData{0};
  std::atomic<int64_t> m_sentTotalRate{0};
  std::atomic<int64_t> m_sentTotalPeak{0};
  std::atomic<int64_t> m_sentDataRate{0};
  std::atomic<int64_t> m_sentDataPeak{0};
  std::atomic<int64_t> m_receivedTotal{0};
  std::atomic<int64_t> m_receivedData{0};
  std::atomic<int64_t> m_junkBytes{0};
  std::atomic<int64_t> m_junkChunks{0};
  std::atomic<int64_t> m_junkPieces{0};
  std::atomic<int64_t> m_receivedTotalRate{0};
  std::atomic<int64_t> m_receivedTotalPeak{0};
  std::atomic<int64_t> m_receivedDataRate{0};
  std::atomic<int64_t> m_receivedDataPeak{0};
  std::atomic<int64_t> m_announced{0};
  std::atomic<int64_t> m_announcedRate{0};

  std::mutex m_sampleLock;  // guards the ring; Sample only
  std::atomic<uint32_t> m_sampleNumber{0};
  std::array<SSample, kSamples> m_samples;
};

// A torrent's or the core's record: adds a counter of received messages per
// message id.
class ZVStats : public ZVStatsShort {
 public:
  using ZVStatsShort::ZVStatsShort;

  void AddJunkPiece() override;
  void CountReceivedMessage(uint8_t id) override;

  int64_t ReceivedMessages(uint8_t id) const { return Get(m_receivedMessages[id]); }

 private:
  std::array<std::atomic<int64_t>, 256> m_receivedMessages{};
};
