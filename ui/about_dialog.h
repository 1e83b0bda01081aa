// The About dialog: the product and its version, the icon, an OK button (the
// default) and a button that opens the project's web address. Opened modally
// from the main window's About button.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>

class QPushButton;

class ZVAboutDialog : public QDialog {
 public:
  static constexpr const char* kCaption = "About ZorvaneTorrent";
  static constexpr const char* kText = "ZorvaneTorrent v0.2.0.0 - Demo";
  static constexpr const char* kProjectUrl = "https://zorvane.example.org/";

  // open_url: how the web address is opened (the desktop's browser by default).
  explicit ZVAboutDialog(QWidget* parent = nullptr, std::function<void(const QUrl&)> open_url = {});

  QPushButton* OkButton() const { return m_ok; }
  QPushButton* WebButton() const { return m_web; }

 private:
  QPushButton* m_ok;
  QPushButton* m_web;
  std::function<void(const QUrl&)> m_openUrl;
};
