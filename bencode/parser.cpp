// The bencode parser: the root scan, the context-dependent dispatch and the
// container loop, with the nesting cap and a bounded scan.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "bencode/bencode.h"

namespace {

constexpr int kRootScanOffsets = 512;
// Total bytes the failed attempts of one root scan may consume before the scan
// gives up. Junk in front of a document fails within a few bytes; only hostile
// input (long structures that fail at their very end, tried again at every
// offset) comes near this, and without it the scan would be 512 full parses.
constexpr uint64_t kRootScanBudget = 16 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

// Reads the stream through a buffer of its own, so that the byte-by-byte parts of
// the grammar (prefixes, lengths, integers) cost no virtual call per byte. A stream
// whose content is already in memory is used in place.
class CReadCursor {
 public:
  explicit CReadCursor(IByteStream& stream) : m_stream(stream) {
    std::span<const uint8_t> view = stream.View();
    const uint64_t at = stream.Tell();
    if (!view.empty()) {
      m_direct = true;
      m_data = view.data();
      m_len = view.size();
      m_pos = static_cast<size_t>(std::min<uint64_t>(at, m_len));
    } else {
      m_base = at;
    }
  }

  // The next byte, or -1 at the end of the input.
  int Get() {
    if (m_pos < m_len) return m_data[m_pos++];
    if (!Refill()) return -1;
    return m_data[m_pos++];
  }
  // Steps back over the byte Get just returned.
  void Unget() { --m_pos; }
  uint64_t Tell() const { return m_base + m_pos; }

  void SeekTo(uint64_t abs) {
    if (abs >= m_base && abs - m_base <= m_len) {
      m_pos = static_cast<size_t>(abs - m_base);
      return;
    }
    if (m_direct) {  // past the end of the data: behave as at its end
      m_pos = m_len;
      return;
    }
    m_base = abs;
    m_len = 0;
    m_pos = 0;
    m_at_stream = m_stream.Seek(abs);
  }

  // Leaves the underlying stream at the cursor's position.
  void Sync() { (void)m_stream.Seek(Tell()); }

  // Reads bytes up to (not including) stop, consuming stop too. Returns false when
  // the input ended first; what was read is in out either way.
  bool ReadUntil(uint8_t stop, std::string& out) {
    for (;;) {
      if (m_pos >= m_len && !Refill()) return false;
      const uint8_t* from = m_data + m_pos;
      const void* hit = std::memchr(from, stop, m_len - m_pos);
      if (hit) {
        size_t k = static_cast<const uint8_t*>(hit) - from;
        out.append(reinterpret_cast<const char*>(from), k);
        m_pos += k + 1;
        return true;
      }
      out.append(reinterpret_cast<const char*>(from), m_len - m_pos);
      m_pos = m_len;
    }
  }

  // Reads exactly n bytes into out; false (out holding what did arrive) when the
  // input ended first. The buffer grows with the data that arrives, so a huge
  // declared length in a small input costs no huge allocation.
  bool ReadExact(uint64_t n, std::string& out) {
    out.clear();
    if (m_len - m_pos >= n) {
      out.assign(reinterpret_cast<const char*>(m_data + m_pos), static_cast<size_t>(n));
      m_pos += static_cast<size_t>(n);
      return true;
    }
    while (n > 0) {
      if (m_pos >= m_len && !Refill()) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_len - m_pos));
      out.append(reinterpret_cast<const char*>(m_data + m_pos), k);
      m_pos += k;
      n -= k;
    }
    return true;
  }

  // Discards up to n bytes, stopping at the end of the input.
  void Skip(uint64_t n) {
    while (n > 0) {
      if (m_pos >= m_len && !Refill()) return;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_len - m_pos));
      m_pos += k;
      n -= k;
    }
  }

 private:
  bool Refill() {
    if (m_direct) return false;
    // Keep the last byte so that Unget stays valid across a refill.
    uint64_t next = m_base + m_len;
    if (m_len > 0) {
      m_buf[0] = m_buf[m_len - 1];
      m_base = next - 1;
      m_len = 1;
    } else {
      m_base = next;
    }
    if (m_buf.size() != kChunk + 1) m_buf.resize(kChunk + 1);
    if (!m_at_stream) {
      m_at_stream = m_stream.Seek(next);
      if (!m_at_stream) return false;
    }
    size_t r = m_stream.Read(m_buf.data() + m_len, kChunk);
    m_data = m_buf.data();
    m_pos = m_len;
    m_len += r;
    return r > 0;
  }

  IByteStream& m_stream;
  bool m_direct = false;
  bool m_at_stream = true;  // the stream's own position is m_base + m_len
  const uint8_t* m_data = nullptr;
  size_t m_len = 0;
  size_t m_pos = 0;
  uint64_t m_base = 0;  // absolute offset of m_data[0]
  std::vector<uint8_t> m_buf;
};

}  // namespace

