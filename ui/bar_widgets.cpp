#include "ui/bar_widgets.h"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cassert>
#include <vector>

#include "foundation/thread_check.h"
#include "peer/peer.h"
#include "torrent/file.h"
#include "torrent/piece.h"
#include "torrent/torrent.h"
#include "ui/bar_counts.h"

namespace {

// ---- Engine sources --------------------------------------------------------------

class CTorrentBarSource final : public IBarTorrentSource {
 public:
  explicit CTorrentBarSource(CRefCountPtrT<ZVTorrent> torrent) : m_torrent(std::move(torrent)) {}
  const CIntVector& Availability() const override { return m_torrent->availability(); }
  const CBitField& Checked() const override { return m_torrent->checked_bits(); }
  const CBitField& Verified() const override { return m_torrent->verified_bits(); }
  const CBitField& Active() const override { return m_torrent->active_bits(); }

 private:
  CRefCountPtrT<ZVTorrent> m_torrent;
};

class CFileBarSource final : public IBarFileSource {
 public:
  explicit CFileBarSource(CRefCountPtrT<ZVFile> file) : m_file(std::move(file)) {}
  uint32_t PieceCount() const override { return m_file->Layout().piece_span; }
  bool IsVerified(uint32_t i) const override { return m_file->IsPieceVerified(m_file->Layout().first_piece + i); }
  // A file's pieces only ever become verified, one at a time: the count of
  // them moves with every change.
  uint32_t ChangeCounter() const override { return m_file->VerifiedPieces() + 1; }

 private:
  CRefCountPtrT<ZVFile> m_file;
};

class CPieceBarSource final : public IBarPieceSource {
 public:
  explicit CPieceBarSource(CRefCountPtrT<ZVPiece> piece) : m_piece(std::move(piece)) {}
  const CBitField& Received() const override { return m_piece->ReceivedBits(); }
  const CBitField& Requested() const override { return m_piece->RequestedBits(); }
  bool HashFailed() const override {
    return (m_piece->StateWord() & static_cast<uint32_t>(ZVPieceState::HashFailed)) != 0;
  }

 private:
  CRefCountPtrT<ZVPiece> m_piece;
};

class CPeerBarSource final : public IBarPeerSource {
 public:
  // The torrent is held as well: the peer's reference to it is the peer's own.
  explicit CPeerBarSource(CRefCountPtrT<ZVPeer> peer) : m_peer(std::move(peer)), m_torrent(&m_peer->Torrent()) {}
  const CBitField& Pieces() const override { return m_peer->Pieces(); }
  const CBitField& Verified() const override { return m_torrent->verified_bits(); }

 private:
  CRefCountPtrT<ZVPeer> m_peer;
  CRefCountPtrT<ZVTorrent> m_torrent;
};

// ---- Drawing helpers -------------------------------------------------------------

constexpr QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b); }

QRgb* Row(QImage& image, int y) { return reinterpret_cast<QRgb*>(image.scanLine(y)); }

// One row, pixel i from colour(i).
template <class F>
void FillRow(QImage& image, int y, uint32_t n, F&& colour) {
  QRgb* row = Row(image, y);
  for (uint32_t i = 0; i < n; ++i) row[i] = colour(i);
}

int ImageWidthFor(uint32_t n) { return n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

}  // namespace

CRefCountPtrT<IBarTorrentSource> MakeTorrentBarSource(CRefCountPtrT<ZVTorrent> torrent) {
  if (!torrent) return {};
  return MakeRef<CTorrentBarSource>(std::move(torrent));
}
CRefCountPtrT<IBarFileSource> MakeFileBarSource(CRefCountPtrT<ZVFile> file) {
  if (!file) return {};
  return MakeRef<CFileBarSource>(std::move(file));
}
CRefCountPtrT<IBarPieceSource> MakePieceBarSource(CRefCountPtrT<ZVPiece> piece) {
  if (!piece) return {};
  return MakeRef<CPieceBarSource>(std::move(piece));
}
CRefCountPtrT<IBarPeerSource> MakePeerBarSource(CRefCountPtrT<ZVPeer> peer) {
  if (!peer) return {};
  return MakeRef<CPeerBarSource>(std::move(peer));
}

// ---- ZVWidget ----------------------------------------------------------------------

void ZVWidget::SetDisplaySize(int width, int height) {
  m_displayWidth = std::max(0, width);
  m_displayHeight = std::max(0, height);
}

