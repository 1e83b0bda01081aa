// SHA-1 of piece data, and the read-and-hash step of piece verification.
//
// Crypto++ picks its SHA-1 code at run time: the CPU's SHA extensions where the
// processor has them (most x86-64 processors since 2017 and ARMv8), otherwise
// its SSE or portable code. Sha1Provider() names the one in use, for the log.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class ZVFileCtrl;

using SSha1Digest = std::array<uint8_t, 20>;

SSha1Digest ZVSha1(std::span<const uint8_t> data);
// The SHA-1 of `length` zero bytes, computed once per length and kept: a
// fresh or zero-filled file reads as zeros, and the start-up check compares
// such a piece without hashing it. Safe on any thread.
SSha1Digest ZeroSha1(uint32_t length);
// True when every byte is zero.
bool AllZeroBytes(std::span<const uint8_t> bytes);
// "SHANI", "SSE2", "C++", ... as Crypto++ reports it.
std::string Sha1Provider();
// True when the processor's SHA extensions are present (and so used).
bool Sha1UsesCpuExtensions();

// The outcome of reading a piece from disk and comparing its SHA-1.
struct SPieceCheck {
  bool complete = false;  // every byte of the piece was read
  bool passed = false;    // complete, and the digest matches
  bool all_zero = true;   // when not passed: every byte read is zero (never written)
};

// Reads piece `index` through the file map into *buffer (resized to the piece's
// length; zero-filled where the files are short) and compares its SHA-1 with
// `expected`. The buffer is left for the caller, who may hand it on to a new
// piece object instead of reading the piece again. Safe on any thread.
SPieceCheck CheckPieceData(ZVFileCtrl& files, uint32_t index, std::span<const uint8_t, 20> expected,
                           std::vector<uint8_t>* buffer);
