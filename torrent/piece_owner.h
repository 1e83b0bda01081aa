// What a piece needs from its torrent. ZVTorrent implements it; tests use a fake.
//
// Lock order: pieces call these without holding their own lock, except
// PieceAvailability and AddJunk (plain reads and counter updates, which take no
// torrent lock). The torrent calls into pieces (Tick, RequestChunks,
// ReleaseChunks) with its torrent lock held, so none of these may take the
// torrent lock; CheckPiece takes the file map's lock and the bit-field lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/block.h"

class ZVPiece;

class IPieceOwner {
 public:
  // Reference counting of the object behind the interface (a torrent built on
  // CRefCountT forwards both to its base: one final override serves every
  // interface that declares them).
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // The torrent's name, for log lines.
  virtual std::string PieceOwnerName() const = 0;
  // Length of piece `index` (the last piece may be shorter); 0 out of range.
  virtual uint32_t PieceSize(uint32_t index) const = 0;
  // The byte ranges of piece `index` that are zeros known in advance (padding
  // between files), as [from, to) offsets in the piece, in order: they count
  // as present and are never requested.
  virtual std::vector<std::pair<uint32_t, uint32_t>> KnownZeros(uint32_t index) const {
    (void)index;
    return {};
  }
  // The "ChunkSize" setting; pieces request at most 16384 bytes whatever it says.
  virtual uint32_t ChunkSize() const = 0;
  // Whether the piece has been read and hashed since the torrent started.
  virtual bool IsPieceChecked(uint32_t index) const = 0;
  // The start-up check found nothing but zeros (or nothing at all) where the
  // piece lies, and nothing has been written to it since: reading it back
  // would only give zeros.
  virtual bool IsPieceKnownEmpty(uint32_t index) const {
    (void)index;
    return false;
  }
  // The piece's bytes from disk; returns the bytes read (the rest zero-filled).
  virtual uint32_t ReadPiece(std::span<uint8_t> buf, uint32_t index) = 0;
  // Where the piece's blocks go (the torrent's files); a piece asks once, when
  // it is made, and writes there itself. Null: every write fails.
  virtual CRefCountPtrT<IBlockStorage> BlockStorage() = 0;
  // How many holders the torrent knows of for the piece (availability count).
  virtual int32_t PieceAvailability(uint32_t index) const = 0;
  // Hands the piece's verification (ZVPiece::HashPiece) to the hash executor,
  // counted as a hash job. False when it cannot be queued.
  virtual bool QueuePieceHash(CRefCountPtrT<ZVPiece> piece) = 0;
  // The whole-piece check: read the piece, compare its SHA-1, set the checked
  // and verified bits under the bit-field lock, tell the files when it passed.
  // True when the piece is verified. Runs on a hash worker.
  virtual bool CheckPiece(uint32_t index) = 0;
  // The same check over the piece's bytes in hand (they have been written to
  // disk already), without reading them back. The default reads the disk.
  virtual bool CheckPieceBytes(uint32_t index, std::span<const uint8_t> data) {
    (void)data;
    return CheckPiece(index);
  }
  // Junk statistics of the torrent itself (data whose peer is gone, presumed data).
  virtual void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) = 0;

 protected:
  ~IPieceOwner() = default;
};
