/*
 * Sets up a non-modal progress window with a bar running from 0 to 200, Cancel disabled and the
 * shutdown text. Each StepIt adds 10, up to the maximum.
 */
#include "ProgressDlg.h"

#include <QLabel>
#include <QProgressBar>
#include <algorithm>

#include "Resource.h"

CProgressDlg::CProgressDlg(const appkit::ResourceScript& resources, QWidget* owner)
    : appkit::TemplateDialog(resources.dialog(IDD_PROGRESS), owner) {
  setModal(false);
  bar()->setRange(0, 200);
  bar()->setValue(0);
  controls().control(IDCANCEL)->setEnabled(false);
  if (auto* text = controls().as<QLabel>(IDC_PROGRESS_TEXT)) {
    text->setText(QString::fromLatin1(resources.string(IDS_SHUTTING_DOWN_THREAD).c_str()));
  }
  if (auto* text = controls().as<QLabel>(IDC_PROGRESS_DETAIL)) text->clear();
}

QProgressBar* CProgressDlg::bar() const { return controls().as<QProgressBar>(IDC_PROGRESS_BAR); }

// At 195 a step gives 200, and further steps stay at 200.
void CProgressDlg::StepIt() { bar()->setValue(std::min(bar()->maximum(), bar()->value() + 10)); }