bool ZVWidget::EnsureImage(int width, int height) {
  if (width <= 0 || height <= 0) {
    const bool had = !m_image.isNull();
    m_image = QImage();
    return had;
  }
  if (m_image.width() == width && m_image.height() == height) return false;
  m_image = QImage(width, height, QImage::Format_RGB32);
  // A new image whose first drawing is skipped must not show garbage.
  m_image.fill(Qt::black);
  return true;
}

// ---- Availability bar ----------------------------------------------------------------

ZVWidgetAvail::ZVWidgetAvail(CRefCountPtrT<IBarTorrentSource> source) : m_source(std::move(source)) {
  EnsureImage(static_cast<int>(ColumnsFor(m_source->Availability().Size())), kHeight);
}

uint32_t ZVWidgetAvail::ColumnsFor(uint32_t pieces) { return std::min(pieces, kMaxColumns); }

void ZVWidgetAvail::Update() {
  ZV_ASSERT_MAIN_THREAD();
  const CIntVector& vector = m_source->Availability();
  // The background shows checked and verified pieces too, which change
  // without the availability (while the data on disk is checked): their
  // counters are part of what was drawn.
  const uint32_t availCounter = vector.ChangeCounter();
  const uint32_t checkedCounter = m_source->Checked().ChangeCounter();
  const uint32_t verifiedCounter = m_source->Verified().ChangeCounter();
  const uint32_t n = vector.Size();
  const bool remade = EnsureImage(static_cast<int>(ColumnsFor(n)), kHeight);
  if (!remade && availCounter == m_drawnAvail && checkedCounter == m_drawnChecked &&
      verifiedCounter == m_drawnVerified) {
    return;
  }
  m_drawnAvail = availCounter;
  m_drawnChecked = checkedCounter;
  m_drawnVerified = verifiedCounter;
  if (m_image.isNull() || n == 0) return;
  CountRedraw();

  // The counts as they are now (the buffers are kept between redraws: a
  // million pieces would otherwise fault in fresh pages every time).
  m_counts.resize(n);
  int32_t lowest = vector.Get(0), highest = lowest;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t a = vector.Get(k);
    m_counts[k] = a;
    lowest = std::min(lowest, a);
    highest = std::max(highest, a);
  }
  const std::vector<int32_t>& a = m_counts;
  const uint32_t T = CountBoth(m_source->Checked(), m_source->Verified());
  const uint32_t C = CountSet(m_source->Checked());

  // Smoothed availability: a backward and a forward pass, each carrying half
  // of its running value on to the next piece, summed. Taken in 64 bits so
  // that no count a peer can drive overflows it.
  m_smooth.resize(n);
  std::vector<int64_t>& s = m_smooth;
  int64_t b = a[n - 1];
  for (uint32_t k = n; k-- > 0;) {
    b += a[k];
    s[k] = b;
    b = (b + 1) >> 1;
  }
  int64_t f = a[0];
  int64_t smax = 0;
  for (uint32_t k = 0; k < n; ++k) {
    f += a[k];
    s[k] += f;
    f = (f + 1) >> 1;
    smax = std::max(smax, s[k]);
  }
  if (smax == 0) smax = 1;
  const int64_t scale = 16777215 / smax;

  // Heights: from a quarter below the lowest count to the highest, 0 to 15.
  const int32_t M = std::max(highest, 1);
  const int32_t q = (3 * lowest) >> 2;
  const float g = 15.99f / static_cast<float>(std::max<int64_t>(int64_t{M} - q, 1));

  // One column per piece, or per sampled piece beyond kMaxColumns: column j
  // shows the piece in its middle, the one painting would pick.
  const uint32_t columns = static_cast<uint32_t>(m_image.width());
  m_top.resize(columns);
  m_bar.resize(columns);
  m_background.resize(columns);
  for (uint32_t j = 0; j < columns; ++j) {
    const uint32_t k =
        columns == n ? j : static_cast<uint32_t>((uint64_t{2} * j + 1) * n / (uint64_t{2} * columns));
    const int v = static_cast<int>(std::clamp<int64_t>((s[k] * scale) >> 16, 0, 255));
    m_bar[j] = Rgb(255 - v, v >> 1, v & ~1);
    const int h = std::clamp(static_cast<int>(static_cast<float>(int64_t{a[k]} - q) * g), 0, kHeight - 1);
    m_top[j] = kHeight - 1 - h;
    m_background[j] = k < T ? Rgb(160, 255, 160) : (k < C ? Rgb(255, 160, 160) : Rgb(224, 224, 224));
  }
  for (int y = 0; y < kHeight; ++y) {
    FillRow(m_image, y, columns, [&](uint32_t j) { return y < m_top[j] ? m_background[j] : m_bar[j]; });
  }
}

