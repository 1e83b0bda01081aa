// The main window's pages as far as they are built (the torrent list is
// ui/torrent_list.h, a torrent's sheet ui/torrent_sheet.h): the log sheet and
// the configuration sheet as placeholders.
#pragma once

#include <QString>

#include "ui/sheet.h"

class ZVPlaceholderPage : public ZVPage {
 public:
  ZVPlaceholderPage(QString caption, const QString& text, QWidget* parent = nullptr);
  QString Caption() const override { return m_caption; }

 private:
  QString m_caption;
};
