// The main window's pages as far as they are built: the torrent list with its
// 21 columns (a plain list filled once a second with the figures that exist
// so far), the log sheet and the configuration sheet as placeholders, and the
// page of one opened torrent with its name, folder and progress.
#pragma once

#include <QString>

#include "foundation/refcount.h"
#include "torrent/torrent.h"
#include "ui/sheet.h"

class QLabel;
class QTreeWidget;
class QHeaderView;
class ZVCore;
class ZVLayoutBinding;

class ZVPlaceholderPage : public ZVPage {
 public:
  ZVPlaceholderPage(QString caption, const QString& text, QWidget* parent = nullptr);
  QString Caption() const override { return m_caption; }

 private:
  QString m_caption;
};

// The columns of the torrent list, in their display order at creation.
inline constexpr int kTorrentColumns = 21;
extern const char* const kTorrentColumnHeaders[kTorrentColumns];

class ZVTorrentsPage : public ZVPage {
 public:
  // layout: the torrent list's column layout, applied while the page is shown.
  explicit ZVTorrentsPage(ZVLayoutBinding* layout, QWidget* parent = nullptr);
  QString Caption() const override { return "Torrents"; }
  void OnSetActive() override;
  void OnKillActive() override;

  // One row per torrent of the core, in the core's order.
  void Refresh(const ZVCore& core);
  QTreeWidget* List() const { return m_list; }
  QHeaderView* Header() const;

 private:
  ZVLayoutBinding* m_layout;
  QTreeWidget* m_list;
};

class ZVTorrentTabPage : public ZVPage {
 public:
  explicit ZVTorrentTabPage(CRefCountPtrT<ZVTorrent> torrent, QWidget* parent = nullptr);
  QString Caption() const override;
  void Refresh();
  const CRefCountPtrT<ZVTorrent>& Torrent() const { return m_torrent; }
  QString Text() const;

 private:
  CRefCountPtrT<ZVTorrent> m_torrent;
  QLabel* m_text;
};