// ---- Torrent pieces bar --------------------------------------------------------------

ZVWidgetTorrentPieces::ZVWidgetTorrentPieces(CRefCountPtrT<IBarTorrentSource> source)
    : m_source(std::move(source)) {
  EnsureImage(ImageWidthFor(m_source->Verified().Bits()), kHeight);
}

void ZVWidgetTorrentPieces::Update() {
  ZV_ASSERT_MAIN_THREAD();
  const CBitField& verified = m_source->Verified();
  const CBitField& checked = m_source->Checked();
  const CBitField& active = m_source->Active();
  const uint32_t n = verified.Bits();
  if (EnsureImage(ImageWidthFor(n), kHeight)) {
    // A new image: every row from scratch.
    m_drawnVerified = m_drawnChecked = m_drawnActive = 0;
    m_drawnMarginWidth = -1;
  }
  if (m_image.isNull()) return;
  const uint32_t width = static_cast<uint32_t>(m_image.width());

  const uint32_t C = CountSet(checked);
  const uint32_t V = std::min(CountSet(verified), C);
  const CIntVector& availability = m_source->Availability();
  uint32_t A = V;
  {
    const bool everywhere = !availability.Empty() && availability.GetStatistics().min > 0;
    const uint32_t held = everywhere ? n : CountSet(CBitField::FromAbove(availability, 0));
    A = std::max(held, V);
  }
  bool drew = false;

  // Row 0: verified or not, brighter below the checked count.
  const uint32_t verifiedCounter = verified.ChangeCounter();
  const uint32_t checkedCounter = checked.ChangeCounter();
  if (verifiedCounter != m_drawnVerified || checkedCounter != m_drawnChecked) {
    m_drawnVerified = verifiedCounter;
    FillRow(m_image, 0, width, [&](uint32_t i) {
      const bool v = verified.Test(i);
      if (i < C) return v ? Rgb(32, 224, 32) : Rgb(224, 32, 32);
      return v ? Rgb(64, 160, 64) : Rgb(160, 64, 64);
    });
    drew = true;
  }

  // Row 1: once every piece is checked, a plain progress bar redrawn at every
  // Update (its figures move without the checked counter); before, the
  // pieces still unchecked are shown darker.
  if (checkedCounter == m_drawnChecked && C >= n) {
    FillRow(m_image, 1, width, [&](uint32_t i) {
      if (i < V) return Rgb(0, 224, 0);
      if (i < A) return Rgb(0, 0, 224);
      return Rgb(255, 0, 0);
    });
  } else {
    m_drawnChecked = checkedCounter;
    const uint32_t held = std::min(A, C);
    FillRow(m_image, 1, width, [&](uint32_t i) {
      const bool c = checked.Test(i);
      if (i < V) return c ? Rgb(96, 255, 96) : Rgb(64, 128, 64);
      if (i < held) return c ? Rgb(96, 96, 255) : Rgb(64, 64, 128);
      if (i < C) return c ? Rgb(255, 96, 96) : Rgb(128, 64, 64);
      return c ? Rgb(224, 224, 224) : Rgb(96, 96, 96);
    });
    drew = true;
  }

  // Row 2: active pieces, with a margin of about two display pixels each side.
  // The margin depends on the display width, so a new width redraws it too.
  const int margin = m_displayWidth > 0 ? static_cast<int>(n / static_cast<uint32_t>(m_displayWidth)) * 2 : 0;
  const uint32_t activeCounter = active.ChangeCounter();
  if (activeCounter != m_drawnActive || margin != m_drawnMarginWidth) {
    m_drawnActive = activeCounter;
    m_drawnMarginWidth = margin;
    QRgb* row = Row(m_image, 2);
    // Distance to the nearest active piece before and after each position.
    int64_t sinceActive = INT64_MAX / 2;
    for (uint32_t i = 0; i < width; ++i) {
      if (active.Test(i)) {
        row[i] = Rgb(255, 255, 255);
        sinceActive = 0;
      } else {
        ++sinceActive;
        row[i] = sinceActive <= margin ? Rgb(160, 160, 160) : Rgb(32, 32, 32);
      }
    }
    int64_t untilActive = INT64_MAX / 2;
    for (uint32_t i = width; i-- > 0;) {
      if (active.Test(i)) {
        untilActive = 0;
      } else if (++untilActive <= margin) {
        row[i] = Rgb(160, 160, 160);
      }
    }
    drew = true;
  }
  if (drew) CountRedraw();
}

