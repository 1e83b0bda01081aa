// Paths over the bencode tree and the typed getters and setters built on them.
#include <algorithm>
#include <cstring>
#include <limits>

#include "bencode/bencode.h"

namespace {

// Resolves paths against a bencode tree and reads or writes the values they lead to. A path is
// split into elements; each is matched below the current nodes, and the children of the matches
// are where the next element is looked for. Lookup stops at the first result, while LookupAll
// gathers them all in the same order. For a non-empty path both begin at the children of start,
// not at start itself. The getters ask for the child of the matched key and convert its text; the
// setters find or append the key node and replace its children.
bool IsSeparator(char c) { return CBEncode::kPathSeparators.find(c) != std::string_view::npos; }

// The path's elements, split once; short paths (all real ones) need no allocation.
class CPathElements {
 public:
  // The elements are views into path, so its characters must outlive this object. Leading,
  // trailing and repeated separators give no empty elements; a path made of separators alone has
  // size 0.
  explicit CPathElements(std::string_view path) {
    size_t i = 0;
    while (i < path.size()) {
      while (i < path.size() && IsSeparator(path[i])) ++i;
      size_t b = i;
      while (i < path.size() && !IsSeparator(path[i])) ++i;
      if (i > b) Add(path.substr(b, i - b));
    }
  }
  size_t size() const { return m_count; }
  // Element 8 is the first one kept in m_more, at index 0.
  std::string_view operator[](size_t i) const { return i < kInline ? m_inline[i] : m_more[i - kInline]; }

