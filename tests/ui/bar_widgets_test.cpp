// The bar images pixel by pixel, from plain bit fields and counts: each
// widget's colours at chosen positions (the documented examples, no pieces,
// one pixel, an active piece at either end, a failed check), the caching by
// change counters (an Update without a change leaves the image alone), the
// histogram's bands and texts, and the bar control's painting.
#include "ui/bar_widgets.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QImage>

#include <functional>
#include <vector>

namespace {

// An expected colour in plain integers, so case tables can list it in braces. It has no alpha
// part, and PixelIs compares red, green and blue only.
struct SColour {
  int r, g, b;
};

::testing::AssertionResult PixelIs(const QImage& image, int x, int y, SColour c) {
  // The null check and the range check come before pixel(), because QImage gives no usable colour
  // outside its bounds. A wrongly sized image then fails with its real size in the message instead
  // of with a random colour.
  if (image.isNull()) return ::testing::AssertionFailure() << "no image";
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) {
    return ::testing::AssertionFailure()
           << "(" << x << ", " << y << ") outside " << image.width() << "x" << image.height();
  }
  const QRgb p = image.pixel(x, y);
  if (qRed(p) == c.r && qGreen(p) == c.g && qBlue(p) == c.b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is (" << qRed(p) << ", " << qGreen(p)
                                       << ", " << qBlue(p) << "), expected (" << c.r << ", " << c.g << ", " << c.b
                                       << ")";
}

// Only sets bits and clears none itself, so the tests call it on fields that have no bit set yet.
// Set's result is of no interest here.
void SetWhere(CBitField& field, uint32_t n, const std::function<bool(uint32_t)>& on) {
  field.Resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (on(i)) (void)field.Set(i);
  }
}

// A torrent's figures as plain fields; the statistics are kept current as
// the torrent's periodic run keeps them.
class CFakeTorrent final : public IBarTorrentSource {
 public:
  // Starts with n pieces that nobody holds and with nothing checked, verified or active. The
  // counts and the three fields get the same size, so one piece index is valid in each of them.
  explicit CFakeTorrent(uint32_t n) {
    availability.Assign(n);
    (void)availability.Statistics();
    checked.Resize(n);
    verified.Resize(n);
    active.Resize(n);
  }
  // Replaces the counts only. The bit fields keep the size from the constructor, so callers pass
  // exactly as many counts as the torrent has pieces.
  void SetCounts(const std::vector<int32_t>& counts) {
    availability.Assign(counts);
    (void)availability.Statistics();
  }
  // The accessors hand out references to the public fields below. A test can change a field
  // directly, and the bar sees the change and its moved counter at the next Update.
  const CIntVector& Availability() const override { return availability; }
  const CBitField& Checked() const override { return checked; }
  const CBitField& Verified() const override { return verified; }
  const CBitField& Active() const override { return active; }

