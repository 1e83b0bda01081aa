// A compact text form of a bencode tree for table tests:
//   R{E'announce'{S'abc'} KD'info'{E'length'{I'5'}}}
// Kind letters: R Root, S String, I Integer, E Entry, L List, D Dictionary,
// KL/KD keyed list/dictionary, X Error. Bytes outside printable ASCII are \xNN.
#pragma once

#include <cstdio>
#include <string>

#include "bencode/bencode.h"

namespace zvtest {

inline const char* KindLetter(EBKind k) {
  switch (k) {
    case EBKind::Root: return "R";
    case EBKind::String: return "S";
    case EBKind::Integer: return "I";
    case EBKind::Entry: return "E";
    case EBKind::List: return "L";
    case EBKind::Dictionary: return "D";
    case EBKind::KeyedList: return "KL";
    case EBKind::KeyedDictionary: return "KD";
    case EBKind::Error: return "X";
    case EBKind::EndBlock: return "EB";
    case EBKind::EndOfFile: return "EOF";
  }
  return "?";
}

inline std::string Dump(const CBEncode& n) {
  std::string s = KindLetter(n.kind());
  if (n.kind() != EBKind::Root) {
    s += '\'';
    for (unsigned char c : n.text()) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        s += static_cast<char>(c);
      } else {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02x", c);
        s += b;
      }
    }
    s += '\'';
  }
  if (!n.children().empty() || n.kind() == EBKind::Root) {
    s += '{';
    bool first = true;
    for (const auto& c : n.children()) {
      if (!first) s += ' ';
      first = false;
      s += Dump(*c);
    }
    s += '}';
  }
  return s;
}

}  // namespace zvtest
