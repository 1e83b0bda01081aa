#include "peer/listener.h"

#include <cerrno>

#include "foundation/log.h"
#include "foundation/thread_check.h"
#include "peer/socket.h"
#include "platform/errors.h"
#include "platform/tick.h"

ZVListener::ZVListener(CRefCountPtrT<ITorrentDirectory> directory) : m_directory(std::move(directory)) {}

ZVListener::~ZVListener() {
  if (m_port != 0) ZVLog(kLogGeneral, "ZVListener::~ZVListener - %s:%i", m_address.c_str(), m_port);
  CAsyncSocket::Close();
}

CRefCountPtrT<ZVListener> ZVListener::CreateListener(int port_min, int port_max,
                                                     CRefCountPtrT<ITorrentDirectory> directory,
                                                     const std::string& bind_address) {
  if (!IsMainThread()) return {};
  auto listener = MakeRef<ZVListener>(std::move(directory));
  if (!listener->Open(port_min, port_max, bind_address)) return {};
  return listener;
}

bool ZVListener::Open(int port_min, int port_max, const std::string& bind_address) {
  ZV_ASSERT_MAIN_THREAD();
  // An int loop: with a max of 65535 a 16-bit counter would never pass it.
  for (int port = port_min < 1 ? 1 : port_min; port <= port_max && port <= 65535; ++port) {
    if (Create(bind_address, static_cast<uint16_t>(port)) != 0) continue;
    // With SO_REUSEADDR a bind can succeed where listen then fails (another
    // socket listens there): that port is taken, try the next.
    if (Listen(kBacklog) != 0) {
      CAsyncSocket::Close();
      continue;
    }
    m_port = LocalPort();
    m_address = LocalAddress();
    ZVLog(kLogGeneral, "ZVListener::ZVListener, listening to %s:%i", m_address.c_str(), m_port);
    return true;
  }
  m_port = 0;
  return false;
}

int ZVListener::AcceptConnection() {
  int err = 0;
  // The socket lives on its own open-connection reference.
  (void)ZVSocket::CreateAccepted(*this, m_directory, &err);
  return err;
}

void ZVListener::OnAccept(int err) {
  ZV_ASSERT_MAIN_THREAD();
  CRefCountPtrT<ZVListener> hold(this);
  if (err != 0) {
    ZVLog(kLogListener, "ZVListener::OnAccept - %s", FormatSystemError(static_cast<unsigned>(err)).c_str());
    return;
  }
  ZVLog(kLogListener, "ZVListener::OnAccept %s:%i", m_address.c_str(), m_port);
  const int rc = AcceptConnection();
  if (rc == 0) {
    m_accepts.fetch_add(1, std::memory_order_relaxed);
    m_lastAccept.store(ZVGetTick(), std::memory_order_relaxed);
    return;
  }
  if (rc == ZV_EWOULDBLOCK || rc == ZV_ECONNABORTED || rc == ZV_EINTR) return;
  ZVLog(kLogListener, "ZVListener::OnAccept - %s", FormatSystemError(static_cast<unsigned>(rc)).c_str());
  // Out of descriptors: the connection stays queued and the notifier would
  // fire again at once, so stop listening for a while instead of spinning.
  if (rc == ZV_EMFILE || rc == ZVMapErrno(ENFILE) || rc == ZV_ENOBUFS || rc == ZVMapErrno(ENOMEM))
    PauseReading(kOutOfDescriptorsPauseMs);
}
