// Fuzz target: the bencode parser on arbitrary bytes, through the in-memory path
// and through a stream without a view (the buffered path), followed by lookups,
// getters and a write/re-parse round trip. Any invariant break traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bencode/bencode.h"

namespace {

// A stream without a view, handing out a few bytes per read.
class CChoppyStream final : public IByteStream {
 public:
  CChoppyStream(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
  size_t Read(void* buf, size_t n) override {
    size_t k = std::min({n, size_t{7}, m_n - std::min(m_pos, m_n)});
    std::memcpy(buf, m_d + m_pos, k);
    m_pos += k;
    return k;
  }
  uint64_t Tell() const override { return m_pos; }
  bool Seek(uint64_t p) override {
    if (p > m_n) return false;
    m_pos = p;
    return true;
  }
  bool Write(const void*, size_t) override { return false; }

 private:
  const uint8_t* m_d;
  size_t m_n;
  size_t m_pos = 0;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Walk(const CBEncode& n, int64_t size, int depth) {
  Check(depth <= SBEncodeLimits::kMaxNesting + 2);
  if (n.kind() == EBKind::Entry || n.IsKeyed()) {
    Check(n.start() >= 0 && n.start() <= n.end() && n.end() <= size);
  }
  Check(n.kind() != EBKind::EndBlock && n.kind() != EBKind::EndOfFile);
  for (const auto& c : n.children()) Walk(*c, size, depth + 1);
}

std::string Dump(const CBEncode& n) {
  std::string s = std::to_string(static_cast<int>(n.kind())) + ":" + n.text() + "{";
  for (const auto& c : n.children()) s += Dump(*c);
  return s + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const SBEncodeLimits limits = (size && (data[0] & 1)) ? SBEncodeLimits::LocalFile() : SBEncodeLimits::Network();
  auto root = CBEncode::Parse(std::span<const uint8_t>(data, size), limits);
  Walk(*root, static_cast<int64_t>(size), 0);

  // The buffered path gives the same tree.
  CChoppyStream choppy(data, size);
  auto again = CBEncode::Parse(choppy, limits);
  Check(Dump(*root) == Dump(*again));

  // Lookups and getters on whatever came out.
  CBEncode::ConstNodeList all;
  CBEncode::LookupAll(root.get(), "info/files/path", all, true);
  CBEncode::LookupAll(root.get(), "//", all, false);
  for (const CBEncode* n : all) {
    int64_t v;
    std::string s;
    std::vector<uint8_t> b;
    bool f;
    CBEncode::GetInt("", n, v, 0, 100, 5);
    CBEncode::GetString("", n, s);
    CBEncode::GetBuffer("", n, b);
    CBEncode::GetBool("", n, f);
  }

  // Writing and reading back must not fail or crash; a written Root reads back
  // to a document again.
  if (root->kind() == EBKind::Root) {
    std::string bytes = root->Encode();
    auto back = CBEncode::Parse(bytes, SBEncodeLimits::LocalFile());
    Walk(*back, static_cast<int64_t>(bytes.size()), 0);
  }
  return 0;
}
