// Where a block of a torrent lies: the piece, the byte offset in it and the
// length. Requests on the wire, the blocks that answer them, the requests a
// peer sends us and the writes of arriving data all name a block this way, so
// they pass one value instead of three integers in a row (where a swapped
// offset and length would still compile).
#pragma once

#include <compare>
#include <cstdint>
#include <span>

// The index of a piece in its torrent. A type of its own: a piece index cannot
// be given where a byte offset or a length goes, nor the other way round.
struct SPieceIndex {
  uint32_t value = 0;

  constexpr SPieceIndex() = default;
  constexpr explicit SPieceIndex(uint32_t v) : value(v) {}
  constexpr auto operator<=>(const SPieceIndex&) const = default;
};

// A block of piece `piece`: `length` bytes from byte `begin` of the piece.
struct SBlock {
  SPieceIndex piece;
  uint32_t begin = 0;
  uint32_t length = 0;

  constexpr bool operator==(const SBlock&) const = default;
};

// Where a piece's blocks are written: the torrent's files (ZVFileCtrl). A piece
// takes its storage from its owner when it is made and writes there directly.
// Any thread, several at once.
class IBlockStorage {
 public:
  // Reference counting of the object behind the interface.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // Writes data from byte `offset` of piece `piece`. Returns the bytes written:
  // 0 when the data does not fit the piece or the files are closed.
  [[nodiscard]] virtual uint32_t WriteBlock(SPieceIndex piece, uint32_t offset, std::span<const uint8_t> data) = 0;

 protected:
  ~IBlockStorage() = default;
};