// ---- File, piece and peer bars -------------------------------------------------------

ZVWidgetFilePieces::ZVWidgetFilePieces(CRefCountPtrT<IBarFileSource> source) : m_source(std::move(source)) {
  EnsureImage(ImageWidthFor(m_source->PieceCount()), 1);
}

void ZVWidgetFilePieces::Update() {
  ZV_ASSERT_MAIN_THREAD();
  const uint32_t counter = m_source->ChangeCounter();
  const bool remade = EnsureImage(ImageWidthFor(m_source->PieceCount()), 1);
  if ((!remade && counter == m_drawn) || m_image.isNull()) return;
  m_drawn = counter;
  CountRedraw();
  FillRow(m_image, 0, static_cast<uint32_t>(m_image.width()),
          [&](uint32_t i) { return m_source->IsVerified(i) ? Rgb(96, 96, 224) : Rgb(240, 240, 240); });
}

ZVWidgetPieceChunks::ZVWidgetPieceChunks(CRefCountPtrT<IBarPieceSource> source) : m_source(std::move(source)) {
  EnsureImage(ImageWidthFor(m_source->Received().Bits()), 1);
}

void ZVWidgetPieceChunks::Update() {
  ZV_ASSERT_MAIN_THREAD();
  const CBitField& received = m_source->Received();
  const CBitField& requested = m_source->Requested();
  // A failed check is a state of the piece, not of its bits: it is part of
  // what was drawn as well.
  const bool failed = m_source->HashFailed();
  const bool remade = EnsureImage(ImageWidthFor(received.Bits()), 1);
  if (m_image.isNull()) return;
  if (!remade && received.ChangeCounter() == m_drawnReceived && requested.ChangeCounter() == m_drawnRequested &&
      failed == m_drawnFailed) {
    return;
  }
  m_drawnReceived = received.ChangeCounter();
  m_drawnRequested = requested.ChangeCounter();
  m_drawnFailed = failed;
  CountRedraw();
  FillRow(m_image, 0, static_cast<uint32_t>(m_image.width()), [&](uint32_t i) {
    if (failed) return Rgb(255, 96, 96);
    const bool got = received.Test(i), asked = requested.Test(i);
    if (got) return asked ? Rgb(96, 240, 96) : Rgb(240, 255, 96);
    return asked ? Rgb(96, 96, 240) : Rgb(240, 240, 240);
  });
}

ZVWidgetPeerPieces::ZVWidgetPeerPieces(CRefCountPtrT<IBarPeerSource> source) : m_source(std::move(source)) {
  EnsureImage(ImageWidthFor(m_source->Pieces().Bits()), 1);
}

void ZVWidgetPeerPieces::Update() {
  ZV_ASSERT_MAIN_THREAD();
  const CBitField& pieces = m_source->Pieces();
  const bool remade = EnsureImage(ImageWidthFor(pieces.Bits()), 1);
  if (m_image.isNull()) return;
  const uint32_t p = pieces.ChangeCounter(), v = m_source->Verified().ChangeCounter();
  if (!remade && p == m_drawnPieces && v == m_drawnVerified) return;
  m_drawnPieces = p;
  m_drawnVerified = v;
  CountRedraw();
  FillRow(m_image, 0, static_cast<uint32_t>(m_image.width()),
          [&](uint32_t i) { return pieces.Test(i) ? Rgb(64, 96, 224) : Rgb(240, 240, 224); });
}

// ---- Histogram -------------------------------------------------------------------

ZVWidgetHistogram::ZVWidgetHistogram(CRefCountPtrT<IBarTorrentSource> source) : m_source(std::move(source)) {}

QString ZVWidgetHistogram::SpanText(const SHistogramFigures& f) {
  return QString::asprintf("X (Availability) Span: %lld-%d", static_cast<long long>(f.start), f.max);
}
QString ZVWidgetHistogram::FrequencyText(const SHistogramFigures& f) {
  return QString::asprintf("Y (Frequency) Max: %lld @ %lld", static_cast<long long>(f.band_max),
                           static_cast<long long>(f.band_max_at));
}
QString ZVWidgetHistogram::BandsText(const SHistogramFigures& f) {
  return QString::asprintf("Bands: %d, Grouping: %lld", f.bands, static_cast<long long>(f.grouping));
}