  CIntVector availability;
  CBitField checked, verified, active;
};

// A vector<bool> carries no change counter, so the fake has a separate one. Changing verified
// alone is invisible to the bar until the test also moves the counter.
class CFakeFile final : public IBarFileSource {
 public:
  uint32_t PieceCount() const override { return static_cast<uint32_t>(verified.size()); }
  // at() throws for an index past the end, so a bar that asked for more than PieceCount() pieces
  // would fail the test rather than read stray memory.
  bool IsVerified(uint32_t i) const override { return verified.at(i); }
  uint32_t ChangeCounter() const override { return counter; }
  std::vector<bool> verified;
  uint32_t counter = 1;
};

// The two fields bring their own change counters, but failed is a plain flag without one. The bar
// therefore has to compare the flag itself to notice a failed check.
class CFakePiece final : public IBarPieceSource {
 public:
  const CBitField& Received() const override { return received; }
  const CBitField& Requested() const override { return requested; }
  bool HashFailed() const override { return failed; }
  CBitField received, requested;
  bool failed = false;
};

// Pieces are what the peer has, verified is what we have ourselves. Both must have the same size,
// and a change to either one makes the bar redraw.
class CFakePeer final : public IBarPeerSource {
 public:
  const CBitField& Pieces() const override { return pieces; }
  const CBitField& Verified() const override { return verified; }
  CBitField pieces, verified;
};

// A colour that none of the expected bar colours equals. A pixel that still shows it after an
// Update was not drawn again.
constexpr SColour kMarker{1, 2, 3};
// Paints over the widget's own image through the const reference that Image() returns. No change
// counter moves, so the next Update has no reason to redraw, and whatever it does repaint stands
// out against the marker.
void Mark(ZVWidget& w) { const_cast<QImage&>(w.Image()).fill(qRgb(kMarker.r, kMarker.g, kMarker.b)); }

// ---- Availability bar -------------------------------------------------------------

TEST(AvailabilityBar, EqualCountsFillEveryColumnWithTheCommonColour) {
  // With equal counts the minimum is the maximum, so there is no scale to show: the colour and the
  // full height are the same for 1 as for 16384. Rows 0, 7 and 15 prove that the column reaches
  // from top to bottom.
  for (int32_t a : {1, 3, 77, 16384}) {
    SCOPED_TRACE(a);
    auto t = MakeRef<CFakeTorrent>(40);
    t->SetCounts(std::vector<int32_t>(40, a));
    ZVWidgetAvail bar(t);
    bar.Update();
    ASSERT_EQ(bar.Image().width(), 40);
    ASSERT_EQ(bar.Image().height(), 16);
    for (int x : {0, 17, 39}) {
      for (int y : {0, 7, 15}) EXPECT_TRUE(PixelIs(bar.Image(), x, y, {0, 127, 254}));
    }
  }
}

// All counts are equal here too, but zero is a case of its own: instead of full columns only row
// 15 is coloured, and the unchecked background shows from row 14 up.
TEST(AvailabilityBar, NoCountsLeaveOneRedPixelAtTheBottomOfEachColumn) {
  auto t = MakeRef<CFakeTorrent>(12);
  ZVWidgetAvail bar(t);
  bar.Update();
  for (int x : {0, 5, 11}) {
    EXPECT_TRUE(PixelIs(bar.Image(), x, 15, {255, 0, 0}));
    EXPECT_TRUE(PixelIs(bar.Image(), x, 14, {224, 224, 224}));
    EXPECT_TRUE(PixelIs(bar.Image(), x, 0, {224, 224, 224}));
  }
}

TEST(AvailabilityBar, BackgroundFollowsTheCheckedAndVerifiedCountsByPosition) {
  // Six pieces checked (at the end), three of them verified: positions below 3
  // are green, 3 to 5 red, from 6 on grey, whichever pieces they are.
  auto t = MakeRef<CFakeTorrent>(10);
  SetWhere(t->checked, 10, [](uint32_t i) { return i >= 4; });
  // Pieces 0, 7, 8 and 9 are verified, but only 7, 8 and 9 are checked as well, which gives 3.
  // Counting the verified field alone would give 4 and turn position 3 green.
  SetWhere(t->verified, 10, [](uint32_t i) { return i >= 7 || i == 0; });  // 0 is verified but not checked
  ZVWidgetAvail bar(t);
  bar.Update();
  // The positions sit on both sides of each border: 2 and 3 around the verified count, 5 and 6
  // around the checked count. Row 0 shows plain background because no piece is held.
  const struct {
    int x;
    SColour background;
  } cases[] = {{0, {160, 255, 160}}, {2, {160, 255, 160}}, {3, {255, 160, 160}},
               {5, {255, 160, 160}}, {6, {224, 224, 224}}, {9, {224, 224, 224}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(PixelIs(bar.Image(), c.x, 0, c.background));
  }
}

TEST(AvailabilityBar, ColumnHeightFollowsTheCount) {
  // Counts 0 to 8: q = 0, g = 15.99 / 8, so h = trunc(a * 1.99875).
  std::vector<int32_t> counts = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  auto t = MakeRef<CFakeTorrent>(9);
  t->SetCounts(counts);
  ZVWidgetAvail bar(t);
  bar.Update();
  const QImage& img = bar.Image();
  const QRgb background = qRgb(224, 224, 224);
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    // The expectation uses float arithmetic and truncation. Count 3 gives 5.996, so h = 5 and the
    // bar starts at row 10; count 8 gives 15.99, so h = 15 and the bar starts at row 0. A factor
    // of 16 would put the highest count one row above the image.
    const int h = static_cast<int>(static_cast<float>(k) * (15.99f / 8));
    const int top = 15 - h;
    EXPECT_NE(img.pixel(k, top), background);
    // The highest count reaches row 0, where there is no row above to compare.
    if (top > 0) {
      EXPECT_EQ(img.pixel(k, top - 1), background);
    }
  }
  EXPECT_EQ(img.pixel(8, 0), img.pixel(8, 15));  // the highest count: the whole column
}

// A single count is its own minimum and maximum, so it gets the full column in the common colour.
// With no pieces there is nothing to size an image by: it stays null and no redraw is counted.
TEST(AvailabilityBar, OnePieceAndNoPieces) {
  auto one = MakeRef<CFakeTorrent>(1);
  one->SetCounts({5});
  ZVWidgetAvail bar(one);
  bar.Update();
  EXPECT_EQ(bar.Image().width(), 1);
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {0, 127, 254}));

  auto none = MakeRef<CFakeTorrent>(0);
  ZVWidgetAvail empty(none);
  empty.Update();
  EXPECT_TRUE(empty.Image().isNull());
  EXPECT_EQ(empty.Redraws(), 0u);
}

