#pragma once
// Helpers for tests of the socket layer and of what is built on it: run the Qt
// loop and the main-thread dispatcher until a condition holds (with a
// deadline), and a socket that records its notifications.
#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/socket.h"

namespace zvtest {

// Runs socket notifications, timers and posted work until pred() holds or
// timeout_ms passes. Returns pred()'s last value.
template <class Pred>
bool PumpUntil(Pred pred, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    ProcessPosted();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs the loop for about ms milliseconds (to show that nothing happens).
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

// A socket that records every notification and, by default, reads whatever
// arrives (at most read_chunk bytes per notification).
class CRecordingSocket : public CAsyncSocket {
 public:
  std::vector<int> connects, sends, closes, accepts;
  std::string received;
  size_t readChunk = 1 << 16;
  // What had been received when OnClose was reported.
  size_t receivedAtClose = 0;
  bool readOnReceive = true;
  int receiveNotifications = 0;

 protected:
  void OnConnect(int err) override { connects.push_back(err); }
  void OnSend(int err) override { sends.push_back(err); }
  void OnAccept(int err) override { accepts.push_back(err); }
  void OnClose(int err) override {
    receivedAtClose = received.size();
    closes.push_back(err);
  }
  void OnReceive(int) override {
    ++receiveNotifications;
    if (!readOnReceive) return;
    std::string buf(readChunk, '\0');
    const long n = Receive(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (n > 0) received.append(buf.data(), static_cast<size_t>(n));
  }
};

}  // namespace zvtest
