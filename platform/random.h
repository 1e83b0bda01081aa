#pragma once
// Random numbers for the engine. Two sources:
// - ZVRand(): the small pseudo-random values formulas use ("r mod interval",
//   shuffles), always 0..32767 like a 15-bit rand();
// - ZVSecureRandom(): bytes from the operating system's secure source, for
//   identities and keys that a peer or tracker must not be able to guess.
// Both can be replaced by tests to make a run repeatable.
#include <cstddef>
#include <cstdint>
#include <functional>

// 0..32767. Thread-safe.
int ZVRand();

// Fills buf with n bytes from the secure source (getrandom). Thread-safe.
void ZVSecureRandom(void* buf, size_t n);

// Tests: install a source (its result is masked to 0..32767), or an empty
// function to go back to the built-in generator.
void ZVSetRandSource(std::function<int()> source);
// Tests: install a byte source, or an empty function for the system's source.
void ZVSetSecureRandomSource(std::function<void(void* buf, size_t n)> source);
