// Column layouts on Qt's header views. The layout itself stays plain data in
// the preferences (core/column_layout.h), read by the configuration save; the
// view side only copies between that data and a QHeaderView on the main
// thread:
//   - Capture: order[i] = the column shown at position i, width[c] = the width
//     of column c;
//   - Apply: each column moved to its position, then each width set;
//   - a binding keeps the data up to date while a header shows it (moves and
//     resizes are captured as they happen, so the layout becomes valid only
//     once the user has changed something), and lets go of the header when
//     the header goes away, so a save never reads a destroyed view.
#pragma once

#include <QHeaderView>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "core/column_layout.h"

// Reads order and widths from header into layout (valid afterwards). False,
// leaving layout unchanged, when the header's column count differs.
bool CaptureLayout(SColumnLayout& layout, const QHeaderView& header);
// Shows layout on header when it is valid and has the header's column count;
// returns whether it did.
bool ApplyLayout(const SColumnLayout& layout, QHeaderView& header);

// One layout shown by (at most) one header at a time. Main thread.
class ZVLayoutBinding : public QObject {
 public:
  explicit ZVLayoutBinding(SColumnLayout* layout, QObject* parent = nullptr);
  ~ZVLayoutBinding() override;

  // The page with header became active: apply the stored layout (when valid)
  // and follow the header's changes from now on.
  void Bind(QHeaderView* header);
  // The page stops being active: stop following the header (what it showed
  // is in the layout already). Does nothing unless header is the bound one
  // (null: any).
  void Unbind(QHeaderView* header = nullptr);
  QHeaderView* Bound() const { return m_header; }
  SColumnLayout* Layout() const { return m_layout; }

 private:
  void Follow();
  void Forget();

  SColumnLayout* m_layout;
  QPointer<QHeaderView> m_header;
  QMetaObject::Connection m_moved, m_resized, m_destroyed;
  bool m_applying = false;
};
