// The main window's pages as far as they are built (the torrent list is
// ui/torrent_list.h): the log sheet and the configuration sheet as
// placeholders, and the page of one opened torrent with its name, folder and
// progress.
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
