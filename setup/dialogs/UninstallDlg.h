// The uninstall dialog: an installed printer driver to remove with its printer.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <string>

#include "appkit/dialog.h"
#include "session.h"

class CUninstallDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  CUninstallDlg(setup::Session& session, QWidget* parent);

  QComboBox* driverList() const;
  QLabel* titleStatic() const;
  QPushButton* okButton() const;

  void OnOK();

  std::string m_driverName;  // combo box 1002, 32 characters
  std::string m_title;       // static 1008

 private:
  setup::Session& session_;
};
