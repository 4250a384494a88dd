/*
 * Runs the install dialog from template 129. The constructor routes OK to OnOK and fills the port
 * combo from the spooler's ports, sorted and without case-insensitive duplicates. It also sets the
 * title and the default printer name. OnOK disables OK and checks the port text against the name
 * limit. On failure it enables OK again and stays open; otherwise it copies the fields into
 * members, calls setup::InstallPrinter and closes. The sorted-insert and length-check helpers are
 * also used by the uninstall dialog.
 */
#include "InstallDlg.h"

#include <vector>

#include "Setup.h"
#include "appkit/dialog.h"
#include "install.h"
#include "model_table.h"
#include "platform/spooler.h"

namespace {
constexpr int kDialogInstall = 129;
constexpr int kPrinterNameEdit = 1000, kPortCombo = 1002, kTitleStatic = 1006;
}  // namespace

// Skips past every item the new text does not sort before, so an equal text goes after the
// existing ones. For example, "B" added to ["A", "C"] lands at index 1. The scan is linear.
void addSortedItem(QComboBox* list, const QString& text) {
  int at = 0;
  while (at < list->count() && !appkit::listOrderLess(text, list->itemText(at))) ++at;
  list->insertItem(at, text);
}

void addPortOnce(QComboBox* list, const QString& port) {
  // MatchFixedString compares case-insensitively, so "lpt1:" is not added beside "LPT1:".
  if (list->findText(port, Qt::MatchFixedString) < 0) addSortedItem(list, port);
}

bool checkLength(setup::Session& session, QWidget* control, const QString& text, int limit) {
  // QString::size counts UTF-16 code units.
  if (text.size() <= limit) return true;
  session.show("Please enter no more than " + std::to_string(limit) + " characters.", "setup",
               setup::Severity::Warning);
  control->setFocus();
  return false;
}

CInstallDlg::CInstallDlg(setup::Session& session, QWidget* parent)
    : TemplateDialog(setupResources().dialog(kDialogInstall), parent), session_(session) {
  // OK runs the install instead of closing at once.
  disconnect(okButton(), &QPushButton::clicked, this, nullptr);
  connect(okButton(), &QPushButton::clicked, this, &CInstallDlg::OnOK);
  printerNameEdit()->setMaxLength(static_cast<int>(setup::install_set::kNameLimit));

  m_title = "Welcome to " + std::string(setup::kProductName) + " printer driver Installation";
  portList()->addItem(QString());  // the template's one empty item
  std::vector<std::string> ports;
  // If the ports cannot be listed, the combo holds only the empty item.
  if (platform::spooler::enumPorts(&ports)) {
    for (const auto& port : ports) addPortOnce(portList(), QString::fromStdString(port));
  }
  m_printerName = std::string(setup::kProductName);
  titleStatic()->setText(QString::fromStdString(m_title));
  printerNameEdit()->setText(QString::fromStdString(m_printerName));
  portList()->setCurrentIndex(0);
  // m_port is still empty here, so the edit text starts empty.
  portList()->setEditText(QString::fromStdString(m_port));
}

QLineEdit* CInstallDlg::printerNameEdit() const {
  return controls().as<QLineEdit>(kPrinterNameEdit);
}
QComboBox* CInstallDlg::portList() const { return controls().as<QComboBox>(kPortCombo); }
QLabel* CInstallDlg::titleStatic() const { return controls().as<QLabel>(kTitleStatic); }
QPushButton* CInstallDlg::okButton() const { return controls().as<QPushButton>(1); }

void CInstallDlg::OnOK() {
  // OK stays disabled from here on. Only a failed length check enables it again, because every
  // other path closes the dialog.
  okButton()->setEnabled(false);
  // The title is the dialog's own text, not the user's: only what the user typed is checked.
  const QString port = portList()->currentText();
  if (!checkLength(session_, portList(), port, static_cast<int>(setup::install_set::kNameLimit))) {
    okButton()->setEnabled(true);
    return;
  }
  m_printerName = printerNameEdit()->text().toStdString();
  m_port = port.toStdString();
  setup::InstallPrinter(session_, m_printerName, m_port);
  // The dialog closes whether or not InstallPrinter succeeded.
  done(0);
}