 private:
  void Add(std::string_view e) {
    if (m_count < kInline) {
      m_inline[m_count] = e;
    } else {
      m_more.push_back(e);
    }
    ++m_count;
  }
  static constexpr size_t kInline = 8;
  std::string_view m_inline[kInline];
  std::vector<std::string_view> m_more;
  size_t m_count = 0;
};

// Kinds whose text is a key or a scalar's own content, and so can be compared with a path element.
bool IsNamed(EBKind k) {
  return k == EBKind::String || k == EBKind::Integer || k == EBKind::Entry || k == EBKind::KeyedList ||
         k == EBKind::KeyedDictionary;
}

// The parser gives these fixed texts such as "List" or "Structure". They are walked through and
// never compared, or a key named "List" would match every plain list.
bool IsPlainContainer(EBKind k) { return k == EBKind::List || k == EBKind::Dictionary || k == EBKind::Root; }

// Calls f on every match of Find(node, name) in order until f returns true.
template <class F>
bool FindEach(const CBEncode* node, std::string_view name, F& f) {
  const EBKind k = node->kind();
  // A named node ends the walk whether it matches or not: what lies under a key belongs to the
  // next path element. Plain containers take no element of their own, so a key inside nested lists
  // is found without naming the lists.
  if (IsNamed(k)) {
    if (node->text() == name) return f(node);
    return false;
  }
  if (IsPlainContainer(k)) {
    for (const auto& c : node->children()) {
      if (FindEach(c.get(), name, f)) return true;
    }
  }
  return false;
}

// The first result LookupAll would give for elements [k, n) applied to one node of
// the frontier, searched depth-first in result order.
const CBEncode* FirstFrom(const CBEncode* node, const CPathElements& elems, size_t k, bool expand_last) {
  const CBEncode* found = nullptr;
  const bool last = k + 1 == elems.size();
  auto on_match = [&](const CBEncode* m) {
    if (last && !expand_last) {
      found = m;
      return true;
    }
    // A match without children, or whose children fail the remaining elements, returns false, and
    // FindEach moves on to the next match. With a duplicate key whose first occurrence is empty,
    // the second one still supplies the result.
    for (const auto& c : m->children()) {
      if (last) {
        found = c.get();
        return true;
      }
      if ((found = FirstFrom(c.get(), elems, k + 1, expand_last))) return true;
    }
    return false;
  };
  FindEach(node, elems[k], on_match);
  return found;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value a getter reads: a failure node is no value at all.
const CBEncode* ValueOf(std::string_view name, const CBEncode* start) {
  if (!start) return nullptr;
  // Expanding the last element turns the matched key into its first child, which is the value. An
  // empty name yields start itself, so a getter then reads the text of start.
  const CBEncode* n = CBEncode::Lookup(start, name, true);
  if (!n || n->IsFailure()) return nullptr;
  return n;
}

}  // namespace

// Appends without clearing and returns the total size of results, not the number of new matches.
// LookupAll relies on this to collect the matches of a whole frontier in one list.
size_t CBEncode::Find(const CBEncode* node, std::string_view name, ConstNodeList& results) {
  auto add = [&](const CBEncode* m) {
    results.push_back(m);
    return false;
  };
  FindEach(node, name, add);
  return results.size();
}

size_t CBEncode::LookupAll(const CBEncode* start, std::string_view path, ConstNodeList& results, bool expand_last) {
  results.clear();
  if (!start) return 0;
  const CPathElements elems(path);
  if (elems.size() == 1) {
    // One key (nearly every lookup): matches go straight into results.
    auto add = [&](const CBEncode* m) {
      if (!expand_last) {
        results.push_back(m);
      } else {
        for (const auto& c : m->children()) results.push_back(c.get());
      }
      return false;
    };
    for (const auto& c : start->children()) FindEach(c.get(), elems[0], add);
    return results.size();
  }
  ConstNodeList frontier;
  frontier.reserve(start->children().size());
  for (const auto& c : start->children()) frontier.push_back(c.get());
  ConstNodeList matches;
  // Each round replaces the frontier by the children of its matches, except that the last round
  // keeps the matches themselves unless expand_last is set. With no elements the loop does not run
  // and the children of start are the result.
  for (size_t k = 0; k < elems.size(); ++k) {
    if (frontier.empty()) return 0;
    matches.clear();
    for (const CBEncode* n : frontier) Find(n, elems[k], matches);
    const bool last = k + 1 == elems.size();
    if (!last || expand_last) {
      frontier.clear();
      for (const CBEncode* m : matches) {
        for (const auto& c : m->children()) frontier.push_back(c.get());
      }
    } else {
      frontier.swap(matches);
    }
  }
  results.swap(frontier);
  return results.size();
}

size_t CBEncode::LookupAll(CBEncode* start, std::string_view path, NodeList& results, bool expand_last) {
  ConstNodeList found;
  LookupAll(static_cast<const CBEncode*>(start), path, found, expand_last);
  results.clear();
  results.reserve(found.size());
  // The nodes belong to the caller's mutable tree.
  for (const CBEncode* n : found) results.push_back(const_cast<CBEncode*>(n));
  return results.size();
}

const CBEncode* CBEncode::Lookup(const CBEncode* start, std::string_view path, bool expand_last) {
  if (!start) return nullptr;
  // Only a truly empty path means start; one made of separators alone means its first child.
  if (path.empty()) return start;
  const CPathElements elems(path);
  if (elems.size() == 0) {
    return start->children().empty() ? nullptr : start->children().front().get();
  }
  for (const auto& c : start->children()) {
    if (const CBEncode* r = FirstFrom(c.get(), elems, 0, expand_last)) return r;
  }
  return nullptr;
}

CBEncode* CBEncode::Lookup(CBEncode* start, std::string_view path, bool expand_last) {
  return const_cast<CBEncode*>(Lookup(static_cast<const CBEncode*>(start), path, expand_last));
}

CBEncode* CBEncode::FindOrCreate(CBEncode* parent, std::string_view name, EBKind kind) {
  if (!parent) return nullptr;
  // Without expansion the key node itself comes back, so it can be modified. kind matters only for
  // a new node; a found one keeps whatever kind it has.
  if (CBEncode* found = Lookup(parent, name, false)) return found;
  return parent->Append(std::make_unique<CBEncode>(name, kind));
}

// Reads optional whitespace, one optional sign, then digits up to the first other character:
// "-42x" gives -42, and text without digits gives 0. Out-of-range values saturate.
int64_t CBEncode::ToInt64(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    int d = t[i] - '0';
    // Tests v * 10 - d < kMin without computing it. At v = -922337203685477580, a digit 8 lands
    // exactly on kMin and passes, while 9 clamps. Once clamped, v stays at kMin through the
    // remaining digits.
    if (v < (kMin + d) / 10) {
      v = kMin;
      continue;
    }
    v = v * 10 - d;
  }
  if (neg) return v;
  // kMin has no positive counterpart, so negating it would overflow; 9223372036854775808 becomes
  // the maximum instead.
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

// out is written either way. def stands in only for a missing value; a value that is not a number
// still counts as found and gives 0.
bool CBEncode::GetIntUnclamped(std::string_view name, const CBEncode* start, int64_t& out, int64_t def) {
  const CBEncode* v = ValueOf(name, start);
  if (!v) {
    out = def;
    return false;
  }
  out = ToInt64(v->text());
  return true;
}

bool CBEncode::GetInt(std::string_view name, const CBEncode* start, int64_t& out, int64_t min, int64_t max,
                      int64_t def) {
  // Returns before the clamp, so def may lie outside min and max. Passing max below min turns
  // clamping off.
  if (!GetIntUnclamped(name, start, out, def)) return false;
  if (max >= min) {
    if (out < min) out = min;
    if (out > max) out = max;
  }
  return true;
}

bool CBEncode::GetUInt32(std::string_view name, const CBEncode* start, uint32_t& out) {
  int64_t v;
  // A missing value gives 4294967295, as does a stored 5000000000, so only the return value tells
  // them apart. The clamp, which turns -5 into 0, keeps the cast below lossless.
  bool found = GetInt(name, start, v, 0, 4294967295LL, 4294967295LL);
  out = static_cast<uint32_t>(v);
  return found;
}

bool CBEncode::GetBool(std::string_view name, const CBEncode* start, bool& out) {
  const CBEncode* v = ValueOf(name, start);
  // Everything but "false" in any letter case reads as true, including a missing value and the
  // text "0".
  out = true;
  if (!v) return false;
  if (EqualsNoCase(v->text(), "false")) out = false;
  return true;
}

bool CBEncode::GetString(std::string_view name, const CBEncode* start, std::string& out) {
  const CBEncode* v = ValueOf(name, start);
  if (!v) return false;
  const std::string& t = v->text();
  // The text may hold zero bytes; the result ends before the first one. GetBuffer returns the
  // whole content. When nothing is found, out keeps its old content.
  size_t z = t.find('\0');
  out.assign(t, 0, z == std::string::npos ? t.size() : z);
  return true;
}

bool CBEncode::GetBytes(std::string_view name, const CBEncode* start, void* area, size_t max, size_t* copied) {
  if (copied) *copied = 0;
  const CBEncode* v = ValueOf(name, start);
  if (!v) return false;
  // Longer values are cut to max without an error and no terminator is added, so the caller needs
  // copied to know how much of area is valid.
  size_t n = std::min(v->length(), max);
  if (n > 0) std::memcpy(area, v->text().data(), n);
  if (copied) *copied = n;
  return true;
}

bool CBEncode::GetBuffer(std::string_view name, const CBEncode* start, std::vector<uint8_t>& out) {
  const CBEncode* v = ValueOf(name, start);
  if (!v) return false;
  out.assign(v->text().begin(), v->text().end());
  return true;
}

CBEncode* CBEncode::SetValue(std::string_view name, CBEncode* start, std::unique_ptr<CBEncode> value) {
  // An empty name would address start itself and wipe it.
  if (!start || name.empty()) return nullptr;
  CBEncode* entry = FindOrCreate(start, name, EBKind::Entry);
  // Whatever was found (a keyed node after a collapse, a list element with the
  // same text) becomes a plain entry, so that the written form stays a member.
  entry->m_kind = EBKind::Entry;
  // Destroys the old value, so pointers into it dangle afterwards. The entry keeps its text, and
  // the pointer returned is to the entry, not to the new value.
  entry->m_children.clear();
  entry->Append(std::move(value));
  return entry;
}

CBEncode* CBEncode::SetInt(std::string_view name, CBEncode* start, int64_t value) {
  return SetValue(name, start, std::make_unique<CBEncode>(value));
}

CBEncode* CBEncode::SetString(std::string_view name, CBEncode* start, std::string_view value) {
  return SetValue(name, start, std::make_unique<CBEncode>(value, EBKind::String));
}

CBEncode* CBEncode::SetBytes(std::string_view name, CBEncode* start, const void* bytes, size_t length) {
  return SetValue(name, start, std::make_unique<CBEncode>(bytes, length));
}

// Stored as text, the form GetBool compares against; an integer 0 would read back as true.
CBEncode* CBEncode::SetBool(std::string_view name, CBEncode* start, bool value) {
  return SetValue(name, start, std::make_unique<CBEncode>(value ? "true" : "false", EBKind::String));
}