void ZVWidgetHistogram::Update() {
  ZV_ASSERT_MAIN_THREAD();
  // Drawing text may run the event loop's font machinery; a nested Update
  // must not redraw the half-drawn image.
  if (m_busy) return;
  m_busy = true;
  struct SClear {
    bool& busy;
    ~SClear() { busy = false; }
  } clear{m_busy};

  if (m_displayWidth != m_madeWidth || m_displayHeight != m_madeHeight) {
    m_madeWidth = m_displayWidth;
    m_madeHeight = m_displayHeight;
    m_drawnAvail = 0;
    m_image = QImage();
    EnsureImage(m_madeWidth, m_madeHeight);
  }
  const CIntVector& vector = m_source->Availability();
  const uint32_t counter = vector.ChangeCounter();
  if (counter == m_drawnAvail) return;
  m_drawnAvail = counter;
  if (m_image.isNull()) return;
  CountRedraw();

  // The counts as they are now, with their range (the buffer is kept).
  const uint32_t n = vector.Size();
  m_counts.resize(n);
  int32_t lowest = n == 0 ? 0 : vector.Get(0), highest = lowest;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t v = vector.Get(k);
    m_counts[k] = v;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  const std::vector<int32_t>& a = m_counts;
  const int64_t W = m_image.width(), H = m_image.height();
  const int64_t M = highest, m = lowest;
  SHistogramFigures fig;
  fig.max = highest;
  fig.bands = static_cast<int>((W + 8) / kBandWidth);
  m_image.fill(Qt::black);
  if (fig.bands == 0) {
    // Narrower than 3 pixels: no band fits, and no text either.
    m_figures = fig;
    return;
  }
  // Bands of G counts each, the range of counts centred in them; 64-bit
  // throughout (a million pieces times a tall control overflows 32 bits).
  const int64_t B = fig.bands;
  const int64_t range = M - m + 1;
  const int64_t G = range / B + 1;
  const int64_t s0 = std::max<int64_t>(0, m - ((B * G - range) >> 1));
  fig.grouping = G;
  fig.start = s0;
  std::vector<int64_t> c(static_cast<size_t>(B), 0);
  if (M != 0) {
    fig.counted = static_cast<int>(std::min<int64_t>(B, (M - s0) / G + 1));
    for (int32_t v : a) {
      if (v < s0 || v > M) continue;
      const int64_t k = (v - s0) / G;
      assert(k < B);
      if (k < B) ++c[static_cast<size_t>(k)];
    }
  }
  int64_t kmax = 0;
  for (int k = 0; k < fig.counted; ++k) {
    if (c[static_cast<size_t>(k)] > fig.band_max) {
      fig.band_max = c[static_cast<size_t>(k)];
      kmax = k;
    }
  }
  fig.band_max_at = s0 + kmax * G;
  fig.drawn = true;

  QPainter painter(&m_image);
  if (fig.band_max != 0) {
    const QColor colour(255, 64, 160);
    for (int k = 0; k < fig.counted; ++k) {
      const int64_t y = (fig.band_max - c[static_cast<size_t>(k)]) * (H - 1) / fig.band_max;
      if (y >= H - 1) continue;
      painter.fillRect(QRect(kBandWidth * k, static_cast<int>(y), kBandWidth - 2, static_cast<int>(H - 1 - y)),
                       colour);
    }
  }
  painter.setPen(QColor(32, 255, 32));
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;
  const int textWidth = std::max(0, static_cast<int>(W) - 4);
  painter.drawText(QRect(4, 4, textWidth, 16), flags, SpanText(fig));
  painter.drawText(QRect(4, 20, textWidth, 16), flags, FrequencyText(fig));
  painter.drawText(QRect(4, 36, textWidth, 16), flags, BandsText(fig));
  m_figures = fig;
}

// ---- ZVBarControl ------------------------------------------------------------------

ZVBarControl::ZVBarControl(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent, false); }

void ZVBarControl::SetWidget(CRefCountPtrT<ZVWidget> widget) {
  m_widget = std::move(widget);
  if (m_widget && width() > 0) m_widget->SetDisplaySize(width(), height());
  update();
}

void ZVBarControl::paintEvent(QPaintEvent* /*event*/) {
  if (!m_widget || !isVisible() || m_widget->Image().isNull()) return;
  QPainter painter(this);
  // Each pixel is one piece's colour: no blending of neighbours.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(rect(), m_widget->Image());
}

void ZVBarControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_widget && event->size().width() > 0) {
    m_widget->SetDisplaySize(event->size().width(), event->size().height());
  }
}
