// The sheet of pages: a tab widget whose pages are told when they become the
// shown page and when they stop being it, in that order (the old page hears
// of it before the new one), so that a page can apply its column layout when
// it is shown and capture it back when it is left.
//
// A sheet inside a page does not hear of its outer page's changes: its own
// page stays active while another outer tab is shown.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <QWidget>

class ZVPage : public QWidget {
 public:
  explicit ZVPage(QWidget* parent = nullptr) : QWidget(parent) {}
  // The tab's caption.
  virtual QString Caption() const = 0;
  // Once, the first time the page is activated.
  virtual void OnInit() {}
  // The page is now the shown page of its sheet.
  virtual void OnSetActive() {}
  // The page stops being the shown page (also when it is removed while shown).
  virtual void OnKillActive() {}

  bool IsActive() const { return m_active; }

 private:
  friend class ZVSheet;
  bool m_active = false;
  bool m_initialised = false;
};

class ZVSheet : public QTabWidget {
 public:
  explicit ZVSheet(QWidget* parent = nullptr);

  // Adds page as the last tab with its caption; the shown page does not
  // change, except that the first page added becomes the shown one. The sheet
  // takes ownership. Returns the new tab's index.
  int AddPage(ZVPage* page);
  // Removes page from the sheet (it is told it is no longer active when it was
  // the shown page); when it was shown, the first page is shown instead (not
  // the neighbour Qt would pick). The caller owns the page afterwards; use
  // deleteLater() when the removal comes from the page's own signal.
  void RemovePage(ZVPage* page);
  // Makes page the shown page.
  void ActivatePage(ZVPage* page);
  // Activates every page once, from the last to the first, so that each has
  // been initialised and has taken part in one activation; the first page ends
  // shown.
  void ActivateAll();

  ZVPage* PageAt(int index) const;
  ZVPage* ActivePage() const { return m_active; }
  int PageCount() const { return count(); }

 private:
  void OnCurrentChanged(int index);
  void Switch(ZVPage* next);

  QPointer<ZVPage> m_active;
  bool m_removing = false;
};
