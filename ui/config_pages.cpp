/*
 * Turns typed port numbers into a stored range and button presses into listeners opened or stopped
 * by the core. The button handlers and a timer all end in Refresh, which hands the core's
 * listeners to the model; the model reads figures from each one and turns them into cell texts.
 * Page and model take the time from the same tick function, so the age shown in a row and the age
 * that decides on a question agree. The outer sheet nests the ports page and places it and its
 * button by hand.
 */
#include "ui/config_pages.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "core/core.h"
#include "core/prefs.h"
#include "foundation/format.h"
#include "platform/tick.h"
#include "ui/prompts.h"

namespace {

constexpr int kPortMin = 1;
constexpr int kPortMax = 65535;

}  // namespace

QStringList ListenerTexts(const SListenerFigures& f) {
  // The count decides on "Never", not the age: without an accept the age is 0, which would
  // otherwise read as a connection just now.
  return {QString("%1%2").arg(f.port).arg(f.first ? " (*)" : ""), QString::number(f.accepts),
          f.accepts == 0 ? QString("Never") : QString::fromStdString(FormatDuration(f.since_last))};
}

ZVListenerListModel::ZVListenerListModel(QObject* parent)
    : ZVObjectTableModel({"Port", "Accepts", "Last Connect"}, parent) {}

SListenerFigures ZVListenerListModel::Read(ZVListener& listener, const SListenerFigures* /*previous*/) const {
  SListenerFigures f;
  f.port = listener.GetPort();
  // The callback is optional; without it no row is marked as first.
  f.first = first_port && f.port == first_port();
  f.accepts = listener.GetAccepts();
  const uint32_t now_tick = now ? now() : ZVGetTick();
  // Unsigned subtraction stays right when the tick wraps: a last accept at 0xFFFFFF00 and a
  // present tick of 0x100 give 0x200, or 512 ms.
  f.since_last = f.accepts == 0 ? 0 : now_tick - listener.GetLastAccept();
  return f;
}

void ZVListenerListModel::Write(const SListenerFigures& f, std::vector<QString>& texts, bool /*inserted*/) const {
  const QStringList all = ListenerTexts(f);
  for (int c = 0; c < all.size(); ++c) texts[static_cast<size_t>(c)] = all[c];
}

// ---- Ports page ----------------------------------------------------------------

ZVPPgConfigPorts::ZVPPgConfigPorts(ZVCore& core, ZVPrefs& prefs, IPrompts& prompts, std::function<uint32_t()> now,
                                   QWidget* parent)
    : ZVPage(parent),
      m_core(core),
      m_prefs(prefs),
      m_prompts(prompts),
      m_now(now ? std::move(now) : std::function<uint32_t()>([] { return ZVGetTick(); })),
      m_start(new QLineEdit(this)),
      m_end(new QLineEdit(this)),
      m_open(new QPushButton("Open new port", this)),
      m_close(new QPushButton("Close selected port(s)", this)),
      m_list(new QTableView(this)),
      m_model(this) {
  for (QLineEdit* edit : {m_start, m_end}) {
    edit->setValidator(new QIntValidator(0, kPortMax, edit));  // digits only; the range is checked on use
    edit->setMaxLength(5);
  }
  m_start->setText(QString::number(prefs.PortRangeMin()));
  m_end->setText(QString::number(prefs.PortRangeMax()));

  auto* range = new QGroupBox("Listener port range", this);
  auto* grid = new QGridLayout(range);
  grid->addWidget(new QLabel("Start", range), 0, 0);
  grid->addWidget(m_start, 0, 1);
  grid->addWidget(new QLabel("End", range), 1, 0);
  grid->addWidget(m_end, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_open);
  buttons->addWidget(m_close);
  buttons->addStretch(1);

  auto* open = new QGroupBox("Open listener ports", this);
  auto* openBox = new QVBoxLayout(open);
  openBox->addWidget(m_list);
  SetUpListView(*m_list);
  m_list->setContextMenuPolicy(Qt::NoContextMenu);
  // Both callbacks must be set before the first Refresh below, since the model calls them while
  // reading each listener.
  m_model.first_port = [this] { return m_core.ListenPort(); };
  m_model.now = [this] { return m_now(); };
  m_list->setModel(&m_model);
  m_list->horizontalHeader()->resizeSection(0, 60);
  m_list->horizontalHeader()->resizeSection(1, 80);
  m_list->horizontalHeader()->resizeSection(2, 100);
  // The widths above, or more where the font needs it: 60 pixels cut the
  // announced port's "12100 (*)" to "121...".
  WidenColumnToText(*m_list, 0, "65535 (*)");
  WidenColumnToText(*m_list, 2, "59m59s");

  auto* page = new QVBoxLayout(this);
  page->addWidget(range);
  page->addLayout(buttons);
  page->addWidget(open, 1);

  connect(m_open, &QPushButton::clicked, this, &ZVPPgConfigPorts::OnOpenPort);
  connect(m_close, &QPushButton::clicked, this, &ZVPPgConfigPorts::OnClosePorts);
  m_timer.setInterval(kRefreshMs);
  connect(&m_timer, &QTimer::timeout, this, &ZVPPgConfigPorts::Refresh);
  m_timer.start();
  // Fills the list now rather than after the first timer interval.
  Refresh();
}

