// The install dialog: the printer name, the port, and OK to install.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "appkit/dialog.h"
#include "session.h"

class CInstallDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  CInstallDlg(setup::Session& session, QWidget* parent);

  QLineEdit* printerNameEdit() const;
  QComboBox* portList() const;
  QLabel* titleStatic() const;
  QPushButton* okButton() const;

  void OnOK();

  std::string m_printerName;  // edit 1000, 32 characters
  std::string m_port;         // combo box 1002, 32 characters
  std::string m_title;        // static 1006

 private:
  setup::Session& session_;
};

// Adds a port to a sorted drop-down list unless an item of that text (letter case ignored) is
// already there.
void addPortOnce(QComboBox* list, const QString& port);
// Adds an item at its place in the order of a sorted combo box.
void addSortedItem(QComboBox* list, const QString& text);
// The framework's check of a text taken from a control: false (after its warning, with the
// focus on the control) when it is longer than `limit` characters.
bool checkLength(setup::Session& session, QWidget* control, const QString& text, int limit);
