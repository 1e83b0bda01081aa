// A scripted IPrompts for the window tests: every answer is queued by the
// test beforehand, every question is recorded, and a question nobody scripted
// fails the test (and is answered "cancel" / "No").
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/prompts.h"

namespace zvtest {

class FakePrompts final : public IPrompts {
 public:
  struct Call {
    std::string kind;  // "folder", "file", "question", "warning", "notice"
    QString title;     // title or caption
    QString text;      // initial folder, default path or message
  };

  // Answers, taken in order.
  std::deque<std::optional<QString>> folders;
  std::deque<std::optional<QString>> files;
  std::deque<bool> answers;
  // Runs inside the folder question, before it is answered: what a user could
  // do while the dialog is open (the dialog's nested loop).
  std::function<void()> during_folder;

  std::vector<Call> calls;

  std::optional<QString> ChooseFolder(const QString& title, const QString& initial_dir) override {
    calls.push_back({"folder", title, initial_dir});
    if (during_folder) during_folder();
    return Take(folders, "folder");
  }
  std::optional<QString> ChooseFile(const QString& title, const QString& default_path) override {
    calls.push_back({"file", title, default_path});
    return Take(files, "file");
  }
  bool Question(const QString& caption, const QString& text) override {
    calls.push_back({"question", caption, text});
    if (answers.empty()) {
      ADD_FAILURE() << "unscripted question: " << text.toStdString();
      return false;
    }
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void Warning(const QString& caption, const QString& text) override {
    calls.push_back({"warning", caption, text});
  }
  void NotifyError(const QString& caption, const QString& text) override {
    calls.push_back({"notice", caption, text});
  }

  std::vector<Call> Of(const std::string& kind) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }

 private:
  static std::optional<QString> Take(std::deque<std::optional<QString>>& queue, const char* what) {
    if (queue.empty()) {
      ADD_FAILURE() << "unscripted " << what << " question";
      return std::nullopt;
    }
    // Moved out as a plain QString: gcc 12 at -O3 takes the copy of an
    // optional<QString> for a read of uninitialised memory (-Werror).
    if (!queue.front()) {
      queue.pop_front();
      return std::nullopt;
    }
    QString answer = std::move(*queue.front());
    queue.pop_front();
    return answer;
  }
};

}  // namespace zvtest