TEST(AvailabilityBar, ALargeTorrentGetsOneColumnPerSampledPiece) {
  // 100,000 pieces: kMaxColumns columns, each the piece in its middle. The
  // second half is held by 8 peers, the first by none; the first 30,000
  // pieces are checked.
  constexpr uint32_t kPieces = 100000;
  std::vector<int32_t> counts(kPieces, 0);
  for (uint32_t i = kPieces / 2; i < kPieces; ++i) counts[i] = 8;
  auto t = MakeRef<CFakeTorrent>(kPieces);
  t->SetCounts(counts);
  SetWhere(t->checked, kPieces, [](uint32_t i) { return i < 30000; });
  ZVWidgetAvail bar(t);
  bar.Update();
  const int columns = static_cast<int>(ZVWidgetAvail::kMaxColumns);
  // The image is capped at the maximum number of columns. Below that limit each piece keeps a
  // column of its own, as the 500 pieces show.
  ASSERT_EQ(bar.Image().width(), columns);
  ASSERT_EQ(ZVWidgetAvail::ColumnsFor(kPieces), ZVWidgetAvail::kMaxColumns);
  ASSERT_EQ(ZVWidgetAvail::ColumnsFor(500), 500u);
  const QImage& img = bar.Image();
  // Left: empty columns (one bar pixel), checked background up to 30,000
  // pieces (column 2457), unchecked after; right: whole columns of bar.
  EXPECT_TRUE(PixelIs(img, 0, 0, {255, 160, 160}));
  // Column 2457 holds the border between checked and unchecked, so the test looks at the columns
  // on either side of it and leaves the border column open.
  EXPECT_TRUE(PixelIs(img, 2456, 0, {255, 160, 160}));
  EXPECT_TRUE(PixelIs(img, 2458, 0, {224, 224, 224}));
  // Column 4000 samples a piece from the half nobody holds, so only its bottom pixel belongs to
  // the bar. Column 6000 samples a count of 8, the maximum, and is filled to the top.
  EXPECT_TRUE(PixelIs(img, 4000, 14, {224, 224, 224}));
  EXPECT_NE(img.pixel(4000, 15), qRgb(224, 224, 224));
  EXPECT_EQ(img.pixel(columns - 1, 0), img.pixel(columns - 1, 15));
  EXPECT_EQ(img.pixel(6000, 0), img.pixel(6000, 15));
  EXPECT_NE(img.pixel(6000, 0), qRgb(224, 224, 224));
}

TEST(AvailabilityBar, RedrawsOnlyWhenACounterMoved) {
  auto t = MakeRef<CFakeTorrent>(20);
  t->SetCounts(std::vector<int32_t>(20, 2));
  ZVWidgetAvail bar(t);
  bar.Update();
  EXPECT_EQ(bar.Redraws(), 1u);
  Mark(bar);
  bar.Update();
  EXPECT_EQ(bar.Redraws(), 1u);
  EXPECT_TRUE(PixelIs(bar.Image(), 10, 8, kMarker));

  (void)t->availability.AddAt(3, 1);  // the availability moved
  bar.Update();
  EXPECT_EQ(bar.Redraws(), 2u);
  // Column 10 still has count 2, but the new maximum of 3 changes the scale for the whole bar. The
  // test asks only that the marker is gone, not for a certain colour.
  EXPECT_FALSE(PixelIs(bar.Image(), 10, 8, kMarker));

  Mark(bar);
  (void)t->checked.Set(0);  // the background moved
  bar.Update();
  EXPECT_EQ(bar.Redraws(), 3u);
  EXPECT_FALSE(PixelIs(bar.Image(), 10, 8, kMarker));
}

// ---- Torrent pieces bar ---------------------------------------------------------