// The result is dropped because leaving the page cannot be refused here; bad input shows the
// warning and the stored range stays as it was.
void ZVPPgConfigPorts::OnKillActive() { (void)StoreRange(); }

std::optional<uint32_t> ZVPPgConfigPorts::ReadPort(QLineEdit* edit, const char* what) {
  bool ok = false;
  const int value = edit->text().trimmed().toInt(&ok);
  // Empty text fails in toInt and a typed 0 fails the lower bound, so both end in the same
  // warning.
  if (ok && value >= kPortMin && value <= kPortMax) return static_cast<uint32_t>(value);
  m_prompts.Warning(
      "ZorvaneTorrent",
      QString("Please enter an integer between %1 and %2 for the %3 port.").arg(kPortMin).arg(kPortMax).arg(what));
  edit->setFocus();
  return std::nullopt;
}

bool ZVPPgConfigPorts::StoreRange() {
  const std::optional<uint32_t> start = ReadPort(m_start, "Start");
  if (!start) return false;
  // Both values are read before either is stored, so a good start with a bad end changes nothing.
  // A bad start returns earlier, which keeps it to one warning at a time.
  const std::optional<uint32_t> end = ReadPort(m_end, "End");
  if (!end) return false;
  m_prefs.SetPortRange(*start, *end);
  return true;
}

void ZVPPgConfigPorts::OnOpenPort() {
  // OpenListener is given no range, so the typed one has to reach the preferences first.
  if (!StoreRange()) return;
  if (!m_core.OpenListener()) {
    m_prompts.Warning("Oops!",
                      "Unable to create socket, this usually is because all ports in the specified range "
                      "are in use.");
  }
  Refresh();
}

void ZVPPgConfigPorts::OnClosePorts() {
  // What was selected when the button was pressed; the list stands still
  // while a question is open, so its timer cannot rebuild the rows under it.
  struct SChoice {
    // A counted reference, so the listener can still be asked for its last accept even if the core
    // lets go of it during a question.
    CRefCountPtrT<ZVListener> listener;
    SListenerFigures figures;
  };
  std::vector<SChoice> chosen;
  for (int row : SelectedRows(*m_list->selectionModel())) {
    chosen.push_back({m_model.ObjectAt(row), m_model.SnapshotAt(row)});
  }
  // Returns before the timer is stopped; after the stop, control has to reach the restart at the
  // end.
  if (chosen.empty()) return;
  m_timer.stop();
  for (const SChoice& c : chosen) {
    // Read anew for each port, not taken from the snapshot, so a connection that arrived during an
    // earlier question still counts.
    const uint32_t since = m_now() - c.listener->GetLastAccept();
    // A port without accepts has no meaningful age, so the count is tested first. An age of
    // exactly 300000 ms still asks; 300001 does not.
    const bool quiet = c.listener->GetAccepts() == 0 || since > kQuietMs;
    if (!quiet) {
      const QString text = QString(
                               "Port %1 has received its last connection only %2 ago, are you sure you want to "
                               "close it?")
                               .arg(c.figures.port)
                               .arg(QString::fromStdString(FormatDuration(since)));
      // A refusal spares this port only; the remaining ones are still handled.
      if (!m_prompts.Question("Are you sure?", text)) continue;
    }
    (void)m_core.StopListening(c.figures.port);
  }
  Refresh();
  m_timer.start();
}

void ZVPPgConfigPorts::Refresh() { m_model.Refresh(m_core.Listeners()); }

// ---- Config sheet --------------------------------------------------------------

ZVPPgConfigSheet::ZVPPgConfigSheet(ZVCore& core, ZVPrefs& prefs, IPrompts& prompts, std::function<void()> done,
                                   QWidget* parent)
    : ZVPage(parent),
      m_pages(new ZVSheet(this)),
      m_ports(new ZVPPgConfigPorts(core, prefs, prompts)),
      m_done(new QPushButton("Done", this)) {
  m_pages->AddPage(m_ports);
  m_pages->ActivateAll();
  connect(m_done, &QPushButton::clicked, this, [done = std::move(done)] {
    // An empty callback leaves the button without effect.
    if (done) done();
  });
}

void ZVPPgConfigSheet::resizeEvent(QResizeEvent* event) {
  ZVPage::resizeEvent(event);
  const int cx = event->size().width(), cy = event->size().height();
  // At 300 by 200 the pages get 296 by 175 and end at y 177, above the button at y 180. The lower
  // bound of 0 avoids negative sizes in a very small window.
  m_pages->setGeometry(2, 2, std::max(0, cx - 4), std::max(0, cy - 25));
  m_done->setGeometry(5, cy - 20, 95, 20);
}
