// The bars and the histogram: small images of a torrent's, a file's, a
// piece's or a peer's state, one pixel per piece (or chunk), scaled only when
// painted. The lists paint them into cells (ZVBarDelegate), the Stats and
// Histogram pages show them in a ZVBarControl.
//
//   widget                 source   image           redrawn when
//   ZVWidgetAvail          torrent  pieces x 16     the availability changed
//                                   (8192 at most)
//   ZVWidgetTorrentPieces  torrent  pieces x 3      per row: verified/checked,
//                                                   checked, active changed
//   ZVWidgetFilePieces     file     its pieces x 1  a piece of it was verified
//   ZVWidgetPieceChunks    piece    chunks x 1      received/requested changed
//   ZVWidgetPeerPieces     peer     pieces x 1      the peer's or our pieces changed
//   ZVWidgetHistogram      torrent  display size    the availability or the size changed
//
// Update() brings an image up to date and is cheap while nothing changed: each
// widget remembers the change counters of what it last drew, so the lists may
// call it for every visible cell at every paint. A redraw may mix values from
// just before and after an engine change; the next counter change corrects it.
//
// A widget holds a counted reference to its source for its whole life. The
// sources are small interfaces over the engine objects (Make*Source below),
// so that a widget can be drawn from plain bit fields as well.
//
// Main thread only: Update, the images and the display sizes.
//
// Usage in a list model (one widget per row, kept in the model's bar map):
//   auto bar = MakeRef<ZVWidgetPeerPieces>(MakePeerBarSource(peer));
//   ... in BarImage(): bar->Update(); return bar->Image();
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/bitfield.h"

class ZVTorrent;
class ZVFile;
class ZVPiece;
class ZVPeer;

// ---- Sources -------------------------------------------------------------------

// What the torrent's bars read: its availability counts (with the statistics
// the periodic run keeps) and its checked, verified and active pieces.
class IBarTorrentSource : public CRefCountT<> {
 public:
  virtual const CIntVector& Availability() const = 0;
  virtual const CBitField& Checked() const = 0;
  virtual const CBitField& Verified() const = 0;
  virtual const CBitField& Active() const = 0;
};

// A file's pieces: how many the file overlaps, whether its i-th is verified,
// and a counter that moves whenever one more of them is.
class IBarFileSource : public CRefCountT<> {
 public:
  virtual uint32_t PieceCount() const = 0;
  virtual bool IsVerified(uint32_t i) const = 0;
  virtual uint32_t ChangeCounter() const = 0;
};

// A piece's chunks: received and requested, and whether its check failed.
class IBarPieceSource : public CRefCountT<> {
 public:
  virtual const CBitField& Received() const = 0;
  virtual const CBitField& Requested() const = 0;
  virtual bool HashFailed() const = 0;
};

// A peer's pieces, and our verified pieces of the same torrent.
class IBarPeerSource : public CRefCountT<> {
 public:
  virtual const CBitField& Pieces() const = 0;
  virtual const CBitField& Verified() const = 0;
};

// The sources of the engine's objects (each holds a counted reference).
CRefCountPtrT<IBarTorrentSource> MakeTorrentBarSource(CRefCountPtrT<ZVTorrent> torrent);
CRefCountPtrT<IBarFileSource> MakeFileBarSource(CRefCountPtrT<ZVFile> file);
CRefCountPtrT<IBarPieceSource> MakePieceBarSource(CRefCountPtrT<ZVPiece> piece);
CRefCountPtrT<IBarPeerSource> MakePeerBarSource(CRefCountPtrT<ZVPeer> peer);

// ---- Widgets -------------------------------------------------------------------

// The base: an RGB32 image (null while either dimension is 0) and the size of
// the control that shows it (0 x 0 until a page's layout sets it).
class ZVWidget : public CRefCountT<> {
 public:
  // Brings the image up to date; cheap when nothing changed.
  virtual void Update() = 0;

  const QImage& Image() const { return m_image; }
  int DisplayWidth() const { return m_displayWidth; }
  int DisplayHeight() const { return m_displayHeight; }
  void SetDisplaySize(int width, int height);

  // How many times the image was (partly) drawn: a redraw costs this one, a
  // cheap Update nothing. For tests and benchmarks.
  uint64_t Redraws() const { return m_redraws; }

 protected:
  // (Re)creates the image when its size differs; true when it did.
  bool EnsureImage(int width, int height);
  void CountRedraw() { ++m_redraws; }

  QImage m_image;
  int m_displayWidth = 0;
  int m_displayHeight = 0;

 private:
  uint64_t m_redraws = 0;
};

// Availability bar: one 16-pixel column per piece. A column's height follows
// the piece's count between the lowest and highest counts; its colour the
// smoothed neighbourhood (red tones near rare pieces, blue near common ones);
// above it the background tells verified (green), checked (red) and unchecked
// (grey) by position.
//
// One column per piece up to kMaxColumns pieces; a larger torrent gets
// kMaxColumns columns, each showing the piece in its middle (the one painting
// at any narrower width would pick anyway), so that a million pieces cost
// half a megabyte and a few milliseconds instead of 64 MB and tens of them.
class ZVWidgetAvail final : public ZVWidget {
 public:
  static constexpr int kHeight = 16;
  static constexpr uint32_t kMaxColumns = 8192;
  explicit ZVWidgetAvail(CRefCountPtrT<IBarTorrentSource> source);
  void Update() override;
  // The image width for a torrent of this many pieces.
  static uint32_t ColumnsFor(uint32_t pieces);

