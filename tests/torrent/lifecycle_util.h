// Helpers of the torrent lifecycle tests: metainfo made from real data, a
// torrent opened over files in a temporary folder, and hash executors that
// run jobs inline or hold them for the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "support/process.h"
#include "torrent/piece_hash.h"
#include "torrent/torrent.h"

namespace zvlife {

inline std::string S(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
inline std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

// A single-file torrent named `name` over data, with real piece hashes.
inline std::string MetaInfoFor(const std::string& data, uint32_t piece_length,
                               const std::string& name = "data.bin") {
  std::string pieces;
  for (size_t at = 0; at < data.size(); at += piece_length) {
    const size_t len = std::min<size_t>(piece_length, data.size() - at);
    const SSha1Digest d = ZVSha1({reinterpret_cast<const uint8_t*>(data.data()) + at, len});
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return "d" + S("announce") + S("http://127.0.0.1:1/announce") + S("info") + "d" + S("length") +
         I(static_cast<int64_t>(data.size())) + S("name") + S(name) + S("piece length") + I(piece_length) +
         S("pieces") + S(pieces) + "ee";
}

// Deterministic non-zero-ish bytes.
inline std::string PatternData(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>((x >> 16) | 1);
  }
  return out;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A hash executor for tests. Inline: every job runs inside Submit, on the
// submitting thread, and `after` is called after it. Holding: jobs wait until
// the test runs or drops them.
class CTestHashExecutor final : public CExecutor {
 public:
  explicit CTestHashExecutor(bool inline_run) : CExecutor("test-hash", 1), inline_(inline_run) {}
  ~CTestHashExecutor() override { DropAll(); }

  bool Submit(std::function<void()> fn) override {
    submitted.fetch_add(1);
    if (refuse) return false;
    if (inline_) {
      fn();
      fn = nullptr;
      if (after) after();
      return true;
    }
    std::lock_guard<std::mutex> lock(m_);
    held_.push_back(std::move(fn));
    return true;
  }
  // Runs the held jobs in order (and any they queue); returns how many ran.
  size_t RunAll() {
    size_t n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (held_.empty()) return n;
        fn = std::move(held_.front());
        held_.pop_front();
      }
      fn();
      ++n;
    }
  }
  void DropAll() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> lock(m_);
      jobs.swap(held_);
    }
    jobs.clear();
  }
  size_t Held() const {
    std::lock_guard<std::mutex> lock(m_);
    return held_.size();
  }

  std::function<void()> after;
  std::atomic<bool> refuse{false};
  std::atomic<int> submitted{0};

 private:
  const bool inline_;
  mutable std::mutex m_;
  std::deque<std::function<void()>> held_;
};

// A registry that records what the torrent does with it.
class CTestRegistry final : public ITorrentRegistry {
 public:
  CRefCountPtrT<ZVTorrent> FindTorrent(const SInfoHash&) override { return {}; }
  bool AddTorrent(const CRefCountPtrT<ZVTorrent>&) override {
    adds.fetch_add(1);
    return true;
  }
  void RemoveTorrent(ZVTorrent*) override { removes.fetch_add(1); }
  std::atomic<int> adds{0}, removes{0};
};

// The env of a torrent whose data lies in folder (null storage when empty). A
// manual queue lets a test drive the timers; a threaded one runs the periodic
// run and the peer ticks on their real thread (tests against real peers).
inline STorrentEnv EnvFor(const std::string& folder, CExecutor* hash,
                          CTimedCBQueue::Mode mode = CTimedCBQueue::Mode::Manual) {
  STorrentEnv env;
  env.hash_executor = hash;
  env.queue = MakeRef<CTimedCBQueue>(mode);
  if (!folder.empty()) {
    CRefCountPtrT<ISaveLocation> location = MakeRef<ZVHeadlessLocation>(folder);
    env.setup_files = [location, queue = env.queue](ZVTorrent& t, const CBEncode* resume) {
      return SetupTorrentFiles(t, resume, location, nullptr, queue);
    };
  }
  return env;
}

}  // namespace zvlife
