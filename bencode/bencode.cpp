/*
 * Makes value nodes by hand and links them under parents that own them.
 */
#include "bencode/bencode.h"

#include <charconv>

CBEncode::CBEncode(int64_t value) : m_kind(EBKind::Integer) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  m_text.assign(buf, r.ptr);
}

CBEncode::CBEncode(std::string_view text, EBKind kind) : m_text(text), m_kind(kind) {}

CBEncode::CBEncode(const void* bytes, size_t length)
    : m_text(static_cast<const char*>(bytes), length), m_kind(EBKind::String) {}

CBEncode::~CBEncode() = default;

CBEncode* CBEncode::Append(std::unique_ptr<CBEncode> child) {
  m_children.push_back(std::move(child));
  // Read from the vector because the move left child null.
  return m_children.back().get();
}
