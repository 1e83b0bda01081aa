#pragma once
// The engine's clock: a 32-bit millisecond tick that wraps about every 49.7 days.
// Every due time, time-out and period in the engine is a value of this tick,
// compared by unsigned or signed 32-bit difference. The tick comes from a
// monotonic clock, so it never jumps with the wall clock and does not count
// time the machine spent suspended.
#include <cstdint>
#include <functional>

// Current tick: the source's value plus the offset. Callable from any thread.
uint32_t ZVGetTick();

// Tests: replace the monotonic clock with their own source (a fake clock), or
// shift it with an offset so that a run starts just before the 2^32 wrap.
// Both apply until ZVResetTickSource(). Not meant to be changed while engine
// threads run, although doing so is safe.
void ZVSetTickSource(std::function<uint32_t()> source);
void ZVSetTickOffset(uint32_t offset);
void ZVResetTickSource();  // the monotonic clock again, offset 0

// True when tick t is due at now: (now - t) read as a signed 32-bit number is
// zero or positive. Valid across the wrap for times less than 2^31 ms apart.
constexpr bool ZVTickDue(uint32_t t, uint32_t now) { return static_cast<int32_t>(now - t) >= 0; }
