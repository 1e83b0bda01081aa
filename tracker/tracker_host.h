#pragma once
// What a tracker needs from the torrent it announces: its identity towards
// trackers, its transfer totals, whether it is finished or closed, and the
// add-peer operation that turns a reply's peer addresses into peer records.
// The torrent's assembly (core/torrent_assembly.h) implements it, handing each
// address straight to the peer records; tests use a fake.
//
// Threads: the identity and totals are read on the main thread (building a
// request) and on the torrent's periodic run (the announce gate); AddPeer is
// called from a reply's peer-list thread and takes the torrent's own locks.
// Every call must therefore be safe from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

using SPeerId = std::array<uint8_t, 20>;
using SInfoHash = std::array<uint8_t, 20>;

// One peer address from a tracker reply, as handed to the torrent: a numeric
// IPv4 address, a port of 1..65535 and the peer ID when the reply named one.
struct STrackerPeer {
  std::string address;
  uint16_t port = 0;
  std::optional<SPeerId> peer_id;
};

// What AddPeer did with an address.
enum class EAddPeerResult {
  Created,    // a new peer record
  Updated,    // an existing record or peer learned a new port or ID
  Unchanged,  // known already, nothing changed (or refused: the torrent is closed)
};

class ITrackerHost {
 public:
  virtual ~ITrackerHost() = default;

  // The host is reference counted; the tracker and a reply's peer-list
  // thread hold references through CRefCountPtrT<ITrackerHost>. A host
  // deriving from CRefCountT<> overrides both by forwarding.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  // The torrent's name, for log lines and status texts.
  virtual std::string TrackerName() const = 0;
  virtual SInfoHash InfoHash() const = 0;
  virtual SPeerId PeerId() const = 0;
  // The 6-letter-or-digit tracker key.
  virtual std::string TrackerKey() const = 0;
  // The port peers may dial; 0 when no listener could be opened.
  virtual uint16_t ListenPort() = 0;
  virtual int64_t Uploaded() const = 0;
  virtual int64_t Downloaded() const = 0;
  // Total size minus the bytes of verified pieces.
  virtual int64_t Left() const = 0;
  // The announce gate: pieces hash-checked so far and the piece count.
  virtual uint32_t CheckedPieces() const = 0;
  virtual uint32_t PieceCount() const = 0;
  // Every piece verified.
  virtual bool IsFinished() const = 0;
  // Pieces were fetched and verified in this session: a torrent found complete
  // on disk was not completed now, and must not be reported as "completed"
  // (hosts that cannot tell leave it to the tracker's own observation).
  virtual bool CompletedThisSession() const { return true; }
  // The torrent is closing or closed (state bit 0x80).
  virtual bool IsClosed() const = 0;
  // Hands one peer address to the torrent's peer records. Must refuse
  // (Unchanged) once the torrent is closed: a record added after Close would
  // keep the torrent alive forever. The tracker asks IsClosed once per reply
  // and leaves a close during the hand-over to this call.
  virtual EAddPeerResult AddPeer(const STrackerPeer& peer) = 0;
  // A reply's addresses have all been handed over and some were new or
  // changed: the torrent may dial them now. Called on the peer-list thread.
  virtual void PeersArrived() {}
};
