// The "Logs" tab: a nested sheet of eight pages, one per log channel, each
// showing its channel's lines newest first, at most the "Log Lines" limit of
// them, with "Clear Log" and "Enable Logging".
//
// The lines wait in the log store (foundation/log_store.h), which every
// thread logs into and which outlives the window. When an active channel's
// pending list goes from empty to non-empty the store calls the sheet's
// notify function on the logging thread; it posts one flush of that page to
// the main thread (platform/dispatcher.h), so a burst of lines costs one
// event, not one per line. The post goes through a link the sheet cuts in its
// destructor (under the link's lock), so no thread posts into a sheet being
// destroyed; flushes posted before that find the link cut and do nothing.
//
// A page's box is a list model over a deque: a flush inserts its lines with
// one insertion and trims with one removal, whatever the box holds.
//
// Main thread only, except the notify function.
#pragma once

#include <QAbstractListModel>
#include <QCheckBox>
#include <QListView>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_store.h"
#include "ui/sheet.h"

// The lines of one page's box, newest first.
class ZVLogLinesModel final : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Shows lines (oldest first) with the limit: none when the limit is 0;
  // only the newest `limit` of them, replacing the whole box, when there are
  // at least that many; otherwise on top of what the box holds, which is then
  // cut to the limit from its oldest end.
  void Flush(const std::vector<std::string>& lines, uint32_t limit);
  void Clear();
  QStringList Lines() const;

 private:
  std::deque<QString> m_lines;
};

class ZVPPgLogPage final : public ZVPage {
 public:
  ZVPPgLogPage(unsigned channel, CLogStore& store, std::function<uint32_t()> line_limit, QWidget* parent = nullptr);
  QString Caption() const override { return LogChannelLabel(m_channel); }
  void OnSetActive() override;
  void OnKillActive() override;

  // Moves the channel's pending lines into the box.
  void FlushLines();
  void ClearLog() { m_model.Clear(); }

  unsigned Channel() const { return m_channel; }
  ZVLogLinesModel& Model() { return m_model; }
  QListView* Box() const { return m_box; }
  QPushButton* ClearButton() const { return m_clear; }
  QCheckBox* EnableBox() const { return m_enable; }
  // Flushes that found lines (each is one batch).
  int Batches() const { return m_batches; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  const unsigned m_channel;
  CLogStore& m_store;
  std::function<uint32_t()> m_lineLimit;
  ZVLogLinesModel m_model;
  QListView* m_box;
  QPushButton* m_clear;
  QCheckBox* m_enable;
  int m_batches = 0;
};

class ZVPPgLogSheet final : public ZVPage {
 public:
  static constexpr uint32_t kDefaultLines = 1000;

  // line_limit gives "Log Lines" (empty: kDefaultLines); it is read at each
  // flush and handed to the store, which trims its pending lines with it.
  ZVPPgLogSheet(CLogStore& store, std::function<uint32_t()> line_limit = {}, QWidget* parent = nullptr);
  ~ZVPPgLogSheet() override;
  QString Caption() const override { return "Logs"; }

  ZVSheet* Pages() const { return m_pages; }
  ZVPPgLogPage* Page(unsigned channel) const { return m_logPages.at(channel & 7); }
  // Flush events posted so far.
  int Posts() const { return m_link->posts.load(std::memory_order_relaxed); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the store's notify function reaches: the sheet while it lives.
  struct SLink {
    std::mutex lock;
    ZVPPgLogSheet* sheet = nullptr;
    std::atomic<int> posts{0};
  };

  CLogStore& m_store;
  std::shared_ptr<SLink> m_link;
  ZVSheet* m_pages;
  std::array<ZVPPgLogPage*, kLogChannels> m_logPages{};
};