 private:
  CRefCountPtrT<IBarTorrentSource> m_source;
  std::vector<int32_t> m_counts;
  std::vector<int64_t> m_smooth;
  std::vector<int> m_top;
  std::vector<QRgb> m_bar, m_background;
  uint32_t m_drawnAvail = 0;
  uint32_t m_drawnChecked = 0;
  uint32_t m_drawnVerified = 0;
};

// Torrent pieces bar, three rows: verified pieces (brighter below the checked
// count); progress (green verified share, blue share held by someone, red the
// rest); active pieces (white, with a grey margin that keeps a lone piece
// visible once the image is shrunk to the display width).
class ZVWidgetTorrentPieces final : public ZVWidget {
 public:
  static constexpr int kHeight = 3;
  explicit ZVWidgetTorrentPieces(CRefCountPtrT<IBarTorrentSource> source);
  void Update() override;

 private:
  CRefCountPtrT<IBarTorrentSource> m_source;
  uint32_t m_drawnVerified = 0;
  uint32_t m_drawnChecked = 0;
  uint32_t m_drawnActive = 0;
  int m_drawnMarginWidth = -1;
};

// A file's verified pieces: (96, 96, 224) verified, (240, 240, 240) not.
class ZVWidgetFilePieces final : public ZVWidget {
 public:
  explicit ZVWidgetFilePieces(CRefCountPtrT<IBarFileSource> source);
  void Update() override;

 private:
  CRefCountPtrT<IBarFileSource> m_source;
  uint32_t m_drawn = 0;
};

// A piece's chunks by (received, requested): green both, yellow received only
// (found on disk), blue requested only, light grey neither; all red after a
// failed check.
class ZVWidgetPieceChunks final : public ZVWidget {
 public:
  explicit ZVWidgetPieceChunks(CRefCountPtrT<IBarPieceSource> source);
  void Update() override;

 private:
  CRefCountPtrT<IBarPieceSource> m_source;
  uint32_t m_drawnReceived = 0;
  uint32_t m_drawnRequested = 0;
  bool m_drawnFailed = false;
};

// A peer's pieces: (64, 96, 224) where it has the piece, (240, 240, 224) not.
class ZVWidgetPeerPieces final : public ZVWidget {
 public:
  explicit ZVWidgetPeerPieces(CRefCountPtrT<IBarPeerSource> source);
  void Update() override;

 private:
  CRefCountPtrT<IBarPeerSource> m_source;
  uint32_t m_drawnPieces = 0;
  uint32_t m_drawnVerified = 0;
};

// What the histogram last drew (for its texts and for tests).
struct SHistogramFigures {
  int bands = 0;            // B
  int64_t grouping = 0;     // G
  int64_t start = 0;        // s0
  int32_t max = 0;          // M, the highest count
  int64_t band_max = 0;     // cmax
  int64_t band_max_at = 0;  // s0 + kmax * G
  int counted = 0;          // bands counted (drawn)
  bool drawn = false;       // false: no bands at all (narrower than 3 px, or no pieces)
};

// Availability histogram, as large as its control: bands of 11 pixels (9 of
// bar, 2 of gap) over the range of counts, each as tall as its number of
// pieces relative to the fullest band, on black, with three lines of text.
// A control narrower than 3 pixels has no room for a band: it is black.
class ZVWidgetHistogram final : public ZVWidget {
 public:
  static constexpr int kBandWidth = 11;
  explicit ZVWidgetHistogram(CRefCountPtrT<IBarTorrentSource> source);
  void Update() override;
  const SHistogramFigures& Figures() const { return m_figures; }
  // The three texts of the figures, top to bottom.
  static QString SpanText(const SHistogramFigures& f);
  static QString FrequencyText(const SHistogramFigures& f);
  static QString BandsText(const SHistogramFigures& f);

 private:
  CRefCountPtrT<IBarTorrentSource> m_source;
  bool m_busy = false;
  int m_madeWidth = 0;
  int m_madeHeight = 0;
  uint32_t m_drawnAvail = 0;
  SHistogramFigures m_figures;
  std::vector<int32_t> m_counts;
};

// ---- The control -----------------------------------------------------------------

// Shows one widget's image stretched over the whole control, without
// smoothing (each pixel stays one piece's colour). Without a widget, or while
// hidden, it paints nothing. A resize sets the widget's display size to the
// control's size; painting does not Update the widget (its page does).
class ZVBarControl : public QWidget {
 public:
  explicit ZVBarControl(QWidget* parent = nullptr);
  void SetWidget(CRefCountPtrT<ZVWidget> widget);
  const CRefCountPtrT<ZVWidget>& Widget() const { return m_widget; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  CRefCountPtrT<ZVWidget> m_widget;
};
