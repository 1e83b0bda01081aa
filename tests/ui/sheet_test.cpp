// The sheet of pages: activation calls in order (the old page hears of the
// change before the new one), removal of the shown page, the first pass over
// every page, and the prompts' plumbing between the engine and the dialogs.
#include "ui/sheet.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <memory>
#include <thread>

#include "support/process.h"
#include "ui/fake_prompts.h"
#include "ui/prompts.h"
#include "ui/window_fixture.h"

namespace zvtest {
namespace {

class RecordingPage : public ZVPage {
 public:
  RecordingPage(QString name, std::vector<std::string>* events) : m_name(std::move(name)), m_events(events) {}
  QString Caption() const override { return m_name; }
  void OnInit() override { m_events->push_back("init " + m_name.toStdString()); }
  void OnSetActive() override { m_events->push_back("set " + m_name.toStdString()); }
  void OnKillActive() override { m_events->push_back("kill " + m_name.toStdString()); }

 private:
  QString m_name;
  std::vector<std::string>* m_events;
};

TEST(Sheet, ActivationOrderAndRemoval) {
  std::vector<std::string> events;
  ZVSheet sheet;
  auto* a = new RecordingPage("a", &events);
  auto* b = new RecordingPage("b", &events);
  auto* c = new RecordingPage("c", &events);
  sheet.AddPage(a);
  sheet.AddPage(b);
  sheet.AddPage(c);
  EXPECT_EQ(events, (std::vector<std::string>{"init a", "set a"}));

  events.clear();
  sheet.ActivateAll();
  EXPECT_EQ(events, (std::vector<std::string>{"kill a", "init c", "set c", "kill c", "init b", "set b", "kill b",
                                              "set a"}));
  EXPECT_EQ(sheet.ActivePage(), a);
  EXPECT_TRUE(a->IsActive());
  EXPECT_FALSE(b->IsActive());

  // The user picks a tab.
  events.clear();
  sheet.setCurrentIndex(2);
  EXPECT_EQ(events, (std::vector<std::string>{"kill a", "set c"}));

  // Removing the shown last tab shows the first page, not Qt's neighbour.
  events.clear();
  sheet.RemovePage(c);
  EXPECT_EQ(events, (std::vector<std::string>{"kill c", "set a"}));
  EXPECT_EQ(sheet.ActivePage(), a);
  EXPECT_EQ(sheet.currentIndex(), 0);
  delete c;

  // Removing a page that is not shown tells nobody anything.
  sheet.ActivatePage(b);
  events.clear();
  auto* d = new RecordingPage("d", &events);
  sheet.AddPage(d);
  sheet.RemovePage(d);
  delete d;
  EXPECT_EQ(events, std::vector<std::string>{});
  EXPECT_EQ(sheet.ActivePage(), b);

  // The shown middle page removed: the first page again.
  events.clear();
  sheet.RemovePage(b);
  EXPECT_EQ(events, (std::vector<std::string>{"kill b", "set a"}));
  delete b;
}

TEST(Prompts, OversizeQuestionText) {
  const std::vector<SOversizeFile> one = {{"/data/dl/movie/part1.bin", 1000, 1010}};
  EXPECT_EQ(ZVPromptLocation::OversizeText(one).toStdString(),
            "A file named part1.bin already exists in /data/dl/movie and is 10 bytes larger than expected.\n"
            "Truncate the file to the expected size?\n(Choosing No will cancel the torrent.)");
  const std::vector<SOversizeFile> two = {{"/d/a.bin", 5, 7}, {"/d/s/b.bin", 1, 4}};
  EXPECT_EQ(ZVPromptLocation::OversizeText(two).toStdString(),
            "A file named a.bin already exists in /d and is 2 bytes larger than expected.\n"
            "A file named b.bin already exists in /d/s and is 3 bytes larger than expected.\n"
            "Truncate the files to the expected size?\n(Choosing No will cancel the torrent.)");
}

TEST(Prompts, LocationAsksThroughThePrompts) {
  FakePrompts prompts;
  auto location = MakeRef<ZVPromptLocation>(&prompts);
  prompts.folders = {QString("/tmp/chosen"), std::nullopt};
  prompts.files = {QString("/tmp/out/file.bin")};
  prompts.answers = {true, false};
  EXPECT_EQ(location->ChooseFolder("Save Torrent \"x\"", "/tmp/last/"), std::optional<std::string>("/tmp/chosen"));
  EXPECT_EQ(location->ChooseFolder("Save Torrent \"x\"", ""), std::nullopt);
  EXPECT_EQ(location->ChooseFile("Save Torrent \"f\"", "/tmp/last/f"),
            std::optional<std::string>("/tmp/out/file.bin"));
  EXPECT_TRUE(location->TruncateOversized("x", {{"/tmp/a", 1, 2}}));
  EXPECT_FALSE(location->TruncateOversized("x", {{"/tmp/a", 1, 2}}));
  ASSERT_EQ(prompts.calls.size(), 5u);
  EXPECT_EQ(prompts.calls[0].title.toStdString(), "Save Torrent \"x\"");
  EXPECT_EQ(prompts.calls[0].text.toStdString(), "/tmp/last/");
  EXPECT_EQ(prompts.calls[2].text.toStdString(), "/tmp/last/f");
  EXPECT_EQ(prompts.calls[3].title.toStdString(), "Humm...");
  // Detached (the window is gone): nothing is asked, everything is refused.
  location->Detach();
  EXPECT_EQ(location->ChooseFolder("t", ""), std::nullopt);
  EXPECT_FALSE(location->TruncateOversized("x", {{"/tmp/a", 1, 2}}));
  EXPECT_EQ(prompts.calls.size(), 5u);
}

TEST(Prompts, FileErrorsFromEngineThreadsBecomeNoticesOnTheMainThread) {
  FakePrompts prompts;
  auto location = MakeRef<ZVPromptLocation>(&prompts);
  std::thread worker([&] {
    location->FileError(ZVFileErrorKind::Write, "/dl/a.bin", "No space left on device");
    location->FileError(ZVFileErrorKind::Open, "/dl/b.bin", "Permission denied");
  });
  worker.join();
  // Nothing was shown on the worker.
  EXPECT_TRUE(prompts.calls.empty());
  ASSERT_TRUE(PumpUntil([&] { return prompts.calls.size() == 2; }, 5000));
  EXPECT_EQ(prompts.calls[0].kind, "notice");
  EXPECT_EQ(prompts.calls[0].title.toStdString(), "Error writing to file.");
  EXPECT_EQ(prompts.calls[0].text.toStdString(), "/dl/a.bin: No space left on device");
  EXPECT_EQ(prompts.calls[1].title.toStdString(), "Error opening file...");
  // A notice that arrives after the window went is dropped.
  location->Detach();
  location->FileError(ZVFileErrorKind::Read, "/dl/c.bin", "Input/output error");
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(prompts.calls.size(), 2u);
}

TEST(Prompts, ErrorNoticesShareOneBoxWhileItIsOpen) {
  ZVDialogPrompts prompts;
  auto boxes = [] {
    std::vector<QMessageBox*> shown;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) shown.push_back(box);
    }
    return shown;
  };
  prompts.NotifyError("Error writing to file.", "/dl/a.bin: No space left on device");
  prompts.NotifyError("Error writing to file.", "/dl/b.bin: No space left on device");
  std::vector<QMessageBox*> shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->windowTitle().toStdString(), "Error writing to file.");
  EXPECT_EQ(shown[0]->text().toStdString(),
            "/dl/a.bin: No space left on device\n/dl/b.bin: No space left on device");
  // Many notices: the box lists the first ones and counts the rest.
  for (int i = 0; i < 30; ++i) prompts.NotifyError("Error writing to file.", QString("/dl/%1.bin: full").arg(i));
  EXPECT_TRUE(shown[0]->text().endsWith("... and 12 more"));
  // Once it is closed, the next notice opens a fresh box with only itself.
  shown[0]->close();
  QCoreApplication::processEvents();
  prompts.NotifyError("Error reading from file.", "/dl/c.bin: Input/output error");
  shown = boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->text().toStdString(), "/dl/c.bin: Input/output error");
}

