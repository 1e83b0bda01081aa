// Every question the desktop program asks the user goes through IPrompts: the
// save folder of a multi-file torrent, the target file of a single-file one
// (which may not exist yet), the question whether oversized files may be cut
// to size, warnings, and the notices of file errors that engine threads meet
// after a torrent is set up. The program answers with Qt dialogs
// (ZVDialogPrompts); tests answer from a script.
//
// Threads: every call is made on the main thread. ChooseFolder, ChooseFile,
// Question and Warning are modal and may run a nested event loop; NotifyError
// returns at once (notices that arrive while one is shown are gathered into
// it). Engine threads never call here directly: ZVPromptLocation posts their
// notices to the main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "foundation/refcount.h"
#include "torrent/save_location.h"

class QMessageBox;
class QWidget;

class IPrompts {
 public:
  virtual ~IPrompts() = default;
  // A folder, or nullopt when the user cancelled. initial_dir: the folder the
  // dialog opens in ("" for the home folder).
  virtual std::optional<QString> ChooseFolder(const QString& title, const QString& initial_dir) = 0;
  // A file path that may not exist yet (the download's target), or nullopt.
  // default_path: the folder and file name the dialog proposes.
  virtual std::optional<QString> ChooseFile(const QString& title, const QString& default_path) = 0;
  // A Yes/No question; true for Yes.
  virtual bool Question(const QString& caption, const QString& text) = 0;
  // A modal warning with an OK button.
  virtual void Warning(const QString& caption, const QString& text) = 0;
  // A non-blocking error notice; returns at once.
  virtual void NotifyError(const QString& caption, const QString& text) = 0;
};

// The real dialogs. With a preset folder (ZV_SAVE_DIR, see FromEnvironment)
// the save-folder and target-file questions are answered with it without a
// dialog, which is how unattended runs choose where the data goes.
class ZVDialogPrompts final : public IPrompts {
 public:
  explicit ZVDialogPrompts(QString preset_folder = {});
  ~ZVDialogPrompts() override;
  // The dialogs' parent (the main window); may be null.
  void SetParent(QWidget* parent) { m_parent = parent; }
  // The preset folder from ZV_SAVE_DIR, empty when the variable is unset or empty.
  static QString PresetFolderFromEnvironment();
  const QString& PresetFolder() const { return m_preset; }

  std::optional<QString> ChooseFolder(const QString& title, const QString& initial_dir) override;
  std::optional<QString> ChooseFile(const QString& title, const QString& default_path) override;
  bool Question(const QString& caption, const QString& text) override;
  void Warning(const QString& caption, const QString& text) override;
  void NotifyError(const QString& caption, const QString& text) override;

 private:
  QPointer<QWidget> m_parent;
  QString m_preset;
  // The notice on screen, and what it shows; a new notice while it is open is
  // added to it instead of opening a second box.
  QPointer<QMessageBox> m_notice;
  QStringList m_noticeLines;
};

// How many notices a shown error box lists before it only counts the rest.
inline constexpr int kNoticeLinesShown = 20;

// The engine's save-location questions answered through the prompts: the
// folder and file dialogs with the titles the storage layer gives, the
// oversize question as a Yes/No box "Humm...", and file errors as notices
// posted to the main thread. Set up on the main thread; Detach before the
// prompts go (a notice posted later is then only logged).
class ZVPromptLocation final : public ISaveLocation {
 public:
  explicit ZVPromptLocation(IPrompts* prompts) : m_prompts(prompts) {}
  void Detach() { m_prompts = nullptr; }

  std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial_dir) override;
  std::optional<std::string> ChooseFile(const std::string& title, const std::string& default_path) override;
  bool TruncateOversized(const std::string& torrent_name, const std::vector<SOversizeFile>& files) override;
  void FileError(ZVFileErrorKind kind, const std::string& path, const std::string& message) override;

  // The oversize question's text for these files.
  static QString OversizeText(const std::vector<SOversizeFile>& files);
  // The caption of a file error notice of this kind.
  static QString FileErrorCaption(ZVFileErrorKind kind);

 private:
  IPrompts* m_prompts;  // main thread only
};
