// What a piece needs from the peer a chunk is requested from. The peer layer
// implements it (ZVPeer); tests put a fake behind it.
//
// Lock order: a piece calls these with its own lock held (piece lock, then the
// peer's lock). So the peer side never calls into a piece (ChunkArrived,
// ResetChunk, RequestChunks) while it holds its own lock: it collects what it
// needs under its lock, releases it, then calls the piece.
//
// Chunks hold their peer weakly, through the proxy ChunkPeerProxy() returns:
// CRefCountProxyT<IChunkPeer>::Lock() gives a counted reference while the peer
// lives and null once it is gone. CChunkPeerT below supplies the counting and
// the proxy for a class built on a CRefCountT base.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/refcount.h"

class ZVChunk;

class IChunkPeer {
 public:
  // Reference counting of the object behind the interface.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual bool AddRefIfAlive() = 0;
  // The weak reference chunks hold; the same object for the peer's lifetime.
  virtual CRefCountPtrT<CRefCountProxyT<IChunkPeer>> ChunkPeerProxy() const = 0;

  // Queue a REQUEST for the chunk. False when the pipeline is full or the peer
  // has no connection; the chunk is then given back.
  virtual bool QueueRequest(ZVChunk* chunk) = 0;
  // Withdraw an outstanding request. wait: send a CANCEL unless the chunk is the
  // one arriving right now (its data may still come and is accepted); without
  // wait: forget the chunk (the piece frees it).
  virtual bool Withdraw(ZVChunk* chunk, bool wait) = 0;
  // Send the HAVEs of recently verified pieces that are due.
  virtual void SendPendingHaves(uint32_t now, uint32_t interval) = 0;
  // The peer has been silent on a request for a while: keep the connection alive.
  virtual void KeepAlive() = 0;
  // The peer's state (4 and above: connected and talking).
  virtual uint32_t PeerState() const = 0;
  // True while this chunk is the block the connection is receiving right now.
  virtual bool IsReceiving(const ZVChunk* chunk) const = 0;
  // Junk statistics of a piece's verification: the bytes and chunks it threw
  // away, the pieces that failed their check. (An arriving block's fate is
  // returned to its sender by ZVPiece::ChunkArrived instead.)
  virtual void AddJunk(uint64_t bytes, uint32_t chunks, uint32_t pieces) = 0;
  // End game: another peer delivered the block of this request (or holds it
  // instead now). Send a CANCEL and forget the request, keeping its block
  // acceptable as junk should it arrive anyway; a block arriving right now
  // is left to arrive (as junk).
  virtual void CancelDuplicate(ZVChunk* chunk) {
    if (IsReceiving(chunk)) return;
    (void)Withdraw(chunk, true);
    (void)Withdraw(chunk, false);
  }

 protected:
  ~IChunkPeer() = default;
};

// Peer state from which a peer counts as connected for the request time-outs.
constexpr uint32_t kChunkPeerConnected = 4;

// IChunkPeer's counting and proxy for a class built on TBase (a CRefCountT):
//   class ZVPeer : public CRefCountWT<ZVPeer, CChunkPeerT<CTimedCB>> { ... };
// The proxy is cleared when the last reference goes, before any destructor runs.
template <class TBase>
class CChunkPeerT : public TBase, public IChunkPeer {
 public:
  using TBase::TBase;

  int32_t AddRef() override { return TBase::AddRef(); }
  int32_t Release() override { return TBase::Release(); }
  bool AddRefIfAlive() override { return TBase::AddRefIfAlive(); }

  CRefCountPtrT<CRefCountProxyT<IChunkPeer>> ChunkPeerProxy() const override {
    std::lock_guard guard(m_chunkProxyLock);
    if (!m_chunkProxy) {
      auto* self = const_cast<CChunkPeerT*>(this);
      m_chunkProxy = MakeRef<CRefCountProxyT<IChunkPeer>>(static_cast<IChunkPeer*>(self));
    }
    return m_chunkProxy;
  }

 protected:
  int32_t FinalRelease() override {
    CRefCountPtrT<CRefCountProxyT<IChunkPeer>> proxy;
    {
      std::lock_guard guard(m_chunkProxyLock);
      proxy = m_chunkProxy;
    }
    if (proxy) proxy->ClearTarget();
    return TBase::FinalRelease();
  }

 private:
  mutable std::mutex m_chunkProxyLock;
  mutable CRefCountPtrT<CRefCountProxyT<IChunkPeer>> m_chunkProxy;
};