class CBEncodeParser {
 public:
  CBEncodeParser(IByteStream& stream, const SBEncodeLimits& limits)
      : m_cur(stream),
        m_limits(limits),
        m_scratch(SBEncodeLimits::kMaxNesting + 2),
        m_arena(new bencode_detail::CNodeArena) {}
  ~CBEncodeParser() { m_arena->Release(); }
  CBEncodeParser(const CBEncodeParser&) = delete;
  CBEncodeParser& operator=(const CBEncodeParser&) = delete;

  void ParseRoot(CBEncode& root);
  // Parses node (whose kind is the context) from the current position, then
  // applies the collapse rule to it.
  void ParseNode(CBEncode& node);
  SBEncodeParseInfo Info() const { return {m_nodes, m_errors}; }
  // An inner node parsed on its own; the stream is left after it.
  void ParseInner(CBEncode& node) {
    bencode_detail::CArenaScope scope(m_arena);
    ParseNode(node);
    m_cur.Sync();
  }

 private:
  using Node = std::unique_ptr<CBEncode>;
  Node NewNode(EBKind kind, int32_t level) {
    if (++m_nodes > m_limits.max_nodes) m_too_many = true;
    return Node(new CBEncode(CBEncode::ParsedTag{}, kind, level));
  }
  bool Aborted() const { return m_too_deep || m_too_many; }
  void Dispatch(CBEncode& node);
  void ContainerLoop(CBEncode& node, EBKind child_context);
  void ReadString(std::string& out);
  static void Collapse(CBEncode& node);

  CReadCursor m_cur;
  SBEncodeLimits m_limits;
  // Set when the nesting cap is reached: the document is refused as a whole,
  // so every open container ends at once.
  bool m_too_deep = false;
  // The same when the document holds more values than the limit allows.
  bool m_too_many = false;
  uint64_t m_nodes = 0;   // nodes made by the current attempt
  uint64_t m_errors = 0;  // Error nodes made by it
  // One list per level where a container collects its children before they move
  // into an exactly sized vector: no regrowth per element, and the lists are
  // reused by every container of the same level. They live on the heap, not in
  // the arena, because they outlast every attempt of the root scan.
  std::vector<std::vector<std::unique_ptr<CBEncode>>> m_scratch;
  bencode_detail::CNodeArena* m_arena;  // our hold is released by the destructor
};

void CBEncodeParser::ParseRoot(CBEncode& root) {
  const uint64_t p0 = m_cur.Tell();
  uint64_t spent = 0;
  bencode_detail::CArenaScope scope(m_arena);
  for (int i = 0; i < kRootScanOffsets; ++i) {
    m_cur.SeekTo(p0 + i);
    root.m_start = root.m_end = 0;
    m_nodes = 0;
    m_errors = 0;
    Dispatch(root);
    if (Aborted()) {
      // Not a document we take at all: no later offset is tried either.
      root.m_children.clear();
      root.m_text = m_too_deep ? "Nesting too deep." : "Too many values.";
      root.m_kind = EBKind::Error;
      m_cur.SeekTo(p0);
      m_cur.Sync();
      return;
    }
    if (root.m_kind != EBKind::Error) {
      m_cur.SeekTo(p0 + i);
      m_cur.Sync();
      root.m_text = "Root";
      root.m_kind = EBKind::Root;
      Collapse(root);
      return;
    }
    root.m_children.clear();
    root.m_children.shrink_to_fit();
    m_arena->ResetIfIdle();  // the failed attempt's nodes are all gone
    spent += m_cur.Tell() - (p0 + i);
    if (spent > kRootScanBudget) break;
  }
  root.m_children.clear();
  root.m_text = "Bad BEncode format.";
  root.m_kind = EBKind::Error;
  m_cur.SeekTo(p0);
  m_cur.Sync();
}

