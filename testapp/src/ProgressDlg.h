// The progress window (IDD_PROGRESS): a fixed ten-step show while a thread shuts down.
#pragma once
#include "appkit/dialog.h"
#include "appkit/resource_script.h"

class QProgressBar;

class CProgressDlg : public appkit::TemplateDialog {
 public:
  CProgressDlg(const appkit::ResourceScript& resources, QWidget* owner);
  void StepIt();
  QProgressBar* bar() const;
};
