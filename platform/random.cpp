/*
 * Serves small formula numbers and secure bytes, each from an installed replacement function or
 * else from the system. ZVRand steps a generator that is seeded once through SystemRandom, while
 * ZVSecureRandom goes to SystemRandom on each call. The two paths use separate locks, so neither
 * holds the other up.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

namespace {

std::mutex g_randLock;  // guards the generator and the rand source
std::mt19937 g_generator;
bool g_seeded = false;
std::function<int()> g_randSource;

std::mutex g_secureLock;
std::function<void(void*, size_t)> g_secureSource;
std::atomic<bool> g_hasSecureSource{false};

void SystemRandom(void* buf, size_t n) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  int failures = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // The fourth failed or empty read gives up. Bytes already obtained stay, and the fallbacks
    // below fill only the rest.
    if (++failures > 3) break;
  }
  if (done == n) return;
  // getrandom unavailable: the kernel's pool through the device instead.
  if (FILE* f = std::fopen("/dev/urandom", "rb")) {
    done += std::fread(out + done, 1, n - done, f);
    std::fclose(f);
  }
  if (done < n) {
    // Nothing secure is left; never hand back uninitialised memory.
    std::random_device rd;
    for (; done < n; ++done) out[done] = static_cast<unsigned char>(rd());
  }
}

}  // namespace

int ZVRand() {
  std::lock_guard<std::mutex> guard(g_randLock);
  // The source runs with g_randLock held, so it must not call ZVRand or ZVSetRandSource itself:
  // the mutex is not recursive.
  if (g_randSource) return g_randSource() & 0x7FFF;
  if (!g_seeded) {
    uint32_t seed = 0;
    SystemRandom(&seed, sizeof seed);
    g_generator.seed(seed);
    g_seeded = true;
  }
  return static_cast<int>(g_generator() & 0x7FFF);
}

void ZVSecureRandom(void* buf, size_t n) {
  if (n == 0) return;
  if (g_hasSecureSource.load(std::memory_order_acquire)) {
    std::function<void(void*, size_t)> source;
    {
      std::lock_guard<std::mutex> guard(g_secureLock);
      // Copied so that the call below runs without the lock, and replacing the source meanwhile
      // cannot destroy the function in use.
      source = g_secureSource;
    }
    if (source) {
      source(buf, n);
      return;
    }
  }
  SystemRandom(buf, n);
}

void ZVSetRandSource(std::function<int()> source) {
  std::lock_guard<std::mutex> guard(g_randLock);
  g_randSource = std::move(source);
}

void ZVSetSecureRandomSource(std::function<void(void* buf, size_t n)> source) {
  std::lock_guard<std::mutex> guard(g_secureLock);
  g_secureSource = std::move(source);
  g_hasSecureSource.store(static_cast<bool>(g_secureSource), std::memory_order_release);
}
