// CBEncode: the one tree type for every bencoded document of the client (metainfo
// files, tracker replies, the configuration file with its resume data).
//
// The tree is not a plain image of the bencoding, and its shape is a contract that
// every reader depends on:
// - dictionary members are Entry nodes whose text is the key and whose one child is
//   the value;
// - a node whose only child is a plain List, Dictionary or Root absorbs that child's
//   children (the collapse rule): an entry holding a dictionary becomes a
//   KeyedDictionary named by the key, an entry holding a list a KeyedList, and a
//   list whose one element is a container becomes keyed with the text "List";
// - integers keep their decimal text exactly as it stood; nothing is converted
//   until a getter reads it.
// Entry and container nodes record the absolute stream offsets [start, end) of
// their value's encoding, byte for byte, which is what the info hash is taken over.
//
// A node owns its children. A tree has no lock: one thread builds and uses it at a
// time. Pointers handed out by the lookups stay valid until the tree is modified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bencode/node_alloc.h"
#include "bencode/stream.h"

enum class EBKind : int32_t {
  Root = 100,
  String = 101,
  Integer = 102,
  Entry = 103,
  List = 104,
  Dictionary = 105,
  EndBlock = 106,                // an 'e' byte; never kept in a finished tree
  EndOfFile = 107,               // the end of the input; never kept in a finished tree
  Error = 108,                   // the text is the error message
  KeyedList = 0x10000068,        // List with kKeyedFlag
  KeyedDictionary = 0x10000069,  // Dictionary with kKeyedFlag
};

inline constexpr int32_t kKeyedFlag = 0x10000000;

// Limits a parse applies to its input. Metainfo files come from disk and may
// legitimately hold a "pieces" string of many megabytes; tracker replies come over
// unauthenticated HTTP and keep the traditional 1 MiB cap.
struct SBEncodeLimits {
  static constexpr uint64_t kNetworkStringCap = 1024 * 1024;
  static constexpr uint64_t kLocalFileStringCap = 64 * 1024 * 1024;
  // A document nested deeper than this many levels is refused as a whole: the
  // root becomes an Error node "Nesting too deep." (an inner node parsed on its
  // own holds that Error at the level where it stopped). Real documents use
  // fewer than ten levels; the cap bounds the recursion of the parser and of the
  // tree's destruction.
  static constexpr int32_t kMaxNesting = 64;

  // A string whose declared length is above this is skipped and stored empty.
  uint64_t max_string = kNetworkStringCap;
  // A document of more values than this is refused as a whole (root kind Error,
  // "Too many values."): every value costs a node of about a hundred bytes, so
  // this bounds the memory a hostile document can take. A torrent of 50,000
  // files has about 300,000 values.
  uint64_t max_nodes = 1u << 20;

  static SBEncodeLimits Network() { return {}; }
  static SBEncodeLimits LocalFile() { return {kLocalFileStringCap, 4u << 20}; }
};

// What a parse saw, for callers that can skip work when a document is clean.
struct SBEncodeParseInfo {
  uint64_t nodes = 0;   // nodes made while reading the accepted document
  uint64_t errors = 0;  // Error nodes among them (an unknown prefix somewhere)
};

class CBEncode {
 public:
  // A parsed document's nodes and child lists live in one arena per parse, which
  // makes building and freeing a large document cheap; nodes made by hand come
  // from the heap. Both mix freely (see bencode/node_alloc.h).
  using Children = std::vector<std::unique_ptr<CBEncode>, bencode_detail::CNodeAlloc<std::unique_ptr<CBEncode>>>;
  using NodeList = std::vector<CBEncode*>;             // lookup results, not owned
  using ConstNodeList = std::vector<const CBEncode*>;  // lookup results, not owned

  // Parses a node from the stream's current position. Level 0 with kind Root is the
  // document root: it is searched for at the first 512 offsets (so up to 511 bytes
  // of leading junk are tolerated) and, once found, the stream is left at the first
  // byte of the accepted data. A document that cannot be found has kind Error and
  // the text "Bad BEncode format.".
  CBEncode(IByteStream& stream, EBKind kind, int32_t level, const SBEncodeLimits& limits = {});
  // The usual entry point: the document root of the stream.
  static std::unique_ptr<CBEncode> Parse(IByteStream& stream, const SBEncodeLimits& limits = {},
                                         SBEncodeParseInfo* info = nullptr);
  static std::unique_ptr<CBEncode> Parse(std::span<const uint8_t> bytes, const SBEncodeLimits& limits = {},
                                         SBEncodeParseInfo* info = nullptr);
  static std::unique_ptr<CBEncode> Parse(std::string_view bytes, const SBEncodeLimits& limits = {},
                                         SBEncodeParseInfo* info = nullptr);

  // Value nodes, the building blocks of the setters (level 0, no offsets):
  explicit CBEncode(int64_t value);              // Integer with its decimal text
  CBEncode(std::string_view text, EBKind kind);  // any kind, text copied
  CBEncode(const void* bytes, size_t length);    // String holding the bytes

  ~CBEncode();
  CBEncode(const CBEncode&) = delete;
  static void* operator new(size_t n) { return bencode_detail::AllocNodeMemory(n); }
  static void operator delete(void* p) noexcept { bencode_detail::FreeNodeMemory(p); }
  CBEncode& operator=(const CBEncode&) = delete;