void CBEncodeParser::ParseNode(CBEncode& node) {
  Dispatch(node);
  Collapse(node);
}

void CBEncodeParser::Dispatch(CBEncode& node) {
  if (node.m_level > SBEncodeLimits::kMaxNesting) {
    node.m_kind = EBKind::Error;
    node.m_text = "Nesting too deep.";
    m_too_deep = true;
    ++m_errors;
    return;
  }
  const EBKind context = node.m_kind;
  int c = m_cur.Get();
  if (c < 0) {
    node.m_kind = EBKind::EndOfFile;
    node.m_text = "End Of File.";
    return;
  }
  switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      m_cur.Unget();
      switch (context) {
        case EBKind::Root:
          // A document that starts with a key: a dictionary body without its 'd'.
          ContainerLoop(node, EBKind::Entry);
          return;
        case EBKind::Entry: {
          ReadString(node.m_text);
          node.m_start = static_cast<int64_t>(m_cur.Tell());
          Node value = NewNode(EBKind::String, node.m_level + 1);
          ParseNode(*value);
          const EBKind vk = value->m_kind;
          if (vk == EBKind::EndBlock) {
            // A key without a value: the 'e' closes the enclosing dictionary, so
            // give it back instead of keeping a marker as the value.
            m_cur.Unget();
          } else if (vk == EBKind::List || vk == EBKind::Dictionary) {
            // The collapse rule, applied here without the detour through a
            // one-element child list: the entry absorbs the container.
            node.m_children = std::move(value->m_children);
            node.m_kind = static_cast<EBKind>(static_cast<int32_t>(vk) | kKeyedFlag);
          } else if (vk != EBKind::EndOfFile) {
            node.m_children.reserve(1);
            node.m_children.push_back(std::move(value));
          }
          node.m_end = static_cast<int64_t>(m_cur.Tell());
          return;
        }
        case EBKind::Error:
          // A later attempt of the root scan: a leading string is not a document.
          ReadString(node.m_text);
          return;
        default:
          ReadString(node.m_text);
          node.m_kind = EBKind::String;
          return;
      }
    case 'd':
      node.m_kind = EBKind::Dictionary;
      node.m_text = "Structure";
      ContainerLoop(node, EBKind::Entry);
      return;
    case 'l':
      node.m_kind = EBKind::List;
      node.m_text = "List";
      ContainerLoop(node, EBKind::String);
      return;
    case 'i':
      node.m_kind = EBKind::Integer;
      node.m_text.clear();
      (void)m_cur.ReadUntil('e', node.m_text);
      return;
    case 'e':
      node.m_kind = EBKind::EndBlock;
      node.m_text = "End Block";
      return;
    default: {
      char msg[32];
      int n = std::snprintf(msg, sizeof msg, "Unknown prefix '%c'.", c);
      node.m_kind = EBKind::Error;
      ++m_errors;
      // The byte itself may be zero; keep the message at its formatted length.
      node.m_text.assign(msg, static_cast<size_t>(n));
      return;
    }
  }
}