TEST(TorrentPiecesBar, SettledMiddleRowIsAProgressBar) {
  // 100 pieces, all checked, 40 verified (the last 40), 70 held by someone:
  // 40 green, 30 blue, 30 red, by position.
  auto t = MakeRef<CFakeTorrent>(100);
  SetWhere(t->checked, 100, [](uint32_t) { return true; });
  SetWhere(t->verified, 100, [](uint32_t i) { return i >= 60; });
  std::vector<int32_t> counts(100, 0);
  // Spreads 70 held pieces without hitting one twice: the first term picks the tens digit and i /
  // 10 the units digit, 0 to 6. For i = 37 that is 70 + 3 = 73. As the held pieces are scattered,
  // a solid blue stretch can only come from counting them.
  for (int i = 0; i < 70; ++i) counts[static_cast<size_t>(i * 10 % 100 + i / 10)] = 1;
  t->SetCounts(counts);
  ZVWidgetTorrentPieces bar(t);
  bar.Update();  // remembers the checked counter
  bar.Update();  // unchanged since: settled
  // A reference, not a copy: it also shows what the later Update draws into the widget's image.
  const QImage& img = bar.Image();
  ASSERT_EQ(img.width(), 100);
  ASSERT_EQ(img.height(), 3);
  for (int x = 0; x < 100; ++x) {
    SCOPED_TRACE(x);
    const SColour want = x < 40 ? SColour{0, 224, 0} : (x < 70 ? SColour{0, 0, 224} : SColour{255, 0, 0});
    EXPECT_TRUE(PixelIs(img, x, 1, want));
  }

  // Every piece held somewhere (the minimum above 0): no red at all.
  t->SetCounts(std::vector<int32_t>(100, 2));
  // The checked counter has not moved since the last Update, so the row stays in its settled form.
  // Position 99 was red before and must now be blue, since no piece is without a holder.
  bar.Update();
  EXPECT_TRUE(PixelIs(img, 50, 1, {0, 0, 224}));
  EXPECT_TRUE(PixelIs(img, 99, 1, {0, 0, 224}));
}

TEST(TorrentPiecesBar, WhileCheckingTheMiddleRowShowsRangesAndCheckedPieces) {
  // 50 of 100 checked (the even ones), 20 of them verified, 30 pieces held:
  // V = 20, A = 30, C = 50.
  auto t = MakeRef<CFakeTorrent>(100);
  // The row is drawn after a single Update, with no earlier checked counter to match, so the bar
  // treats the torrent as still being checked.
  SetWhere(t->checked, 100, [](uint32_t i) { return i % 2 == 0; });
  SetWhere(t->verified, 100, [](uint32_t i) { return i % 2 == 0 && i < 40; });
  std::vector<int32_t> counts(100, 0);
  for (int i = 0; i < 30; ++i) counts[static_cast<size_t>(99 - i)] = 3;
  t->SetCounts(counts);
  ZVWidgetTorrentPieces bar(t);
  bar.Update();
  // Position picks the hue: green below 20, blue below 30, red below 50, grey from there on. The
  // piece's own checked bit picks the brightness, so even positions are bright and odd ones dim.
  // Position 24 is bright blue although the held pieces are 70 to 99.
  const struct {
    int x;
    SColour c;
  } row1[] = {{0, {96, 255, 96}},  {1, {64, 128, 64}},  {24, {96, 96, 255}},   {25, {64, 64, 128}},
              {40, {255, 96, 96}}, {41, {128, 64, 64}}, {60, {224, 224, 224}}, {61, {96, 96, 96}}};
  for (const auto& c : row1) {
    SCOPED_TRACE(c.x);
    EXPECT_TRUE(PixelIs(bar.Image(), c.x, 1, c.c));
  }
  // Row 0: verified or not, brighter below the checked count.
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {32, 224, 32}));
  // Row 0 takes green or red from the piece itself, but its brightness from the position against
  // the checked count of 50. Piece 48 is unverified and bright, piece 50 is unverified and dim.
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {224, 32, 32}));
  EXPECT_TRUE(PixelIs(bar.Image(), 48, 0, {224, 32, 32}));
  EXPECT_TRUE(PixelIs(bar.Image(), 50, 0, {160, 64, 64}));
  (void)t->verified.Set(70);
  bar.Update();
  // Piece 70 is checked, yet its green is the dim one, because position 70 lies beyond the checked
  // count.
  EXPECT_TRUE(PixelIs(bar.Image(), 70, 0, {64, 160, 64}));
}

