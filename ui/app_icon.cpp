/*
 * Paints the icon as vector shapes at a requested pixel size, and bundles several such paintings
 * into one QIcon.
 */
#include "ui/app_icon.h"

#include <QPainter>
#include <QPainterPath>

QPixmap DrawAppIcon(int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap starts uninitialised, so without this the corners outside the disc could show
  // garbage.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The picture is laid out on a 64 x 64 grid, as in zorvane.svg.
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1F, 0x5F, 0xB0));
  p.drawEllipse(QRectF(2, 2, 60, 60));
  p.setBrush(Qt::white);
  QPainterPath arrow;
  arrow.moveTo(26, 12);
  arrow.lineTo(38, 12);
  arrow.lineTo(38, 30);
  arrow.lineTo(47, 30);
  arrow.lineTo(32, 45);
  arrow.lineTo(17, 30);
  arrow.lineTo(26, 30);
  arrow.closeSubpath();
  p.drawPath(arrow);
  // Starts 3 units below the arrow's tip at y = 45; at size 16 the 5-unit height is 1.25 pixels.
  p.drawRect(QRectF(16, 48, 32, 5));
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(DrawAppIcon(size));
  return icon;
}
