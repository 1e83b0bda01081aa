/*
 * A word-wrapped, centred label in a layout fills the page, and the caption is kept for Caption()
 * to return.
 */
#include "ui/pages.h"

#include <QLabel>
#include <QVBoxLayout>

ZVPlaceholderPage::ZVPlaceholderPage(QString caption, const QString& text, QWidget* parent)
    : ZVPage(parent), m_caption(std::move(caption)) {
  auto* label = new QLabel(text, this);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
}
