#pragma once
// ZVListener: a listening TCP socket on one port of the configured range. Each
// accepted connection becomes a ZVSocket, which finds its torrent from the
// remote's handshake; the listener itself knows nothing of torrents.
//
// Threads: everything runs on the main thread, where the accept notification
// arrives. The listener owns a socket, so its last release, wherever it
// happens, destroys it on the main thread (CRefCountMainT).
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/refcount.h"
#include "peer/wire.h"
#include "platform/socket.h"

class ZVListener : public CRefCountMainT<CRefCountT<>>, public CAsyncSocket {
 public:
  static constexpr int kDefaultPortMin = 12100;
  static constexpr int kDefaultPortMax = 12199;
  static constexpr int kBacklog = 5;
  // How long accepting pauses when the process is out of descriptors.
  static constexpr uint32_t kOutOfDescriptorsPauseMs = 1000;

  // Binds the first free port of min..max (port 0 is skipped: it would bind a
  // port outside the range) on bind_address (empty: the default bind address,
  // else all addresses) and listens there. Null when no port of the range
  // could be opened (or max < min). Main thread.
  static CRefCountPtrT<ZVListener> CreateListener(int port_min, int port_max,
                                                  CRefCountPtrT<ITorrentDirectory> directory,
                                                  const std::string& bind_address = {});
  ~ZVListener() override;

  uint16_t GetPort() const { return m_port; }
  const std::string& GetAddress() const { return m_address; }
  // Connections accepted, and the tick of the last one (0: none). Any thread.
  uint32_t GetAccepts() const { return m_accepts.load(std::memory_order_relaxed); }
  uint32_t GetLastAccept() const { return m_lastAccept.load(std::memory_order_relaxed); }

 protected:
  ZVListener(CRefCountPtrT<ITorrentDirectory> directory);
  void OnAccept(int err) override;
  // Takes one pending connection as a peer connection; returns the accept's
  // error. A seam for tests that need an accept to fail.
  virtual int AcceptConnection();

  // Tries the ports; true when one is listening.
  bool Open(int port_min, int port_max, const std::string& bind_address);

  template <class T, class... A>
  friend CRefCountPtrT<T> MakeRef(A&&... a);

 private:
  CRefCountPtrT<ITorrentDirectory> m_directory;
  uint16_t m_port = 0;
  std::string m_address;
  std::atomic<uint32_t> m_accepts{0};
  std::atomic<uint32_t> m_lastAccept{0};
};