TEST(TorrentPiecesBar, ActivePiecesGetAMarginThatSurvivesShrinking) {
  // 10,000 pieces shown 500 pixels wide: a margin of (10000 / 500) * 2 = 40.
  struct SCase {
    uint32_t active;
    // The margin is cut off at the ends of the image: piece 0 has grey only to its right, up to
    // 40, and piece 9999 only to its left, from 9959.
    int white, grey_from, grey_to;  // grey positions [from, to], white in between
  } cases[] = {{5000, 5000, 4960, 5040}, {0, 0, 0, 40}, {9999, 9999, 9959, 9999}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.active);
    auto t = MakeRef<CFakeTorrent>(10000);
    (void)t->active.Set(c.active);
    ZVWidgetTorrentPieces bar(t);
    // The margin is worked out from the display width, so the size must be set before the Update
    // that draws the row.
    bar.SetDisplaySize(500, 28);
    bar.Update();
    const QImage& img = bar.Image();
    EXPECT_TRUE(PixelIs(img, c.white, 2, {255, 255, 255}));
    for (int x = c.grey_from; x <= c.grey_to; ++x) {
      if (x != c.white) {
        EXPECT_TRUE(PixelIs(img, x, 2, {160, 160, 160})) << x;
      }
    }
    // Where the margin touches an end of the image there is no neighbouring pixel to check.
    if (c.grey_from > 0) {
      EXPECT_TRUE(PixelIs(img, c.grey_from - 1, 2, {32, 32, 32}));
    }
    if (c.grey_to < 9999) {
      EXPECT_TRUE(PixelIs(img, c.grey_to + 1, 2, {32, 32, 32}));
    }
  }
}

TEST(TorrentPiecesBar, RunsOfActivePiecesAndNoDisplayWidth) {
  auto t = MakeRef<CFakeTorrent>(1000);
  for (uint32_t i = 100; i < 105; ++i) (void)t->active.Set(i);
  ZVWidgetTorrentPieces bar(t);
  bar.Update();  // display width 0: no margin
  EXPECT_TRUE(PixelIs(bar.Image(), 99, 2, {32, 32, 32}));
  EXPECT_TRUE(PixelIs(bar.Image(), 102, 2, {255, 255, 255}));
  EXPECT_TRUE(PixelIs(bar.Image(), 105, 2, {32, 32, 32}));

  // The margin is (1000 / 250) * 2 = 8, so the run 100 to 104 gets grey from 92 to 112. No counter
  // has moved since the last Update; the new width alone must cause the redraw.
  bar.SetDisplaySize(250, 28);  // margin 8: the new width redraws the row
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 92, 2, {160, 160, 160}));
  EXPECT_TRUE(PixelIs(bar.Image(), 91, 2, {32, 32, 32}));
  EXPECT_TRUE(PixelIs(bar.Image(), 112, 2, {160, 160, 160}));
  EXPECT_TRUE(PixelIs(bar.Image(), 113, 2, {32, 32, 32}));
}

TEST(TorrentPiecesBar, UnchangedCountersRedrawOnlyTheSettledMiddleRow) {
  auto t = MakeRef<CFakeTorrent>(30);
  SetWhere(t->checked, 30, [](uint32_t) { return true; });
  SetWhere(t->verified, 30, [](uint32_t i) { return i < 10; });
  (void)t->active.Set(20);
  ZVWidgetTorrentPieces bar(t);
  // The first Update remembers the checked counter and the second finds it unchanged, which
  // settles the middle row. Only then does the marker show what an idle Update repaints: row 1,
  // while rows 0 and 2 keep it.
  bar.Update();
  bar.Update();
  Mark(bar);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 5, 0, kMarker));
  EXPECT_TRUE(PixelIs(bar.Image(), 5, 2, kMarker));
  EXPECT_TRUE(PixelIs(bar.Image(), 5, 1, {0, 224, 0}));

  (void)t->active.Set(21);
  bar.Update();
  // The rows are cached apart from each other: an active piece redraws row 2 and leaves the marker
  // in row 0, which waits for the verified field to change.
  EXPECT_TRUE(PixelIs(bar.Image(), 5, 0, kMarker));
  EXPECT_TRUE(PixelIs(bar.Image(), 21, 2, {255, 255, 255}));
  (void)t->verified.Set(10);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 10, 0, {32, 224, 32}));
}

TEST(TorrentPiecesBar, NoPiecesNoImage) {
  auto t = MakeRef<CFakeTorrent>(0);
  ZVWidgetTorrentPieces bar(t);
  bar.SetDisplaySize(300, 28);
  bar.Update();
  EXPECT_TRUE(bar.Image().isNull());
}

// ---- File, piece and peer bars -----------------------------------------------------

TEST(FilePiecesBar, VerifiedPiecesAndCaching) {
  auto f = MakeRef<CFakeFile>();
  f->verified = {true, false, false, true};
  ZVWidgetFilePieces bar(f);
  bar.Update();
  ASSERT_EQ(bar.Image().width(), 4);
  ASSERT_EQ(bar.Image().height(), 1);
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {96, 96, 224}));
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {240, 240, 240}));
  EXPECT_TRUE(PixelIs(bar.Image(), 3, 0, {96, 96, 224}));
  Mark(bar);
  f->verified[1] = true;  // without its counter: not seen yet
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, kMarker));
  ++f->counter;
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {96, 96, 224}));

  // A file without pieces gives a null image, as a torrent without pieces does.
  auto none = MakeRef<CFakeFile>();
  ZVWidgetFilePieces empty(none);
  empty.Update();
  EXPECT_TRUE(empty.Image().isNull());
}

