// The bencode writer. Every text is written by its length, never as a C string:
// keys, "pieces", peer IDs and bit fields hold zero bytes.
#include <charconv>

#include "bencode/bencode.h"

namespace {

bool WriteNode(const CBEncode& node, IByteStream& out) {
  const EBKind k = node.kind();
  const std::string& text = node.text();
  switch (k) {
    case EBKind::Integer:
      if (!out.Write("i", 1) || !out.Write(text.data(), text.size()) || !out.Write("e", 1)) return false;
      break;
    case EBKind::String:
    case EBKind::Entry:
    case EBKind::KeyedList:
    case EBKind::KeyedDictionary: {
      char len[24];
      auto r = std::to_chars(len, len + sizeof len - 1, text.size());
      *r.ptr++ = ':';
      if (!out.Write(len, static_cast<size_t>(r.ptr - len)) || !out.Write(text.data(), text.size())) return false;
      break;
    }
    default: break;
  }
  const bool list = k == EBKind::List || k == EBKind::KeyedList;
  const bool dict = k == EBKind::Dictionary || k == EBKind::KeyedDictionary || k == EBKind::Root;
  if (list && !out.Write("l", 1)) return false;
  if (dict && !out.Write("d", 1)) return false;
  for (const auto& child : node.children()) {
    if (!WriteNode(*child, out)) return false;
  }
  if ((list || dict) && !out.Write("e", 1)) return false;
  return true;
}

}  // namespace

bool CBEncode::Write(IByteStream& stream) const { return WriteNode(*this, stream); }

std::string CBEncode::Encode() const {
  CMemoryStream out;
  (void)Write(out);  // a memory stream cannot fail
  return out.str();
}
