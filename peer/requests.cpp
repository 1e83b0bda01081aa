/*
 * Turns a download rate into a pipeline depth, keeps a bounded list of received requests and plans
 * HAVE batches. PipelineRate yields a rate that suits NextPipelineDepth. The free functions hold
 * no state, so the caller carries depth, sequence and tick between calls.
 */
#include "peer/requests.h"

#include <algorithm>
#include <bit>

uint32_t NextPipelineDepth(uint32_t depth, int64_t rate) {
  // The rate is taken as an unsigned 32-bit value, as the formula expects.
  const uint32_t r = static_cast<uint32_t>(static_cast<uint64_t>(rate < 0 ? 0 : rate) >> 9);
  const uint32_t l = r == 0 ? 0 : static_cast<uint32_t>(std::bit_width(r)) - 1;
  // At 1 MiB/s r is 2048 and l is 11: depth 16 becomes ((128 + 16) >> 1) + 12 = 84, and repeated
  // calls settle at 151.
  uint64_t next = ((static_cast<uint64_t>(r >> 4) + depth) >> 1) + l + 1;
  if (next == 0) next = 1;
  if (next > kMaxPipelineDepth) next = kMaxPipelineDepth;
  return static_cast<uint32_t>(next);
}

int64_t PipelineRate(int64_t window_rate, uint64_t bytes_since_unchoke, uint32_t ms_since_unchoke) {
  if (ms_since_unchoke >= kUnchokeRateMs) return window_rate;
  // The plus one prevents division by zero during the first second; 2500 ms divides by 3.
  const uint64_t since = bytes_since_unchoke / (ms_since_unchoke / 1000u + 1);
  const int64_t since_rate = since > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(since);
  return std::max(window_rate, since_rate);
}

bool CReceivedRequests::Add(const SBlock& req) {
  if (std::find(m_list.begin(), m_list.end(), req) != m_list.end()) return false;
  if (m_list.size() >= kMaxReceivedRequests) {
    m_list.erase(m_list.begin());
    ++m_dropped;
  }
  m_list.push_back(req);
  return true;
}

bool CReceivedRequests::Cancel(const SBlock& req) {
  auto it = std::find(m_list.begin(), m_list.end(), req);
  if (it == m_list.end()) return false;
  m_list.erase(it);
  return true;
}

SHavePlan PlanHaveBatch(uint32_t sequence, uint32_t newest, std::span<const SCompletedPiece> ring, uint32_t now,
                        uint32_t have_tick, uint32_t interval, bool connected) {
  SHavePlan plan;
  plan.sequence = sequence;
  if (sequence == newest) return plan;
  const uint32_t pending = newest - sequence;
  if (now - have_tick < interval && pending < kHaveBatchTrigger) return plan;
  plan.send = true;
  if (!connected) return plan;
  if (ring.empty()) {
    plan.sequence = newest;  // every pending record is gone already
    return plan;
  }
  // Records older than the ring's front were dropped; they are not sent.
  {
    const uint32_t before_front = ring.front().sequence - 1;
    // The signed difference keeps the order right when sequences wrap; with sequence 5 and front
    // 10, planning resumes from 9.
    if (static_cast<int32_t>(sequence - before_front) < 0) plan.sequence = before_front;
  }
  for (const SCompletedPiece& rec : ring) {
    if (plan.indexes.size() >= kHaveBatchMax) break;
    if (static_cast<int32_t>(rec.sequence - plan.sequence) <= 0) continue;
    if (static_cast<int32_t>(rec.sequence - newest) > 0) break;
    plan.indexes.push_back(rec.index);
  }
  // Reaches the last record taken only while ring sequences are consecutive; of 80 pending, 50 go
  // and 30 wait.
  plan.sequence += static_cast<uint32_t>(plan.indexes.size());
  std::reverse(plan.indexes.begin(), plan.indexes.end());
  return plan;
}
