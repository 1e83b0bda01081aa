// Redrawing the availability bar and the histogram of a torrent of 1,000,000
// pieces shown 1,000 pixels wide, on the window's thread (offscreen). Each
// redraw follows a change of the availability counts (one count moves), so
// the widget redraws its whole image, and is then painted into a control of
// its page's size (1000 x 28 for the bar, 1000 x 300 for the histogram).
//
//   bench_ui_bars [pieces=1000000] [redraws=30]
// Reported per widget: the redraw (Update) alone and with the painting, in
// ms per redraw (median, mean, worst); the target is under 5 ms.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ui/bar_widgets.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int Arg(int argc, char** argv, int i, int fallback) {
  if (i >= argc) return fallback;
  const int v = std::atoi(argv[i]);
  return v > 0 ? v : fallback;
}

// A torrent half checked, a third verified, with a swarm's spread of counts.
class CBenchTorrent final : public IBarTorrentSource {
 public:
  explicit CBenchTorrent(uint32_t n) : m_checked(n), m_verified(n), m_active(n) {
    std::mt19937 random(7);
    std::vector<int32_t> counts(n);
    for (auto& c : counts) c = static_cast<int32_t>(random() % 40);
    m_availability.Assign(counts);
    (void)m_availability.Statistics();
    for (uint32_t i = 0; i < n; ++i) {
      if (i % 2 == 0) (void)m_checked.Set(i);
      if (i % 3 == 0) (void)m_verified.Set(i);
      if (i % 5000 == 0) (void)m_active.Set(i);
    }
  }
  const CIntVector& Availability() const override { return m_availability; }
  const CBitField& Checked() const override { return m_checked; }
  const CBitField& Verified() const override { return m_verified; }
  const CBitField& Active() const override { return m_active; }
  void Move(uint32_t i) { (void)m_availability.AddAt(i % m_availability.Size(), 1); }

 private:
  CIntVector m_availability;
  CBitField m_checked, m_verified, m_active;
};

struct SFigures {
  std::vector<double> update, total;
};

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("  %-28s median %7.2f ms  mean %7.2f ms  worst %7.2f ms  (target < 5 ms)\n", what, ms[ms.size() / 2],
              sum / static_cast<double>(ms.size()), ms.back());
}

SFigures Measure(ZVWidget& widget, CBenchTorrent& torrent, QSize control, int redraws) {
  SFigures f;
  QImage screen(control, QImage::Format_RGB32);
  widget.SetDisplaySize(control.width(), control.height());
  widget.Update();  // the first drawing makes the image
  for (int k = 0; k < redraws; ++k) {
    torrent.Move(static_cast<uint32_t>(k) * 7919u);
    const auto a = Clock::now();
    widget.Update();
    const auto b = Clock::now();
    QPainter painter(&screen);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(screen.rect(), widget.Image());
    painter.end();
    const auto c = Clock::now();
    f.update.push_back(Ms(a, b));
    f.total.push_back(Ms(a, c));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // `./zv bench` hands every benchmark the same arguments: only plain numbers count here.
  const int pieces = Arg(argc, argv, 1, 1000000);
  const int redraws = Arg(argc, argv, 2, 30);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  QApplication app(argc, argv);
  auto torrent = MakeRef<CBenchTorrent>(static_cast<uint32_t>(pieces));
  std::printf("bars of a torrent of %d pieces at 1000 px, %d redraws each\n", pieces, redraws);

  ZVWidgetAvail avail(torrent);
  const SFigures a = Measure(avail, *torrent, QSize(1000, 28), redraws);
  Report("availability bar: Update", a.update);
  Report("availability bar: + paint", a.total);

  ZVWidgetHistogram histogram(torrent);
  const SFigures h = Measure(histogram, *torrent, QSize(1000, 300), redraws);
  Report("histogram: Update", h.update);
  Report("histogram: + paint", h.total);
  return 0;
}
