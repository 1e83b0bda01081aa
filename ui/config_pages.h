// The configuration tab: a nested sheet with the "Ports" page, and the
// "Done" button that closes the tab and saves the configuration.
//
// The Ports page edits the listening port range and lists the open
// listeners of the core (refreshed every second while the page exists):
// "Open new port" stores the range and opens one more listener on it;
// "Close selected port(s)" closes the chosen ones, asking first for a port
// that accepted a connection in the last five minutes. Ports are 1 to 65535:
// port 0 would bind a random port outside the range. The list stands still
// while a question is open, and the ports asked about are the ones selected
// when the button was pressed. Typed values are stored only by "Open new
// port" (and when the page stops being shown); closing the tab keeps the
// stored range.
//
// Main thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <functional>
#include <optional>

#include "peer/listener.h"
#include "ui/list_kit.h"
#include "ui/sheet.h"

class IPrompts;
class ZVCore;
class ZVPrefs;

// What a listener row shows.
struct SListenerFigures {
  uint16_t port = 0;
  bool first = false;  // the port trackers are told
  uint32_t accepts = 0;
  uint32_t since_last = 0;  // ms since the last accepted connection
};

// The texts of a listener row: "12100 (*)", "3", "1m01s" or "Never".
QStringList ListenerTexts(const SListenerFigures& figures);

class ZVListenerListModel final : public ZVObjectTableModel<ZVListener, SListenerFigures> {
 public:
  explicit ZVListenerListModel(QObject* parent = nullptr);
  std::function<uint16_t()> first_port;
  std::function<uint32_t()> now;

 protected:
  bool NewRowsFirst() const override { return false; }
  SListenerFigures Read(ZVListener& listener, const SListenerFigures* previous) const override;
  void Write(const SListenerFigures& figures, std::vector<QString>& texts, bool inserted) const override;
};

class ZVPPgConfigPorts : public ZVPage {
 public:
  static constexpr int kRefreshMs = 1000;
  // A port whose last connection is older than this closes without a question.
  static constexpr uint32_t kQuietMs = 300000;

  // now: the tick (ZVGetTick unless given).
  ZVPPgConfigPorts(ZVCore& core, ZVPrefs& prefs, IPrompts& prompts, std::function<uint32_t()> now = {},
                   QWidget* parent = nullptr);
  QString Caption() const override { return "Ports"; }
  void OnKillActive() override;

  // Reads both edits; a value that is not a port from 1 to 65535 shows the
  // validation message and stores nothing. True when the range was stored.
  bool StoreRange();
  void OnOpenPort();
  void OnClosePorts();
  void Refresh();
  // The refresh stops for good (before shutdown releases the listeners).
  void StopRefresh() { m_timer.stop(); }

  QLineEdit* StartEdit() const { return m_start; }
  QLineEdit* EndEdit() const { return m_end; }
  QPushButton* OpenButton() const { return m_open; }
  QPushButton* CloseButton() const { return m_close; }
  QTableView* List() const { return m_list; }
  ZVListenerListModel& Model() { return m_model; }
  const QTimer& Timer() const { return m_timer; }

 private:
  std::optional<uint32_t> ReadPort(QLineEdit* edit, const char* what);

  ZVCore& m_core;
  ZVPrefs& m_prefs;
  IPrompts& m_prompts;
  std::function<uint32_t()> m_now;
  QLineEdit* m_start;
  QLineEdit* m_end;
  QPushButton* m_open;
  QPushButton* m_close;
  QTableView* m_list;
  ZVListenerListModel m_model;
  QTimer m_timer;
};

class ZVPPgConfigSheet : public ZVPage {
 public:
  // done: what "Done" does (the window closes the tab, then saves).
  ZVPPgConfigSheet(ZVCore& core, ZVPrefs& prefs, IPrompts& prompts, std::function<void()> done,
                   QWidget* parent = nullptr);
  QString Caption() const override { return "Config"; }

  ZVPPgConfigPorts* Ports() const { return m_ports; }
  QPushButton* DoneButton() const { return m_done; }
  ZVSheet* Pages() const { return m_pages; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  ZVSheet* m_pages;
  ZVPPgConfigPorts* m_ports;
  QPushButton* m_done;
};