TEST(PieceChunksBar, ColoursByReceivedAndRequested) {
  auto p = MakeRef<CFakePiece>();
  // Chunk 0: received and requested; 1: found on disk (received only);
  // 2: requested, not yet here; 3: neither.
  SetWhere(p->received, 4, [](uint32_t i) { return i < 2; });
  SetWhere(p->requested, 4, [](uint32_t i) { return i == 0 || i == 2; });
  ZVWidgetPieceChunks bar(p);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {96, 240, 96}));
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {240, 255, 96}));
  EXPECT_TRUE(PixelIs(bar.Image(), 2, 0, {96, 96, 240}));
  EXPECT_TRUE(PixelIs(bar.Image(), 3, 0, {240, 240, 240}));

  Mark(bar);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 2, 0, kMarker));
  (void)p->received.Set(2);
  bar.Update();
  // Chunk 2 was requested before it arrived, so it turns green; a chunk received without a request
  // would turn yellow like chunk 1.
  EXPECT_TRUE(PixelIs(bar.Image(), 2, 0, {96, 240, 96}));
}

TEST(PieceChunksBar, AFailedCheckIsAllRedWhateverTheBits) {
  auto p = MakeRef<CFakePiece>();
  SetWhere(p->received, 3, [](uint32_t i) { return i != 1; });
  SetWhere(p->requested, 3, [](uint32_t i) { return i == 0; });
  ZVWidgetPieceChunks bar(p);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {96, 240, 96}));
  p->failed = true;  // no counter moves with the state
  bar.Update();
  // The failure overrides each of the chunk states: 0 was received and requested, 1 neither, 2
  // received only.
  for (int x = 0; x < 3; ++x) EXPECT_TRUE(PixelIs(bar.Image(), x, 0, {255, 96, 96}));
}

TEST(PeerPiecesBar, PiecesOfThePeerAndCaching) {
  auto p = MakeRef<CFakePeer>();
  SetWhere(p->pieces, 5, [](uint32_t i) { return i == 1 || i == 4; });
  // Sized like the peer's pieces, so that setting bit 2 further down is in range.
  p->verified.Resize(5);
  ZVWidgetPeerPieces bar(p);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 0, 0, {240, 240, 224}));
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {64, 96, 224}));
  EXPECT_TRUE(PixelIs(bar.Image(), 4, 0, {64, 96, 224}));
  Mark(bar);
  bar.Update();
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, kMarker));
  EXPECT_EQ(bar.Redraws(), 1u);
  (void)p->verified.Set(2);  // our own pieces moved
  bar.Update();
  // The peer's own pieces have not changed, but the bar follows the counter of our verified field
  // as well and draws again. Pixel 1 gets the same colour back in place of the marker.
  EXPECT_EQ(bar.Redraws(), 2u);
  EXPECT_TRUE(PixelIs(bar.Image(), 1, 0, {64, 96, 224}));
}

// ---- Histogram -------------------------------------------------------------------

bool IsTextGreen(QRgb p) { return qGreen(p) > 150 && qRed(p) < 120 && qBlue(p) < 120; }
// QRect's right() and bottom() are the last column and row inside the area, hence the <= in both
// loops. The area must lie within the image, as pixel() is called unchecked. The bars' magenta has
// too little green to count as text.
int GreenPixels(const QImage& img, QRect area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += IsTextGreen(img.pixel(x, y)) ? 1 : 0;
  }
  return n;
}

