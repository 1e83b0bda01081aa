// Unattended pictures of the desktop program for its documentation (what
// `./zv screenshots DIR` runs): with ZV_SCREENSHOTS=DIR in the environment,
// the program waits until the first torrent it opened has finished (at most a
// minute; a quarter of the way it saves that torrent's sheet with its Files
// and Pieces pages as DIR/sheet-files.png and DIR/sheet-pieces.png, half way
// with its Stats and Histogram pages as DIR/sheet-stats.png and
// DIR/sheet-histogram.png), then saves the main window as DIR/main-window.png,
// the Torrents tab as DIR/torrents.png, that torrent's sheet as DIR/sheet.png, the Config
// tab as DIR/config-ports.png, the About dialog as DIR/about.png and the wait
// dialog as DIR/wait.png, and closes the window, which shuts the program down
// as the user's close would. While the download runs (its first connected
// moment with a verified piece) it saves the torrent's Peers page as
// DIR/sheet-peers.png and the Logs tab as DIR/log-general.png. Without the variable nothing happens.
#pragma once

#include <QString>

class ZVMainWindow;

// Starts the pictures when ZV_SCREENSHOTS names a folder; returns whether it did.
bool StartScreenshotsFromEnvironment(ZVMainWindow& window);