  EBKind kind() const { return m_kind; }
  // The text's bytes (may hold zero bytes; c_str() adds the trailing zero).
  const std::string& text() const { return m_text; }
  size_t length() const { return m_text.size(); }
  int32_t level() const { return m_level; }
  // Absolute stream offsets, set by the parser on Entry and container nodes.
  int64_t start() const { return m_start; }
  int64_t end() const { return m_end; }
  const Children& children() const { return m_children; }
  Children& children() { return m_children; }

  bool IsKeyed() const { return (static_cast<int32_t>(m_kind) & kKeyedFlag) != 0; }
  // Kinds that only mark a failure or an end; the getters treat them as missing.
  bool IsFailure() const {
    return m_kind == EBKind::Error || m_kind == EBKind::EndBlock || m_kind == EBKind::EndOfFile;
  }

  void SetKind(EBKind kind) { m_kind = kind; }
  void SetText(std::string_view text) { m_text.assign(text); }
  // Moves the text out (a large value the caller keeps), leaving it empty.
  std::string TakeText() { return std::exchange(m_text, std::string()); }
  CBEncode* Append(std::unique_ptr<CBEncode> child);

  // Serialises the node and its subtree. Keys are written in child order, a Root as
  // a dictionary, markers and Error nodes write nothing of their own. Returns false
  // when any write to the stream failed.
  [[nodiscard]] bool Write(IByteStream& stream) const;
  // The encoding as bytes (for tests, hashes and small replies).
  std::string Encode() const;

  // ---- Paths and typed access -------------------------------------------------
  // A path is a list of key names separated by any of "/\:|.*"; runs of separators
  // and separators at the ends produce no empty elements.
  static constexpr std::string_view kPathSeparators = "/\\:|.*";

  // One-level match: a named node (String, Integer, Entry or keyed) whose text is
  // name is appended; plain containers (List, Dictionary, Root) pass the search on
  // to their children. Returns the size of results.
  static size_t Find(const CBEncode* node, std::string_view name, ConstNodeList& results);
  // Follows path from start's children; with expand_last the children of the last
  // matches are returned instead of the matches (a member's value, not its entry).
  static size_t LookupAll(const CBEncode* start, std::string_view path, ConstNodeList& results, bool expand_last);
  static size_t LookupAll(CBEncode* start, std::string_view path, NodeList& results, bool expand_last);
  // The first node LookupAll would return, or null; an empty path gives start.
  static const CBEncode* Lookup(const CBEncode* start, std::string_view path, bool expand_last);
  static CBEncode* Lookup(CBEncode* start, std::string_view path, bool expand_last);
  // The node Lookup(parent, name, false) finds, or a new node of the given kind
  // with name as its text, appended to parent. Meant for single-key names.
  static CBEncode* FindOrCreate(CBEncode* parent, std::string_view name, EBKind kind);

  // Getters look the value up with Lookup(start, name, true) (an empty name
  // converts start itself) and return whether a value was found. A node of kind
  // Error, EndBlock or EndOfFile counts as missing.
  //
  // Signed 64-bit decimal, lenient (leading whitespace and sign, stops at the first
  // other character, saturates on overflow, no text reads 0), clamped to [min, max]
  // whenever max >= min. A missing value gives def.
  static bool GetInt(std::string_view name, const CBEncode* start, int64_t& out, int64_t min, int64_t max,
                     int64_t def);
  // The same conversion without any clamping.
  static bool GetIntUnclamped(std::string_view name, const CBEncode* start, int64_t& out, int64_t def);
  // Read with range 0..4294967295 and default 4294967295; the low 32 bits.
  static bool GetUInt32(std::string_view name, const CBEncode* start, uint32_t& out);
  // "true"/"false" case-insensitively; any other text, no text or a missing value
  // reads true.
  static bool GetBool(std::string_view name, const CBEncode* start, bool& out);
  // The text up to its first zero byte; out unchanged when missing.
  static bool GetString(std::string_view name, const CBEncode* start, std::string& out);
  // Copies the first min(length, max) bytes into area and reports how many in
  // *copied; area is unchanged beyond them and when the value is missing.
  static bool GetBytes(std::string_view name, const CBEncode* start, void* area, size_t max,
                       size_t* copied = nullptr);
  // Replaces out with all of the value's bytes.
  static bool GetBuffer(std::string_view name, const CBEncode* start, std::vector<uint8_t>& out);

  // Setters find or create the Entry named name under start, drop whatever value
  // it held and give it one new value node; they return the entry.
  static CBEncode* SetInt(std::string_view name, CBEncode* start, int64_t value);
  static CBEncode* SetString(std::string_view name, CBEncode* start, std::string_view value);
  static CBEncode* SetBytes(std::string_view name, CBEncode* start, const void* bytes, size_t length);
  static CBEncode* SetBool(std::string_view name, CBEncode* start, bool value);

  // The lenient decimal conversion the getters use.
  static int64_t ToInt64(std::string_view text);

 private:
  friend class CBEncodeParser;
  struct ParsedTag {};
  CBEncode(ParsedTag, EBKind kind, int32_t level) : m_level(level), m_kind(kind) {}
  static CBEncode* SetValue(std::string_view name, CBEncode* start, std::unique_ptr<CBEncode> value);

  Children m_children;
  std::string m_text;
  int32_t m_level = 0;
  EBKind m_kind = EBKind::Error;
  // 64-bit although documents are far smaller than 2 GiB: positions are the
  // stream's own, and a 32-bit copy could not represent every one of them.
  int64_t m_start = 0;
  int64_t m_end = 0;
};
