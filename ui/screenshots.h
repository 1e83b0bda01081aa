// Unattended pictures of the desktop program for its documentation (what
// `./zv screenshots DIR` runs): with ZV_SCREENSHOTS=DIR in the environment,
// the program waits until the first torrent it opened has finished (at most a
// minute), saving on the way:
// - at its first connected moment with a verified piece: the torrent's Peers
//   page (DIR/sheet-peers.png) and the Logs tab's General page
//   (DIR/log-general.png);
// - a quarter of the way: its Files and Pieces pages (DIR/sheet-files.png,
//   DIR/sheet-pieces.png);
// - half way: its Stats and Histogram pages (DIR/sheet-stats.png,
//   DIR/sheet-histogram.png) and the Torrents tab
//   (DIR/torrents-downloading.png);
// then, once it has settled after the finish: the main window
// (DIR/main-window.png), the Torrents tab alone (DIR/torrents.png), the other
// seven log pages (DIR/log-tracker.png, log-pieces.png, log-channel-3.png,
// log-socket.png, log-channel-5.png, log-listener.png,
// log-property-page.png), the torrent's sheet (DIR/sheet.png), the Config tab
// (DIR/config-ports.png), the About dialog (DIR/about.png) and the wait
// dialog (DIR/wait.png), and closes the window, which shuts the program down
// as the user's close would. Without the variable nothing happens.
#pragma once

#include <QString>

class ZVMainWindow;

// Starts the pictures when ZV_SCREENSHOTS names a folder; returns whether it did.
bool StartScreenshotsFromEnvironment(ZVMainWindow& window);