// Takes whatever the next file dialog proposes, once it is shown (looked for
// for at most 10 s), and notes its title. A dialog that does not take it (it
// went into a folder instead) is cancelled half a second later.
std::unique_ptr<QTimer> AcceptNextFileDialog(QStringList* titles) {
  auto timer = std::make_unique<QTimer>();
  auto polls = std::make_shared<int>(0);
  auto accepted_at = std::make_shared<int>(-1);
  QObject::connect(timer.get(), &QTimer::timeout, [t = timer.get(), polls, accepted_at, titles] {
    ++*polls;
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    const bool shown = dialog && dialog->isVisible();
    if (shown && *accepted_at < 0) {
      *titles << dialog->windowTitle();
      *accepted_at = *polls;
      static_cast<QDialog*>(dialog)->accept();  // the dialog's own checks run
      return;
    }
    if (shown && *polls - *accepted_at >= 50) {
      dialog->reject();
    } else if (shown || (*accepted_at < 0 && *polls < 1000)) {
      return;
    }
    t->stop();
  });
  timer->start(10);
  return timer;
}

// Qt's own dialogs, answered with what they propose: each question opens
// where it says, proposes its own name and has its own title.
TEST(Prompts, TheDialogsProposeWhatEachQuestionSays) {
  TempDir dir;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir / "a")));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir / "b")));
  // Qt's dialog keeps its own settings; here in the test's folder, not the
  // user's.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir / "qt"));
  ZVDialogPrompts prompts;
  QStringList titles;
  struct SQuestion {
    bool folder;
    std::string title, proposed;
  };
  const std::vector<SQuestion> questions = {
      {false, "Save Torrent \"one.iso\"", dir / "a/one.iso"},
      {false, "Save Torrent \"two.iso\"", dir / "b/two.iso"},
      {true, "Save Torrent \"x\"", dir / "a"},
      {true, "Save Torrent \"y\"", dir / "b"},
  };
  for (const SQuestion& q : questions) {
    const std::unique_ptr<QTimer> answer_it = AcceptNextFileDialog(&titles);
    const QString title = QString::fromStdString(q.title), proposed = QString::fromStdString(q.proposed);
    const std::optional<QString> answer =
        q.folder ? prompts.ChooseFolder(title, proposed) : prompts.ChooseFile(title, proposed);
    EXPECT_EQ(answer.value_or("(cancelled)").toStdString(), q.proposed) << q.title;
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.back(), title);
  }
  EXPECT_EQ(titles.size(), 4);
}

TEST(Prompts, PresetFolderAnswersWithoutADialog) {
  TempDir dir;
  const QString preset = QString::fromStdString(dir / "preset/sub");
  ZVDialogPrompts prompts(preset);
  EXPECT_EQ(prompts.ChooseFolder("Save Torrent \"x\"", "/elsewhere"), std::optional<QString>(preset));
  EXPECT_TRUE(QDir(preset).exists());
  EXPECT_EQ(prompts.ChooseFile("Save Torrent \"f.iso\"", "/elsewhere/f.iso"),
            std::optional<QString>(preset + "/f.iso"));

  setenv("ZV_SAVE_DIR", "", 1);
  EXPECT_TRUE(ZVDialogPrompts::PresetFolderFromEnvironment().isEmpty());
  setenv("ZV_SAVE_DIR", (dir / "env").c_str(), 1);
  EXPECT_EQ(ZVDialogPrompts::PresetFolderFromEnvironment().toStdString(), dir / "env");
  unsetenv("ZV_SAVE_DIR");
  EXPECT_TRUE(ZVDialogPrompts::PresetFolderFromEnvironment().isEmpty());
}

}  // namespace
}  // namespace zvtest
