/*
 * Wraps Qt's standard dialogs behind appkit's own enums and result types, and lists printers for
 * print setup. messageBox and errorBox show a modal box and translate its answer, and openFileName
 * returns nothing when the user cancels. availablePrinters merges the system spooler's printers
 * with Qt's print queues. PrintSetupDialog lets the user pick one of them, and its choice()
 * returns a copy whose device mode carries the chosen paper size and orientation.
 */
#include "appkit/common_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <set>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace appkit {

BoxAnswer messageBox(QWidget* parent, const std::string& text, const std::string& caption,
                     BoxIcon icon, BoxButtons buttons) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(caption));
  box.setText(QString::fromStdString(text));
  // Any other icon value shows no icon.
  box.setIcon(icon == BoxIcon::Information ? QMessageBox::Information
              : icon == BoxIcon::Warning   ? QMessageBox::Warning
              : icon == BoxIcon::Error     ? QMessageBox::Critical
              : icon == BoxIcon::Question  ? QMessageBox::Question
                                           : QMessageBox::NoIcon);
  switch (buttons) {
    case BoxButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case BoxButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case BoxButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case BoxButtons::YesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
  }
  // exec returns the standard button that closed the box; Yes, No and Cancel map directly, and Ok
  // or any other result falls to the default branch.
  switch (box.exec()) {
    case QMessageBox::Yes:
      return BoxAnswer::Yes;
    case QMessageBox::No:
      return BoxAnswer::No;
    case QMessageBox::Cancel:
      return BoxAnswer::Cancel;
    default:
      // Closed without a button: the escape answer of boxes that have one.
      return (buttons == BoxButtons::OkCancel || buttons == BoxButtons::YesNoCancel) &&
                     box.clickedButton() == nullptr
                 ? BoxAnswer::Cancel
                 : BoxAnswer::Ok;
  }
}

// The error code's system message becomes the text and caption becomes the title.
void errorBox(QWidget* parent, const std::string& caption, uint32_t errorCode) {
  messageBox(parent, platform::systemErrorText(errorCode), caption, BoxIcon::Error);
}

std::optional<std::string> openFileName(QWidget* parent, const std::string& caption,
                                        const std::string& filter) {
  const QString name = QFileDialog::getOpenFileName(parent, QString::fromStdString(caption),
                                                    QString(), QString::fromStdString(filter));
  // An empty name means the dialog was cancelled.
  if (name.isEmpty()) return std::nullopt;
  return name.toStdString();
}

// Spooler printers come first, in the spooler's order, with the default one marked; Qt's queues
// follow when withCupsQueues is set. A spooler failure just leaves its part of the list empty.
std::vector<PrinterChoice> availablePrinters(bool withCupsQueues) {
  std::vector<PrinterChoice> out;
  std::set<std::string> names;
  std::vector<platform::spooler::PrinterInfo2> printers;
  std::string defaultPrinter;
  // Without a default printer (or an answer) no choice is marked as the default.
  if (!platform::spooler::getDefaultPrinter(&defaultPrinter)) defaultPrinter.clear();
  if (platform::spooler::enumPrinters(&printers)) {
    for (const auto& p : printers) {
      names.insert(p.printerName);
      out.push_back(
          {DeviceNames{"winspool", p.printerName, p.portName, p.printerName == defaultPrinter},
           DeviceMode::forPrinter(p.printerName)});
    }
  }
  if (withCupsQueues) {
    for (const QString& queue : QPrinterInfo::availablePrinterNames()) {
      const std::string name = queue.toStdString();
      // A queue whose name a spooler printer or an earlier queue already has is skipped, so each
      // name appears once.
      if (!names.insert(name).second) continue;
      // Queues are never marked as the default, and each reports "CUPS" as its output.
      out.push_back({DeviceNames{"cups", name, "CUPS", false}, DeviceMode::forPrinter(name)});
    }
  }
  return out;
}

PrintSetupDialog::PrintSetupDialog(std::vector<PrinterChoice> printers, const std::string& current,
                                   QWidget* parent)
    : QDialog(parent), printers_(std::move(printers)) {
  setWindowTitle(tr("Print Setup"));
  auto* layout = new QVBoxLayout(this);
  auto* printerBox = new QGroupBox(tr("Printer"), this);
  auto* form = new QFormLayout(printerBox);
  printerList_ = new QComboBox(printerBox);
  printerList_->setObjectName(QStringLiteral("printerList"));
  // Selects the printer whose device name is current. With no current name, it selects the first
  // printer marked default; when neither is found, index 0.
  int selected = -1;
  for (std::size_t i = 0; i < printers_.size(); ++i) {
    const DeviceNames& n = printers_[i].names;
    printerList_->addItem(QString::fromStdString(n.device + " on " + n.output));
    if (n.device == current || (current.empty() && n.isDefault && selected < 0))
      selected = static_cast<int>(i);
  }
  // With an empty list the combo has no items, so nothing is selected and choice() returns
  // nothing.
  printerList_->setCurrentIndex(selected >= 0 ? selected : 0);
  form->addRow(tr("&Name:"), printerList_);
  layout->addWidget(printerBox);

  auto* settings = new QHBoxLayout;
  auto* paperBox = new QGroupBox(tr("Paper"), this);
  auto* paperLayout = new QFormLayout(paperBox);
  paper_ = new QComboBox(paperBox);
  // Each paper item keeps its paper constant as item data, which choice() reads back.
  paper_->addItem(QStringLiteral("A4"), int{kPaperA4});
  paper_->addItem(QStringLiteral("Letter"), int{kPaperLetter});
  paperLayout->addRow(tr("Si&ze:"), paper_);
  settings->addWidget(paperBox);
  auto* orientationBox = new QGroupBox(tr("Orientation"), this);
  auto* orientationLayout = new QVBoxLayout(orientationBox);
  portrait_ = new QRadioButton(tr("P&ortrait"), orientationBox);
  landscape_ = new QRadioButton(tr("L&andscape"), orientationBox);
  // Portrait is checked at the start whatever the printers' modes hold; choice() writes these
  // controls' values into the mode.
  portrait_->setChecked(true);
  orientationLayout->addWidget(portrait_);
  orientationLayout->addWidget(landscape_);
  settings->addWidget(orientationBox);
  layout->addLayout(settings);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // With no printers, OK stays disabled, so the dialog can only be cancelled.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(!printers_.empty());
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Returns a copy of the selected entry, leaving printers_ as it is, with orientation and paper
// size taken from the dialog's controls; returns nothing when no entry is selected.
std::optional<PrinterChoice> PrintSetupDialog::choice() const {
  const int i = printerList_->currentIndex();
  if (i < 0 || static_cast<std::size_t>(i) >= printers_.size()) return std::nullopt;
  PrinterChoice chosen = printers_[static_cast<std::size_t>(i)];
  DeviceModePublic& p = chosen.mode.publicPart();
  p.orientation = landscape_->isChecked() ? kOrientationLandscape : kOrientationPortrait;
  p.paperSize = static_cast<int16_t>(paper_->currentData().toInt());
  return chosen;
}

}  // namespace appkit
