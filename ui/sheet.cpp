#include "ui/sheet.h"

ZVSheet::ZVSheet(QWidget* parent) : QTabWidget(parent) {
  connect(this, &QTabWidget::currentChanged, this, &ZVSheet::OnCurrentChanged);
}

ZVPage* ZVSheet::PageAt(int index) const { return dynamic_cast<ZVPage*>(widget(index)); }

int ZVSheet::AddPage(ZVPage* page) {
  // addTab of the first page makes it current and emits currentChanged.
  return addTab(page, page->Caption());
}

void ZVSheet::RemovePage(ZVPage* page) {
  const int index = indexOf(page);
  if (index < 0) return;
  const bool wasActive = page == m_active;
  if (wasActive) {
    page->m_active = false;
    page->OnKillActive();
    m_active = nullptr;
  }
  // Qt picks a neighbour as the new current tab while removing; that choice
  // is not ours, so the change is ignored and the first page shown instead.
  m_removing = true;
  removeTab(index);
  m_removing = false;
  page->setParent(nullptr);
  if (wasActive && count() > 0) {
    if (currentIndex() != 0) {
      setCurrentIndex(0);  // emits currentChanged: Switch runs there
    } else {
      Switch(PageAt(0));
    }
  }
}

void ZVSheet::ActivatePage(ZVPage* page) {
  const int index = indexOf(page);
  if (index < 0) return;
  if (index == currentIndex()) {
    Switch(page);
  } else {
    setCurrentIndex(index);
  }
}

void ZVSheet::ActivateAll() {
  for (int i = count() - 1; i >= 0; --i) ActivatePage(PageAt(i));
}

void ZVSheet::OnCurrentChanged(int index) {
  if (m_removing) return;
  Switch(index < 0 ? nullptr : PageAt(index));
}

void ZVSheet::Switch(ZVPage* next) {
  if (next == m_active) return;
  if (ZVPage* old = m_active) {
    old->m_active = false;
    old->OnKillActive();
  }
  m_active = next;
  if (next == nullptr) return;
  if (!next->m_initialised) {
    next->m_initialised = true;
    next->OnInit();
  }
  next->m_active = true;
  next->OnSetActive();
}
