// A torrent stand-in for tracker tests: fixed identity and totals, and a record
// of every peer handed to AddPeer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "tracker/tracker_host.h"

// Answers a tracker client's questions from plain public fields a test can set, and gathers the
// peers the client reports into a list the test reads back. Fields that are atomic may change
// while engine threads run; the plain ones have no guard, so set them before the client starts.
// The list and the refused count are written under lock, which Added also takes.
class CFakeTrackerHost : public CRefCountT<>, public ITrackerHost {
 public:
  CFakeTrackerHost() {
    for (size_t i = 0; i < 20; ++i) info_hash[i] = static_cast<uint8_t>(0x10 + i);
    // Exactly 20 characters, 8 + 12. The copy is bounded by this string and not by peer_id, so a
    // longer one would write past the array.
    const std::string id = "-ZVDemo-abcdefghijkl";
    std::copy(id.begin(), id.end(), peer_id.begin());
  }

  // Pointers to the interface and to this class must share one count, so both calls go to the same
  // base.
  int32_t AddRef() override { return CRefCountT<>::AddRef(); }
  int32_t Release() override { return CRefCountT<>::Release(); }

  std::string TrackerName() const override { return name; }
  SInfoHash InfoHash() const override { return info_hash; }
  SPeerId PeerId() const override { return peer_id; }
  std::string TrackerKey() const override { return key; }
  uint16_t ListenPort() override { return listen_port; }
  int64_t Uploaded() const override { return uploaded; }
  int64_t Downloaded() const override { return downloaded; }
  int64_t Left() const override { return left; }
  uint32_t CheckedPieces() const override { return checked.load(); }
  uint32_t PieceCount() const override { return pieces; }
  bool IsFinished() const override { return finished.load(); }
  bool CompletedThisSession() const override { return completed_this_session.load(); }
  bool IsClosed() const override { return closed.load(); }
  // Peers are matched by address alone: one address with port 1 and then port 2 gives Created and
  // then Updated, with one entry kept.
  EAddPeerResult AddPeer(const STrackerPeer& peer) override {
    std::lock_guard<std::mutex> guard(lock);
    if (closed.load()) {
      ++refused;
      return EAddPeerResult::Unchanged;
    }
    for (const STrackerPeer& p : added) {
      if (p.address == peer.address)
        return p.port == peer.port ? EAddPeerResult::Unchanged : EAddPeerResult::Updated;
    }
    added.push_back(peer);
    return EAddPeerResult::Created;
  }
  std::vector<STrackerPeer> Added() {
    std::lock_guard<std::mutex> guard(lock);
    return added;
  }

  std::atomic<bool> completed_this_session{true};
  std::string name = "fake.bin";
  SInfoHash info_hash{};
  SPeerId peer_id{};
  std::string key = "Ab12Cd";
  uint16_t listen_port = 12100;
  int64_t uploaded = 0;
  int64_t downloaded = 1234;
  int64_t left = 5678;
  std::atomic<uint32_t> checked{10};
  uint32_t pieces = 10;
  std::atomic<bool> finished{false};
  std::atomic<bool> closed{false};
  std::mutex lock;
  std::vector<STrackerPeer> added;
  int refused = 0;
};