void CBEncodeParser::ContainerLoop(CBEncode& node, EBKind child_context) {
  node.m_start = static_cast<int64_t>(m_cur.Tell()) - 1;
  const bool is_list = node.m_kind == EBKind::List || node.m_kind == EBKind::KeyedList;
  auto& kids = m_scratch[static_cast<size_t>(node.m_level)];
  kids.clear();
  const bool child_depth_ok = node.m_level + 1 <= SBEncodeLimits::kMaxNesting;
  for (;;) {
    if (child_depth_ok) {
      // The closing 'e' (or the end of the input) would become a marker node
      // that is destroyed at once; recognise it without making one.
      int c = m_cur.Get();
      if (c == 'e' || c < 0) break;
      m_cur.Unget();
    }
    Node child = NewNode(child_context, node.m_level + 1);
    ParseNode(*child);
    const EBKind k = child->m_kind;
    if (k == EBKind::Error) node.m_kind = EBKind::Error;
    if (k == EBKind::EndBlock || k == EBKind::EndOfFile) break;
    kids.push_back(std::move(child));
    // A scalar where an entry was expected ends a dictionary.
    if (!is_list && (k == EBKind::String || k == EBKind::Integer)) break;
    if (node.m_kind == EBKind::Error || Aborted()) break;
  }
  node.m_children.clear();
  node.m_children.reserve(kids.size());
  for (auto& c : kids) node.m_children.push_back(std::move(c));
  kids.clear();
  node.m_end = static_cast<int64_t>(m_cur.Tell());
}

void CBEncodeParser::ReadString(std::string& out) {
  // The declared length: the bytes up to ':' (or the end of the input), read as a
  // decimal number that stops at the first non-digit and saturates instead of
  // overflowing, so that an absurd length is simply "too long".
  uint64_t declared = 0;
  bool digits = true;
  for (;;) {
    int c = m_cur.Get();
    if (c < 0 || c == ':') break;
    if (!digits) continue;
    if (c < '0' || c > '9') {
      digits = false;
      continue;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    if (declared > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      declared = std::numeric_limits<uint64_t>::max();
    } else {
      declared = declared * 10 + d;
    }
  }
  out.clear();
  if (declared > m_limits.max_string) {
    m_cur.Skip(declared);
    return;
  }
  if (!m_cur.ReadExact(declared, out)) {
    out.clear();  // cut short by the end of the input: stored empty
    out.shrink_to_fit();
  }
}

void CBEncodeParser::Collapse(CBEncode& node) {
  if (node.m_children.size() != 1) return;
  CBEncode& only = *node.m_children.front();
  const EBKind k = only.m_kind;
  if (k != EBKind::List && k != EBKind::Dictionary && k != EBKind::Root) return;
  CBEncode::Children grandchildren = std::move(only.m_children);
  node.m_children = std::move(grandchildren);  // destroys the emptied child
  if (node.m_kind != EBKind::Root) {
    node.m_kind = static_cast<EBKind>(static_cast<int32_t>(k) | kKeyedFlag);
  }
}

CBEncode::CBEncode(IByteStream& stream, EBKind kind, int32_t level, const SBEncodeLimits& limits)
    : m_level(level < 0 ? 1 : level), m_kind(kind) {
  CBEncodeParser parser(stream, limits);
  if (m_level == 0) {
    parser.ParseRoot(*this);  // leaves the stream at the accepted data
  } else {
    parser.ParseInner(*this);
  }
}

std::unique_ptr<CBEncode> CBEncode::Parse(IByteStream& stream, const SBEncodeLimits& limits,
                                          SBEncodeParseInfo* info) {
  std::unique_ptr<CBEncode> root(new CBEncode(ParsedTag{}, EBKind::Root, 0));
  CBEncodeParser parser(stream, limits);
  parser.ParseRoot(*root);
  if (info) *info = parser.Info();
  return root;
}

std::unique_ptr<CBEncode> CBEncode::Parse(std::span<const uint8_t> bytes, const SBEncodeLimits& limits,
                                          SBEncodeParseInfo* info) {
  CByteViewStream stream(bytes);
  return Parse(stream, limits, info);
}

std::unique_ptr<CBEncode> CBEncode::Parse(std::string_view bytes, const SBEncodeLimits& limits,
                                          SBEncodeParseInfo* info) {
  CByteViewStream stream(bytes.data(), bytes.size());
  return Parse(stream, limits, info);
}
