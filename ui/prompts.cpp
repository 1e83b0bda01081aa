#include "ui/prompts.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QWidget>
#include <cstdlib>

#include "foundation/log.h"
#include "platform/dispatcher.h"

namespace {

// Qt's own file dialog (where the desktop offers none of its own) watches
// every folder its name field completes through; adding such a watch makes the
// kernel walk every cached entry of the folder, on the window's thread, for
// each keystroke that reaches a new folder (/tmp: a quarter of a second and
// more on a busy machine). The dialog is open for moments: it need not follow
// changes made meanwhile. A desktop's own dialog has no such model here.
void WithoutFolderWatches(QFileDialog& dialog) {
  for (QFileSystemModel* model : dialog.findChildren<QFileSystemModel*>())
    model->setOption(QFileSystemModel::DontWatchForChanges);
}

}  // namespace

ZVDialogPrompts::ZVDialogPrompts(QString preset_folder) : m_preset(std::move(preset_folder)) {}

ZVDialogPrompts::~ZVDialogPrompts() {
  if (m_notice) delete m_notice.data();
}

QString ZVDialogPrompts::PresetFolderFromEnvironment() {
  const char* dir = std::getenv("ZV_SAVE_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  return QFileInfo(QFile::decodeName(dir)).absoluteFilePath();
}

std::optional<QString> ZVDialogPrompts::ChooseFolder(const QString& title, const QString& initial_dir) {
  if (!m_preset.isEmpty()) {
    // The folder may not exist yet: the storage layer creates the torrent's
    // own folder below it, but not the preset itself.
    QDir().mkpath(m_preset);
    return m_preset;
  }
  QFileDialog dialog(m_parent, title, initial_dir);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  WithoutFolderWatches(dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return chosen.front();
}

std::optional<QString> ZVDialogPrompts::ChooseFile(const QString& title, const QString& default_path) {
  if (!m_preset.isEmpty()) {
    QDir().mkpath(m_preset);
    return QDir(m_preset).filePath(QFileInfo(default_path).fileName());
  }
  // A file-open dialog that accepts a name that does not exist yet: the data
  // file is usually created by the download.
  QFileDialog dialog(m_parent, title);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilter("Any (*)");
  WithoutFolderWatches(dialog);
  const QFileInfo proposed(default_path);
  if (!default_path.isEmpty()) {
    dialog.setDirectory(proposed.absolutePath());
    dialog.selectFile(proposed.fileName());
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
  return files.front();
}

bool ZVDialogPrompts::Question(const QString& caption, const QString& text) {
  return QMessageBox::question(m_parent, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void ZVDialogPrompts::Warning(const QString& caption, const QString& text) {
  QMessageBox::warning(m_parent, caption, text);
}

void ZVDialogPrompts::NotifyError(const QString& caption, const QString& text) {
  if (m_notice && m_notice->isVisible()) {
    m_noticeLines << text;
    QStringList shown = m_noticeLines.mid(0, kNoticeLinesShown);
    if (m_noticeLines.size() > kNoticeLinesShown) {
      shown << QString("... and %1 more").arg(m_noticeLines.size() - kNoticeLinesShown);
    }
    m_notice->setText(shown.join('\n'));
    return;
  }
  if (m_notice) delete m_notice.data();
  m_noticeLines = QStringList{text};
  auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, m_parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  m_notice = box;
  box->show();
}

namespace {

QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

std::optional<std::string> ZVPromptLocation::ChooseFolder(const std::string& title,
                                                          const std::string& initial_dir) {
  if (m_prompts == nullptr) return std::nullopt;
  std::optional<QString> chosen = m_prompts->ChooseFolder(QString::fromStdString(title), FromPath(initial_dir));
  if (!chosen) return std::nullopt;
  return ToPath(*chosen);
}

std::optional<std::string> ZVPromptLocation::ChooseFile(const std::string& title, const std::string& default_path) {
  if (m_prompts == nullptr) return std::nullopt;
  std::optional<QString> chosen = m_prompts->ChooseFile(QString::fromStdString(title), FromPath(default_path));
  if (!chosen) return std::nullopt;
  return ToPath(*chosen);
}

QString ZVPromptLocation::OversizeText(const std::vector<SOversizeFile>& files) {
  QStringList lines;
  for (const SOversizeFile& file : files) {
    const QFileInfo info(FromPath(file.path));
    lines << QString("A file named %1 already exists in %2 and is %3 bytes larger than expected.")
                 .arg(info.fileName(), info.path())
                 .arg(file.actual - file.expected);
  }
  lines << (files.size() == 1 ? QString("Truncate the file to the expected size?")
                              : QString("Truncate the files to the expected size?"));
  lines << "(Choosing No will cancel the torrent.)";
  return lines.join('\n');
}

bool ZVPromptLocation::TruncateOversized(const std::string& /*torrent_name*/,
                                         const std::vector<SOversizeFile>& files) {
  if (m_prompts == nullptr || files.empty()) return false;
  return m_prompts->Question("Humm...", OversizeText(files));
}

QString ZVPromptLocation::FileErrorCaption(ZVFileErrorKind kind) {
  switch (kind) {
    case ZVFileErrorKind::Open: return "Error opening file...";
    case ZVFileErrorKind::Read: return "Error reading from file.";
    case ZVFileErrorKind::Write: return "Error writing to file.";
  }
  return "File error";
}

void ZVPromptLocation::FileError(ZVFileErrorKind kind, const std::string& path, const std::string& message) {
  // Any engine thread, possibly with storage locks held: only post.
  CRefCountPtrT<ZVPromptLocation> self(this);
  const QString caption = FileErrorCaption(kind);
  const QString text = FromPath(path) + ": " + QString::fromStdString(message);
  PostToMain([self, caption, text] {
    if (self->m_prompts != nullptr) self->m_prompts->NotifyError(caption, text);
  });
}
