// The configuration tab offscreen against real listeners on loopback: the
// Ports page opens a free port, skips an occupied one and says "Oops!" when
// the range is full, refuses port 0 and values above 65535, closes ports
// (asking about one that was used in the last five minutes) and always shows
// what the core's listener list holds; the tab comes and goes through its
// "Done" button.
#include "ui/config_pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QApplication>
#include <QHeaderView>

#include "core/core.h"
#include "core/prefs.h"
#include "platform/tick.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "ui/main_window.h"
#include "ui/torrent_list.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

// Records every prompt; questions get scripted answers and may run something
// while they are open (what the dialog's nested loop would let happen).
class ScriptedPrompts final : public IPrompts {
 public:
  std::vector<std::pair<QString, QString>> warnings, questions;
  std::deque<bool> answers;
  std::function<void()> during_question;

  std::optional<QString> ChooseFolder(const QString&, const QString&) override { return std::nullopt; }
  std::optional<QString> ChooseFile(const QString&, const QString&) override { return std::nullopt; }
  bool Question(const QString& caption, const QString& text) override {
    questions.emplace_back(caption, text);
    if (during_question) during_question();
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void Warning(const QString& caption, const QString& text) override { warnings.emplace_back(caption, text); }
  void NotifyError(const QString&, const QString&) override {}
};

// A plain TCP socket on address:port, closed by its destructor: listening
// (another program holding a port of the range) or connecting.
class PlainSocket {
 public:
  PlainSocket() = default;
  ~PlainSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;
  bool Listen(const std::string& address, uint16_t port) { return Open(address, port, true); }
  bool Connect(const std::string& address, uint16_t port) { return Open(address, port, false); }

 private:
  bool Open(const std::string& address, uint16_t port, bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
    if (listen) return ::bind(fd_, addr, sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    return ::connect(fd_, addr, sizeof sa) == 0 || errno == EINPROGRESS;
  }
  int fd_ = -1;
};

struct PortsFixture {
  PortsFixture() : address(NextLoopbackAddress()), engine({}, Options(address)) {
    base = FreePort(address.c_str());
  }
  static WindowEngine::Options Options(const std::string& address) {
    WindowEngine::Options o;
    o.network = true;
    o.bind_address = address;  // the range itself comes from the preferences
    return o;
  }
  ZVCore& core() { return engine.engine().Core(); }
  ZVPrefs& prefs() { return engine.engine().Prefs(); }
  std::vector<uint16_t> CorePorts() {
    std::vector<uint16_t> ports;
    for (const auto& l : core().Listeners()) ports.push_back(l->GetPort());
    return ports;
  }
  std::vector<QString> RowPorts(ZVPPgConfigPorts& page) {
    page.Refresh();
    std::vector<QString> rows;
    for (int r = 0; r < page.Model().RowCount(); ++r) rows.push_back(page.Model().TextAt(r, 0));
    return rows;
  }
  void Range(ZVPPgConfigPorts& page, const QString& start, const QString& end) {
    page.StartEdit()->setText(start);
    page.EndEdit()->setText(end);
  }
  // Holds a port of the range as another program would.
  bool Occupy(PlainSocket& socket, uint16_t port) { return socket.Listen(address, port); }

