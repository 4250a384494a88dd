/*
 * Runs the uninstall dialog from template 131. It lists every driver name the spooler reports for
 * the install set's environment in a sorted, editable combo that starts empty. On OK it checks the
 * chosen or typed name against the name limit, passes it to UninstallPrinter and closes. Like the
 * install dialog, it replaces OK's handler and keeps OK disabled unless the check fails.
 */
#include "UninstallDlg.h"

#include <vector>

#include "InstallDlg.h"
#include "Setup.h"
#include "model_table.h"
#include "platform/spooler.h"
#include "uninstall.h"

namespace {
constexpr int kDialogUninstall = 131;
constexpr int kDriverCombo = 1002, kTitleStatic = 1008;
}  // namespace

CUninstallDlg::CUninstallDlg(setup::Session& session, QWidget* parent)
    : TemplateDialog(setupResources().dialog(kDialogUninstall), parent), session_(session) {
  disconnect(okButton(), &QPushButton::clicked, this, nullptr);
  connect(okButton(), &QPushButton::clicked, this, &CUninstallDlg::OnOK);

  m_title = "Welcome to " + std::string(setup::kProductName) + " printer driver Uninstall program.";
  titleStatic()->setText(QString::fromStdString(m_title));
  driverList()->setEditText(QString());
  // Every installed driver of the environment, also those this kit never installed.
  std::vector<platform::spooler::DriverInfo3> drivers;
  if (platform::spooler::enumPrinterDrivers(setup::install_set::kEnvironment, &drivers)) {
    // addSortedItem is used without the duplicate check, so repeated names stay listed.
    for (const auto& d : drivers) addSortedItem(driverList(), QString::fromStdString(d.name));
  }
  // With no current index and empty edit text, no driver is preselected, so the user must choose
  // or type one.
  driverList()->setCurrentIndex(-1);
  driverList()->setEditText(QString());
}

QComboBox* CUninstallDlg::driverList() const { return controls().as<QComboBox>(kDriverCombo); }
QLabel* CUninstallDlg::titleStatic() const { return controls().as<QLabel>(kTitleStatic); }
QPushButton* CUninstallDlg::okButton() const { return controls().as<QPushButton>(1); }

void CUninstallDlg::OnOK() {
  okButton()->setEnabled(false);
  const QString name = driverList()->currentText();
  if (!checkLength(session_, driverList(), name,
                   static_cast<int>(setup::install_set::kNameLimit))) {
    okButton()->setEnabled(true);
    return;
  }
  m_driverName = name.toStdString();
  setup::UninstallPrinter(session_, m_driverName);
  done(0);
}