TEST(Histogram, ThreeHundredPixelsAndCountsTwoToNine) {
  // 28 bands of one count each from 0; bands 0 and 1 empty; count 5 the
  // fullest with 3 pieces, the others 1.
  std::vector<int32_t> counts = {2, 3, 4, 5, 5, 5, 6, 7, 8, 9};
  auto t = MakeRef<CFakeTorrent>(10);
  t->SetCounts(counts);
  ZVWidgetHistogram h(t);
  h.SetDisplaySize(300, 100);
  h.Update();
  const SHistogramFigures& f = h.Figures();
  EXPECT_EQ(f.bands, 28);
  EXPECT_EQ(f.grouping, 1);
  EXPECT_EQ(f.start, 0);
  EXPECT_EQ(f.counted, 10);
  EXPECT_EQ(ZVWidgetHistogram::SpanText(f), "X (Availability) Span: 0-9");
  EXPECT_EQ(ZVWidgetHistogram::FrequencyText(f), "Y (Frequency) Max: 3 @ 5");
  EXPECT_EQ(ZVWidgetHistogram::BandsText(f), "Bands: 28, Grouping: 1");

  const QImage& img = h.Image();
  ASSERT_EQ(img.size(), QSize(300, 100));
  const SColour magenta{255, 64, 160}, black{0, 0, 0};
  EXPECT_TRUE(PixelIs(img, 4, 98, black));     // band 0: no piece
  EXPECT_TRUE(PixelIs(img, 15, 98, black));    // band 1
  // Bands start every 11 pixels with a bar of nine and a gap of two, so band 2 covers columns 22
  // to 30 and its gap 31 and 32.
  EXPECT_TRUE(PixelIs(img, 22, 98, magenta));  // band 2, first column
  EXPECT_TRUE(PixelIs(img, 30, 98, magenta));  // band 2, last column
  EXPECT_TRUE(PixelIs(img, 31, 98, black));    // the gap
  EXPECT_TRUE(PixelIs(img, 22, 99, black));    // the bottom row stays free
  EXPECT_TRUE(PixelIs(img, 22, 66, magenta));  // c = 1: from (3 - 1) * 99 / 3 = 66
  EXPECT_TRUE(PixelIs(img, 22, 65, black));
  // Band 5 covers columns 55 to 63. With c = 3 the top row is (3 - 3) * 99 / 3 = 0, so the fullest
  // band reaches the upper edge.
  EXPECT_TRUE(PixelIs(img, 59, 60, magenta));  // band 5, c = 3: the whole height
  EXPECT_TRUE(PixelIs(img, 59, 0, magenta));
  EXPECT_TRUE(PixelIs(img, 115, 98, black));  // band 10: past the highest count
  // The three text lines are green, the rest of the top-right is black.
  EXPECT_GT(GreenPixels(img, QRect(4, 4, 200, 14)), 10);
  EXPECT_GT(GreenPixels(img, QRect(4, 20, 200, 14)), 10);
  EXPECT_GT(GreenPixels(img, QRect(4, 36, 200, 14)), 10);
  // The area starts at column 120, to the right of the last filled band (9, columns 99 to 107) and
  // below the text lines.
  EXPECT_EQ(GreenPixels(img, QRect(120, 60, 170, 39)), 0);
}

TEST(Histogram, NoPieceAvailableIsBlackWithItsTexts) {
  auto t = MakeRef<CFakeTorrent>(50);
  ZVWidgetHistogram h(t);
  h.SetDisplaySize(200, 80);
  h.Update();
  EXPECT_EQ(h.Figures().counted, 0);
  EXPECT_EQ(ZVWidgetHistogram::SpanText(h.Figures()), "X (Availability) Span: 0-0");
  EXPECT_GT(GreenPixels(h.Image(), QRect(4, 4, 150, 14)), 10);
  // Row 78 lies just above the free bottom row, where even the lowest bar would show. Steps of 7
  // are smaller than a bar's nine pixels, so no bar could slip between the sampled columns.
  for (int x = 0; x < 200; x += 7) EXPECT_TRUE(PixelIs(h.Image(), x, 78, {0, 0, 0}));
}

TEST(Histogram, NarrowerThanThreePixelsIsBlack) {
  for (int width : {1, 2}) {
    SCOPED_TRACE(width);
    auto t = MakeRef<CFakeTorrent>(20);
    t->SetCounts(std::vector<int32_t>(20, 4));
    ZVWidgetHistogram h(t);
    h.SetDisplaySize(width, 50);
    h.Update();
    EXPECT_EQ(h.Figures().bands, 0);
    EXPECT_FALSE(h.Figures().drawn);
    // Without a band nothing is drawn, yet the image exists in the display size and is filled with
    // black.
    for (int y = 0; y < 50; y += 5) EXPECT_TRUE(PixelIs(h.Image(), width - 1, y, {0, 0, 0}));
  }
  // Three pixels: one band, nine wide, clipped to the image.
  auto t = MakeRef<CFakeTorrent>(20);
  t->SetCounts(std::vector<int32_t>(20, 4));
  ZVWidgetHistogram h(t);
  h.SetDisplaySize(3, 50);
  h.Update();
  EXPECT_EQ(h.Figures().bands, 1);
  EXPECT_TRUE(PixelIs(h.Image(), 2, 48, {255, 64, 160}));
}

