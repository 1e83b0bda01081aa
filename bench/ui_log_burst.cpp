// How long an event waits for the window's thread while the engine's threads
// log a burst of lines: the Logs tab shown offscreen over the log store,
// four threads logging 100,000 lines in all into the shown "General" page
// (and a few into pages not shown), the line limit at its default and at
// 65,535. A prober thread posts a zero-delay event to the main thread every
// 5 ms, stamped with the moment it was posted; the main thread records how
// long each waited.
//
//   bench_ui_log_burst [lines=100000]
// Reported per limit: the burst's duration, the posts it caused, p50, p99 and
// the largest wait; the target is a largest wait under 50 ms.
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log_store.h"
#include "ui/log_pages.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetMs = 50.0;
constexpr int kThreads = 4;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

int Arg(int argc, char** argv, int i, int fallback) {
  if (i >= argc) return fallback;
  const int v = std::atoi(argv[i]);
  return v > 0 ? v : fallback;
}

// One burst with the given limit; returns the largest wait.
double Burst(QApplication& app, int lines, uint32_t limit) {
  CLogStore store;
  ZVPPgLogSheet sheet(store, [limit] { return limit; });
  sheet.resize(900, 600);
  sheet.show();
  app.processEvents();

  std::vector<double> waits;
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop.load()) {
      const Clock::time_point posted = Clock::now();
      QMetaObject::invokeMethod(
          &sheet,
          [&waits, posted] {
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> running{kThreads};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&, t] {
      const int share = lines / kThreads;
      for (int i = 0; i < share; ++i) {
        // Every 50th line goes to a page not shown, as tracker and socket
        // lines would.
        const unsigned channel = i % 50 == 0 ? 4u : 0u;
        store.AppendLine(channel, "ZVSocket::OnReceive 127.0.0.1:6881 thread " + std::to_string(t) + " line " +
                                      std::to_string(i) + ": a line about as long as the engine's usual ones");
      }
      running.fetch_sub(1);
    });
  }
  // The window's loop turns while the burst lasts, and a little after.
  while (running.load() > 0 || store.PendingCount(0) > 0) app.processEvents(QEventLoop::AllEvents, 5);
  const double burst_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const Clock::time_point settle = Clock::now();
  while (Clock::now() - settle < std::chrono::milliseconds(100)) app.processEvents(QEventLoop::AllEvents, 5);
  stop = true;
  prober.join();
  for (std::thread& t : loggers) t.join();
  app.processEvents();
  const double worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  std::printf(
      "log burst, %d lines, limit %u: %.0f ms, %d posts, %zu probe events: p50 %.2f ms, p99 %.2f ms, "
      "largest %.2f ms (target < %.0f ms); the page shows %d lines\n",
      lines, limit, burst_ms, sheet.Posts(), waits.size(), Percentile(waits, 50), Percentile(waits, 99), worst,
      kTargetMs, sheet.Page(0)->Model().rowCount());
  sheet.hide();
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  // `./zv bench` hands every benchmark the same arguments: only plain numbers count here.
  const int lines = Arg(argc, argv, 1, 100000);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  double worst = 0;
  for (uint32_t limit : {ZVPPgLogSheet::kDefaultLines, 65535u}) worst = std::max(worst, Burst(app, lines, limit));
  return worst < kTargetMs ? 0 : 3;
}
