#include "ui/log_pages.h"

#include <QResizeEvent>
#include <algorithm>

#include "foundation/thread_check.h"
#include "platform/dispatcher.h"

namespace {

QString Line(const std::string& text) {
  // Log lines are the engine's own text, with names in UTF-8.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// ---- The box -----------------------------------------------------------------

int ZVLogLinesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant ZVLogLinesModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  return m_lines[static_cast<size_t>(index.row())];
}

void ZVLogLinesModel::Flush(const std::vector<std::string>& lines, uint32_t limit) {
  if (limit == 0 || lines.empty()) {
    // A lowered limit still trims what the box shows.
    if (m_lines.size() > limit) {
      beginRemoveRows(QModelIndex(), static_cast<int>(limit), static_cast<int>(m_lines.size()) - 1);
      m_lines.resize(limit);
      endRemoveRows();
    }
    return;
  }
  const size_t n = lines.size();
  if (n >= limit) Clear();
  const size_t skip = n > limit ? n - limit : 0;
  const size_t shown = n - skip;
  // Newest on top: the last line taken goes to row 0.
  beginInsertRows(QModelIndex(), 0, static_cast<int>(shown) - 1);
  for (size_t i = skip; i < n; ++i) m_lines.push_front(Line(lines[i]));
  endInsertRows();
  if (m_lines.size() > limit) {
    beginRemoveRows(QModelIndex(), static_cast<int>(limit), static_cast<int>(m_lines.size()) - 1);
    m_lines.resize(limit);
    endRemoveRows();
  }
}

void ZVLogLinesModel::Clear() {
  if (m_lines.empty()) return;
  beginResetModel();
  m_lines.clear();
  endResetModel();
}

QStringList ZVLogLinesModel::Lines() const { return {m_lines.begin(), m_lines.end()}; }

// ---- A channel's page --------------------------------------------------------

ZVPPgLogPage::ZVPPgLogPage(unsigned channel, CLogStore& store, std::function<uint32_t()> line_limit,
                           QWidget* parent)
    : ZVPage(parent),
      m_channel(channel & 7),
      m_store(store),
      m_lineLimit(std::move(line_limit)),
      m_model(this),
      m_box(new QListView(this)),
      m_clear(new QPushButton("Clear Log", this)),
      m_enable(new QCheckBox("Enable Logging", this)) {
  m_box->setModel(&m_model);
  m_box->setUniformItemSizes(true);  // no per-row measuring for thousands of lines
  m_box->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_enable->setChecked(m_store.IsEnabled(m_channel));
  connect(m_clear, &QPushButton::clicked, this, [this] { ClearLog(); });
  connect(m_enable, &QCheckBox::toggled, this, [this](bool on) { m_store.SetEnabled(m_channel, on); });
}

void ZVPPgLogPage::OnSetActive() {
  ZV_ASSERT_MAIN_THREAD();
  m_store.SetActive(m_channel, true);
  FlushLines();
}

void ZVPPgLogPage::OnKillActive() { m_store.SetActive(m_channel, false); }

void ZVPPgLogPage::FlushLines() {
  ZV_ASSERT_MAIN_THREAD();
  const uint32_t limit = m_lineLimit ? m_lineLimit() : ZVPPgLogSheet::kDefaultLines;
  // The store trims the lines still to come with the same limit.
  if (m_store.LineLimit() != limit) m_store.SetLineLimit(limit);
  const std::vector<std::string> lines = m_store.TakeAll(m_channel);
  if (!lines.empty() && limit != 0) ++m_batches;
  m_model.Flush(lines, limit);
}

void ZVPPgLogPage::resizeEvent(QResizeEvent* event) {
  ZVPage::resizeEvent(event);
  const int cx = event->size().width(), cy = event->size().height();
  m_box->setGeometry(3, 3, std::max(0, cx - 5), std::max(0, cy - 30));
  m_clear->setGeometry(3, cy - 24, 100, 22);
  // 100 pixels, or what the caption needs in the user's font.
  const int enable_width = std::max(100, m_enable->sizeHint().width() + 4);
  m_enable->setGeometry(cx - enable_width, cy - 24, enable_width, 22);
}

// ---- The sheet ---------------------------------------------------------------

ZVPPgLogSheet::ZVPPgLogSheet(CLogStore& store, std::function<uint32_t()> line_limit, QWidget* parent)
    : ZVPage(parent), m_store(store), m_link(std::make_shared<SLink>()), m_pages(new ZVSheet(this)) {
  for (unsigned c = 0; c < kLogChannels; ++c) {
    m_logPages[c] = new ZVPPgLogPage(c, m_store, line_limit);
    m_pages->AddPage(m_logPages[c]);
  }
  m_link->sheet = this;
  m_store.SetNotify([link = m_link](unsigned channel) {
    std::lock_guard guard(link->lock);
    if (link->sheet == nullptr) return;
    link->posts.fetch_add(1, std::memory_order_relaxed);
    // Posted, never sent: the logging thread does not wait for the window.
    // Through the main-thread dispatcher rather than a Qt slot object: Qt
    // frees that object on whichever thread drops its last reference, after
    // an atomic count the thread checker cannot see, while our queue hands
    // the flush over under a lock it does see. The main thread alone sets
    // and cuts the link, so it reads it without the lock; a flush posted
    // before the sheet went finds it cut and does nothing.
    PostToMain([link, channel] {
      if (ZVPPgLogSheet* sheet = link->sheet) sheet->Page(channel)->FlushLines();
    });
  });
  // Every page once, last to first, each flushed as it is shown; "General"
  // ends shown, the others inactive with their lines waiting.
  m_pages->ActivateAll();
}

ZVPPgLogSheet::~ZVPPgLogSheet() {
  {
    // A thread inside the notify function finishes its post first; none
    // starts one afterwards. Posted flushes die with this object.
    std::lock_guard guard(m_link->lock);
    m_link->sheet = nullptr;
  }
  m_store.SetNotify({});
  // Lines logged from now on wait in the store for a later sheet.
  for (unsigned c = 0; c < kLogChannels; ++c) m_store.SetActive(c, true);
}

void ZVPPgLogSheet::resizeEvent(QResizeEvent* event) {
  ZVPage::resizeEvent(event);
  m_pages->setGeometry(0, 0, event->size().width(), event->size().height());
}