TEST(Histogram, TallBandsOfManyPiecesDoNotOverflow) {
  // 1,500,000 pieces in one band and one in another, 1,500 pixels tall: the
  // height product is above 2^31.
  constexpr uint32_t kPieces = 1500001;
  std::vector<int32_t> counts(kPieces, 2);
  // Leaves 1,500,000 pieces with count 2 and a single one with count 1.
  counts[7] = 1;
  auto t = MakeRef<CFakeTorrent>(kPieces);
  t->SetCounts(counts);
  ZVWidgetHistogram h(t);
  h.SetDisplaySize(40, 1500);
  h.Update();
  const SHistogramFigures& f = h.Figures();
  ASSERT_EQ(f.bands, 4);
  EXPECT_EQ(f.band_max, 1500000);
  // The product is 1,499,999 * 1499 = 2,248,498,501, too large for a signed 32-bit integer.
  // Divided by 1,500,000 it gives row 1498, the lowest row a bar may use, so the lone piece shows
  // as exactly one pixel.
  const int64_t lone = (f.band_max - 1) * 1499 / f.band_max;  // 1498
  const int bandOfOne = static_cast<int>((1 - f.start) / f.grouping);
  // The middle column of the band's nine-pixel bar: 11 pixels per band, plus 4.
  const int x = bandOfOne * 11 + 4;
  EXPECT_TRUE(PixelIs(h.Image(), x, static_cast<int>(lone), {255, 64, 160}));
  EXPECT_TRUE(PixelIs(h.Image(), x, static_cast<int>(lone) - 1, {0, 0, 0}));
}

TEST(Histogram, RedrawsOnACounterChangeOrANewSize) {
  auto t = MakeRef<CFakeTorrent>(30);
  t->SetCounts(std::vector<int32_t>(30, 3));
  ZVWidgetHistogram h(t);
  h.Update();  // no display size yet: no image
  EXPECT_TRUE(h.Image().isNull());
  h.SetDisplaySize(120, 60);
  h.Update();
  EXPECT_EQ(h.Image().size(), QSize(120, 60));
  // The later checks compare with this number, so they do not depend on how the earlier Update
  // without a size was counted.
  const uint64_t drawn = h.Redraws();
  Mark(h);
  h.Update();
  EXPECT_EQ(h.Redraws(), drawn);
  EXPECT_TRUE(PixelIs(h.Image(), 100, 50, kMarker));

  h.SetDisplaySize(150, 60);  // a new size: a new image, drawn at once
  h.Update();
  EXPECT_EQ(h.Image().size(), QSize(150, 60));
  EXPECT_EQ(h.Redraws(), drawn + 1);
  Mark(h);
  (void)t->availability.AddAt(0, 1);
  h.Update();
  EXPECT_EQ(h.Redraws(), drawn + 2);
  EXPECT_FALSE(PixelIs(h.Image(), 140, 50, kMarker));
}

// ---- Bar control -------------------------------------------------------------------

TEST(BarControl, StretchesTheImageWithoutSmoothingAndSetsTheDisplaySize) {
  auto f = MakeRef<CFakeFile>();
  f->verified = {true, false};
  auto bar = MakeRef<ZVWidgetFilePieces>(f);
  bar->Update();
  QWidget window;
  window.resize(200, 40);
  // The window owns the control as its Qt parent and deletes it. The bar is reference counted and
  // declared before the window, so it outlives the control that shows it.
  auto* control = new ZVBarControl(&window);
  control->SetWidget(bar);
  control->setGeometry(0, 0, 100, 10);
  window.show();
  EXPECT_EQ(bar->DisplayWidth(), 100);
  EXPECT_EQ(bar->DisplayHeight(), 10);
  // grab() renders the control into a pixmap. The pixel positions below hold for a device pixel
  // ratio of 1, where image and widget coordinates are the same.
  const QImage shot = control->grab().toImage();
  EXPECT_TRUE(PixelIs(shot, 2, 5, {96, 96, 224}));
  // Two pieces over 100 pixels get 50 each. Columns 49 and 50 are the last of the first piece and
  // the first of the second; smoothing would mix the two colours there.
  EXPECT_TRUE(PixelIs(shot, 49, 5, {96, 96, 224}));
  EXPECT_TRUE(PixelIs(shot, 50, 5, {240, 240, 240}));
  EXPECT_TRUE(PixelIs(shot, 97, 5, {240, 240, 240}));

  // Hidden, or without a widget: nothing of the bar is painted.
  control->hide();
  // grab() also renders a hidden widget, so the missing bar is the control's own doing.
  EXPECT_FALSE(PixelIs(control->grab().toImage(), 2, 5, {96, 96, 224}));
  // Shown again first, so that the empty widget is the only reason left for the bar to be missing.
  control->show();
  control->SetWidget({});
  EXPECT_FALSE(PixelIs(control->grab().toImage(), 2, 5, {96, 96, 224}));
}

}  // namespace
