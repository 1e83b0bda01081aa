/*
 * Assembles the about box in its constructor: icon and text above a row with the project button
 * and OK, where OK closes the dialog and the project button passes the URL to a replaceable
 * opener.
 */
#include "ui/about_dialog.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app_icon.h"

ZVAboutDialog::ZVAboutDialog(QWidget* parent, std::function<void(const QUrl&)> open_url)
    : QDialog(parent), m_openUrl(std::move(open_url)) {
  setWindowTitle(kCaption);
  setWindowIcon(AppIcon());
  // Calling an empty std::function throws, so a caller that passes none gets the desktop's URL
  // handler.
  if (!m_openUrl) m_openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  auto* icon = new QLabel(this);
  icon->setPixmap(DrawAppIcon(48));
  auto* text = new QLabel(kText, this);
  text->setObjectName("aboutText");
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addSpacing(12);
  top->addWidget(text, 1, Qt::AlignVCenter);

  m_web = new QPushButton(kProjectUrl, this);
  // Buttons in a QDialog are auto-default, so this one would take the Enter key while focused;
  // switched off, Enter stays with OK.
  m_web->setAutoDefault(false);
  m_ok = new QPushButton("OK", this);
  m_ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_web);
  buttons->addStretch(1);
  buttons->addWidget(m_ok);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(12);
  layout->addLayout(buttons);
  setSizeGripEnabled(false);

  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_web, &QPushButton::clicked, this, [this] { m_openUrl(QUrl(kProjectUrl)); });
}
