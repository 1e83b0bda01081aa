// The network side of the engine, wired together for a front end: each torrent
// is assembled with its tracker and its peer side (core/torrent_assembly.h);
// the listener opens on the configured port range and hands accepted
// connections to the torrent their handshake names; the engine tick sweeps
// the sockets; shutdown closes every connection and keeps the main thread's
// events turning until the trackers' "stopped" announces are out (a few
// seconds at most).
//
// What the wiring adds to each assembly is the listening side: the port the
// trackers are told, and the test that keeps our own listener out of the peer
// records (a tracker lists every peer of the swarm, us included).
//
//   auto wiring = MakeRef<ZVEngineWiring>(SWiringOptions{...});
//   wiring->Install(*engine);   // before engine->Start
//   engine->Start(options);     // options.pump: the front end's event pump
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine.h"
#include "foundation/refcount.h"
#include "peer/listener.h"
#include "torrent/torrent.h"
#include "tracker/tracker_host.h"

struct SWiringOptions {
  // The local IPv4 address the listener binds to ("" : the default bind
  // address, else every address).
  std::string bind_address;
  // The listening range for this run; 0 for both: the preferences' "Port
  // Range Min"/"Port Range Max".
  int port_min = 0;
  int port_max = 0;
};

class ZVEngineWiring : public CRefCountT<> {
 public:
  // Shutdown waits at most this long for the trackers' "stopped" and the last
  // connections once the torrents are closed.
  static constexpr int kShutdownLingerMs = 5000;
  // Connections in their handshake at once: the core's "Pendings" plus this
  // allowance for incoming ones (a remote can open them at will; each ties up
  // a descriptor for up to a minute).
  static constexpr int kHandshakeAllowance = 10;

  explicit ZVEngineWiring(SWiringOptions options);
  ~ZVEngineWiring() override;

  // Gives the engine the torrent hooks (tracker, peers, selection), the
  // listening hooks and the network hooks of its tick and shutdown. Before
  // engine.Start.
  void Install(ZVEngine& engine);

  // The listener's port and address (0 / "" without one). Any thread.
  uint16_t ListenPort() const { return m_port.load(std::memory_order_acquire); }
  // The port the trackers are told: the listener's, and still its last one
  // once it has closed, so that the "stopped" at shutdown names the same
  // peer (ip:port) the tracker knows and removes it.
  uint16_t AnnouncedPort() const { return m_announced.load(std::memory_order_acquire); }
  std::string ListenAddress() const;

  // True when a tracker's peer is this process's own listener.
  bool IsSelf(const STrackerPeer& peer) const;

  // Trackers that exist in the process (a closed torrent's tracker lives on
  // until its "stopped" is out). Any thread.
  static int32_t LiveTrackers();

  // make_network of a wired engine: the torrent's assembly over this
  // wiring's listening side. Main thread, while the torrent opens.
  STorrentNetwork Assemble(ZVTorrent& torrent, const CBEncode& doc);

  // The settings the network follows, from the loaded preferences: the
  // handshake cap and the peer policy ("Allow Duplicate IP", "PeerID Style").
  static void Configure(ZVPrefs& prefs);

  // The listening hooks' steps (main thread; stop from any thread).
  // StartListening opens a listener when there is none; OpenListener opens
  // one more, on the first free port of the range (false when none is free).
  bool StartListening();
  bool OpenListener();
  void StopListening();
  // Closes the listener on port (false when none has it). Any thread.
  bool StopListening(uint16_t port);
  // The open listeners, the first one (the port trackers are told) first.
  std::vector<CRefCountPtrT<ZVListener>> Listeners() const;

 private:
  const SWiringOptions m_options;
  void PublishFirstLocked();

  mutable std::mutex m_lock;  // the listeners and the first one's address
  std::vector<CRefCountPtrT<ZVListener>> m_listeners;
  std::string m_address;
  std::atomic<uint16_t> m_port{0};
  std::atomic<uint16_t> m_announced{0};
};
