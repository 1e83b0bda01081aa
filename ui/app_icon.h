// The program's icon, drawn in code so that the window, the tray and the
// About dialog need no resource files: a blue disc with a white arrow
// pointing down into a tray (the same picture as the installed zorvane.svg).
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap DrawAppIcon(int size);
// The icon in the sizes a desktop asks for (16 to 256 pixels).
QIcon AppIcon();
