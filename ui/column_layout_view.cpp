#include "ui/column_layout_view.h"

#include <vector>

bool CaptureLayout(SColumnLayout& layout, const QHeaderView& header) {
  if (header.count() != static_cast<int>(layout.count)) return false;
  std::vector<int32_t> order(layout.count), width(layout.count);
  for (int i = 0; i < header.count(); ++i) {
    order[static_cast<size_t>(i)] = header.logicalIndex(i);
    width[static_cast<size_t>(i)] = header.sectionSize(i);
  }
  return layout.Set(order, width);
}

bool ApplyLayout(const SColumnLayout& layout, QHeaderView& header) {
  if (!layout.valid || header.count() != static_cast<int>(layout.count)) return false;
  for (int i = 0; i < header.count(); ++i) {
    const int column = layout.order[static_cast<size_t>(i)];
    const int from = header.visualIndex(column);
    if (from != i) header.moveSection(from, i);
  }
  for (int c = 0; c < header.count(); ++c) {
    // Widths are kept in 0 .. 65535 by the layout itself.
    header.resizeSection(c, layout.width[static_cast<size_t>(c)] & 0xFFFF);
  }
  return true;
}

ZVLayoutBinding::ZVLayoutBinding(SColumnLayout* layout, QObject* parent) : QObject(parent), m_layout(layout) {}

ZVLayoutBinding::~ZVLayoutBinding() { Forget(); }

void ZVLayoutBinding::Bind(QHeaderView* header) {
  if (header == m_header) return;
  Unbind();
  m_header = header;
  if (!header) return;
  m_applying = true;
  (void)ApplyLayout(*m_layout, *header);
  m_applying = false;
  Follow();
}

void ZVLayoutBinding::Unbind(QHeaderView* header) {
  if (!m_header || (header != nullptr && header != m_header)) return;
  // Every move and resize was captured as it happened; capturing here as
  // well would turn built-in widths that nobody chose into a stored layout.
  Forget();
}

void ZVLayoutBinding::Follow() {
  QHeaderView* header = m_header;
  auto capture = [this] {
    if (!m_applying && m_header) (void)CaptureLayout(*m_layout, *m_header);
  };
  m_moved = connect(header, &QHeaderView::sectionMoved, this, capture);
  m_resized = connect(header, &QHeaderView::sectionResized, this, capture);
  // A header destroyed while bound (a page closed while shown): what it showed
  // was captured with every change, so only the binding goes.
  m_destroyed = connect(header, &QObject::destroyed, this, [this] { Forget(); });
}

void ZVLayoutBinding::Forget() {
  disconnect(m_moved);
  disconnect(m_resized);
  disconnect(m_destroyed);
  m_header = nullptr;
}
