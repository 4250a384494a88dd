// The standard dialogs of the programs: message boxes (with the system's texts for error codes),
// the font dialog, the open-file dialog and the print-setup dialog.
#pragma once
#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appkit/device_context.h"
#include "appkit/printer_records.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QSpinBox;
class QWidget;

namespace appkit {

enum class BoxIcon { None, Information, Warning, Error, Question };
enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class BoxAnswer { Ok, Cancel, Yes, No };

BoxAnswer messageBox(QWidget* parent, const std::string& text, const std::string& caption,
                     BoxIcon icon = BoxIcon::Information, BoxButtons buttons = BoxButtons::Ok);
// The system's text for a Win32 error code, under a caption that names the failed step.
void errorBox(QWidget* parent, const std::string& caption, uint32_t errorCode);

// A logical font as a font dialog gives it back.
struct FontChoice {
  std::string face = "Courier New";
  int pointSizeTenths = 100;
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
};
// False when the operator cancels; `choice` is then unchanged. With a printer's device context
// the dialog also offers the printer's own fonts.
bool chooseFont(QWidget* parent, FontChoice& choice, const DeviceContext* printer = nullptr);

// The font dialog: the machine's fonts and the printer's own fonts side by side, in one list by
// name; a printer font carries a printer icon and kPrinterFontRole, and has the one size its
// cell has at the printer's resolution.
class FontDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kPrinterFontRole = Qt::UserRole + 1;

  FontDialog(const FontChoice& initial, std::vector<PrinterFont> printerFonts,
             int printerDotsPerInch, QWidget* parent);
  FontChoice choice() const;
  bool printerFontChosen() const;
  QListWidget* familyList() const { return families_; }
  QListWidget* styleList() const { return styles_; }
  QListWidget* sizeList() const { return sizes_; }
  QLabel* note() const { return note_; }

 private:
  // Parts of the constructor, in its order.
  QGridLayout* makeLists();
  void fillFamilies();
  QHBoxLayout* makeEffectsAndSample();
  void selectInitial(const FontChoice& initial);
  void familyChanged();
  void updateSample();
  const PrinterFont* printerFont(const QString& face) const;

  std::vector<PrinterFont> printerFonts_;
  int printerDotsPerInch_ = 0;
  int initialSizeTenths_ = 100;
  QLineEdit* familyEdit_ = nullptr;
  QListWidget* families_ = nullptr;
  QListWidget* styles_ = nullptr;
  QListWidget* sizes_ = nullptr;
  QCheckBox* strikeOut_ = nullptr;
  QCheckBox* underline_ = nullptr;
  QLabel* sample_ = nullptr;
  QLabel* note_ = nullptr;
};

// nullopt when cancelled. `filter` as "Text Files (*.txt);;All Files (*)".
std::optional<std::string> openFileName(QWidget* parent, const std::string& caption,
                                        const std::string& filter);

// One printer the print-setup dialog offers.
struct PrinterChoice {
  DeviceNames names;
  DeviceMode mode;
};

// The printers of the platform spooler (driver "winspool", output its port), and, unless
// `withCupsQueues` is false, the CUPS queues that are not already among them (driver "cups",
// output "CUPS").
std::vector<PrinterChoice> availablePrinters(bool withCupsQueues = true);

// Print setup: a printer, its orientation and paper size. The printer list is filled when shown.
class PrintSetupDialog : public QDialog {
  Q_OBJECT
 public:
  PrintSetupDialog(std::vector<PrinterChoice> printers, const std::string& current,
                   QWidget* parent);
  // The chosen printer with the chosen settings in its device-mode record.
  std::optional<PrinterChoice> choice() const;
  QComboBox* printerList() const { return printerList_; }

 private:
  std::vector<PrinterChoice> printers_;
  QComboBox* printerList_ = nullptr;
  QComboBox* paper_ = nullptr;
  QRadioButton* portrait_ = nullptr;
  QRadioButton* landscape_ = nullptr;
};

}  // namespace appkit