  std::string address;
  WindowEngine engine;
  uint16_t base = 0;
};

QString P(int port) { return QString::number(port); }

TEST(ConfigPorts, OpensFreePortsSkipsOccupiedOnesAndSaysOopsWhenFull) {
  PortsFixture f;
  ASSERT_TRUE(f.engine.started());
  ScriptedPrompts prompts;
  ZVPPgConfigPorts page(f.core(), f.prefs(), prompts);
  EXPECT_TRUE(page.Timer().isActive());
  EXPECT_EQ(page.Timer().interval(), 1000);
  EXPECT_EQ(page.Model().RowCount(), 0);

  const int p = f.base;
  PlainSocket busy1, busy3;
  ASSERT_TRUE(f.Occupy(busy1, static_cast<uint16_t>(p + 1)));
  f.Range(page, P(p + 3), P(p));  // stored as min p, max p + 3
  page.OpenButton()->click();
  EXPECT_EQ(f.prefs().PortRangeMin(), static_cast<uint32_t>(p));
  EXPECT_EQ(f.prefs().PortRangeMax(), static_cast<uint32_t>(p + 3));
  EXPECT_EQ(f.CorePorts(), (std::vector<uint16_t>{static_cast<uint16_t>(p)}));
  page.OpenButton()->click();  // p + 1 is taken: p + 2
  EXPECT_EQ(f.CorePorts(), (std::vector<uint16_t>{static_cast<uint16_t>(p), static_cast<uint16_t>(p + 2)}));
  EXPECT_EQ(f.RowPorts(page), (std::vector<QString>{P(p) + " (*)", P(p + 2)}));
  EXPECT_EQ(page.Model().TextAt(1, 1), "0");
  EXPECT_EQ(page.Model().TextAt(1, 2), "Never");
  EXPECT_TRUE(prompts.warnings.empty());
  // The announced port's text reads whole in its column.
  EXPECT_GE(page.List()->horizontalHeader()->sectionSize(0),
            page.List()->fontMetrics().horizontalAdvance(page.Model().TextAt(0, 0)) + 8);

  ASSERT_TRUE(f.Occupy(busy3, static_cast<uint16_t>(p + 3)));
  page.OpenButton()->click();
  ASSERT_EQ(prompts.warnings.size(), 1u);
  EXPECT_EQ(prompts.warnings[0].first, "Oops!");
  EXPECT_EQ(prompts.warnings[0].second,
            "Unable to create socket, this usually is because all ports in the specified range are in use.");
  EXPECT_EQ(f.CorePorts().size(), 2u);
}

TEST(ConfigPorts, RefusesPortZeroAndValuesAbove65535) {
  PortsFixture f;
  ASSERT_TRUE(f.engine.started());
  ScriptedPrompts prompts;
  ZVPPgConfigPorts page(f.core(), f.prefs(), prompts);
  const uint32_t min = f.prefs().PortRangeMin(), max = f.prefs().PortRangeMax();
  struct Case {
    QString start, end;
  };
  for (const Case& c : {Case{"0", P(f.base)}, Case{P(f.base), "70000"}, Case{"", P(f.base)}, Case{"-5", "12"}}) {
    prompts.warnings.clear();
    f.Range(page, c.start, c.end);
    page.OpenButton()->click();
    EXPECT_EQ(prompts.warnings.size(), 1u) << c.start.toStdString() << "-" << c.end.toStdString();
    EXPECT_EQ(f.prefs().PortRangeMin(), min);
    EXPECT_EQ(f.prefs().PortRangeMax(), max);
    EXPECT_TRUE(f.core().Listeners().empty()) << "nothing more happens after a refused value";
  }
}

TEST(ConfigPorts, ClosingAUsedPortAsksAndTheQuestionFreezesTheList) {
  PortsFixture f;
  ASSERT_TRUE(f.engine.started());
  ScriptedPrompts prompts;
  uint32_t now = 0;
  bool use_clock = false;
  ZVPPgConfigPorts page(f.core(), f.prefs(), prompts, [&] { return use_clock ? now : ZVGetTick(); });
  const int p = f.base;
  f.Range(page, P(p), P(p + 5));
  page.OpenButton()->click();
  page.OpenButton()->click();
  page.OpenButton()->click();
  ASSERT_EQ(f.CorePorts().size(), 3u);
  const uint16_t used = f.CorePorts()[1];

  // A connection to the middle one: it has accepted once.
  CRefCountPtrT<ZVListener> middle = f.core().Listeners()[1];
  {
    PlainSocket client;
    ASSERT_TRUE(client.Connect(f.address, used));
    ASSERT_TRUE(PumpUntil([&] { return middle->GetAccepts() == 1; }, 5000));
  }
  now = middle->GetLastAccept() + 30000;
  use_clock = true;
  page.Refresh();
  EXPECT_EQ(page.Model().TextAt(1, 1), "1");
  EXPECT_EQ(page.Model().TextAt(1, 2), "30.000s");

  // The used and the idle one selected; while the question about the used
  // one is open, the first listener goes elsewhere: the list stands still
  // and the answers act on the ports chosen when the button was pressed.
  QItemSelectionModel* sel = page.List()->selectionModel();
  sel->select(page.Model().index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  sel->select(page.Model().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  bool timer_during = true;
  prompts.answers = {false};
  prompts.during_question = [&] {
    timer_during = page.Timer().isActive();
    (void)f.core().StopListening(f.CorePorts()[0]);
  };
  page.CloseButton()->click();
  ASSERT_EQ(prompts.questions.size(), 1u);
  EXPECT_EQ(prompts.questions[0].first, "Are you sure?");
  EXPECT_EQ(prompts.questions[0].second,
            QString("Port %1 has received its last connection only 30.000s ago, are you sure you want to close it?")
                .arg(used));
  EXPECT_FALSE(timer_during) << "the list refreshed while the question was open";
  EXPECT_TRUE(page.Timer().isActive());
  EXPECT_EQ(f.CorePorts(), (std::vector<uint16_t>{used})) << "answered No: kept; never used: closed";
  EXPECT_EQ(f.RowPorts(page), (std::vector<QString>{P(used) + " (*)"}));

  // Five minutes and a bit later it closes without a question.
  now = middle->GetLastAccept() + 300001;
  prompts.during_question = nullptr;
  page.Refresh();
  sel->select(page.Model().index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  page.CloseButton()->click();
  EXPECT_EQ(prompts.questions.size(), 1u);
  EXPECT_TRUE(f.CorePorts().empty());
  EXPECT_EQ(page.Model().RowCount(), 0);
}

TEST(ConfigSheet, DoneReturnsToTorrentsSavesAndKeepsTheStoredRange) {
  PortsFixture f;
  ASSERT_TRUE(f.engine.started());
  int saves = 0;
  ZVMainWindow::SHooks hooks;
  hooks.save = [&] {
    ++saves;
    return f.prefs().SavePrefs();
  };
  ZVMainWindow window(f.engine.engine(), f.engine.prompts, hooks);
  window.show();
  window.OpenConfigPage();
  EXPECT_EQ(window.TabCaptions(), (QStringList{"Torrents", "Logs", "Config"}));
  auto* config = dynamic_cast<ZVPPgConfigSheet*>(window.Sheet()->ActivePage());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Pages()->ActivePage(), config->Ports());
  EXPECT_EQ(config->Ports()->Caption(), "Ports");

  const uint32_t min = f.prefs().PortRangeMin();
  config->Ports()->StartEdit()->setText("4000");
  QPointer<ZVPPgConfigSheet> old(config);
  config->DoneButton()->click();
  EXPECT_EQ(window.TabCaptions(), (QStringList{"Torrents", "Logs"}));
  EXPECT_EQ(window.Sheet()->ActivePage(), window.Sheet()->PageAt(0));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(f.prefs().PortRangeMin(), min) << "closing the tab does not store the edits";
  ASSERT_TRUE(PumpUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return old.isNull();
      },
      3000));

  // The Torrents page's "Config" button opens a fresh one.
  window.TorrentsPage()->ConfigButton()->click();
  auto* again = dynamic_cast<ZVPPgConfigSheet*>(window.Sheet()->ActivePage());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Ports()->StartEdit()->text(), QString::number(min));
  window.PrepareForShutdown();
  EXPECT_FALSE(again->Ports()->Timer().isActive()) << "the shutdown's first step stops the listener list's reads";
}

}  // namespace
}  // namespace zvtest
