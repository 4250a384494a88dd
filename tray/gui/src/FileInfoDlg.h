// CFileInfoDlg: "File Information", the version, size, date and description of the USB stack's
// driver and program files that are present.
#pragma once
#include "appkit/dialog.h"
#include "appkit/resource_script.h"

class QTreeWidget;

class CFileInfoDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  CFileInfoDlg(const appkit::ResourceScript& resources, QWidget* parent);
  QTreeWidget* List() const { return list_; }

 private:
  QTreeWidget* list_;
};
