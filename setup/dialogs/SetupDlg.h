// The main dialog with its Install and UnInstall buttons, the about box and the notice.
#pragma once
#include <QIcon>
#include <QMenu>
#include <string>

#include "appkit/dialog.h"
#include "session.h"

class CAboutDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent);
};

class CNoticeDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  explicit CNoticeDlg(QWidget* parent);
};

class CSetupDlg : public appkit::TemplateDialog {
  Q_OBJECT
 public:
  static constexpr int kIdmAboutBox = 0x0010;

  CSetupDlg(setup::Prompts& prompts, setup::ServiceControl& services, QWidget* parent);

  // The window's system menu: the window manager's own menu is out of reach, so this one opens
  // on a right click into the dialog and on Alt+Space.
  QMenu* systemMenu() const { return systemMenu_; }
  void OnSysCommand(int command);
  void OnInstall();
  void OnUninstall();

  std::string m_welcome;  // static 1007

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  setup::Prompts& prompts_;
  setup::ServiceControl& services_;
  QIcon icon_;
  QMenu* systemMenu_ = nullptr;
};

// The program's icon (icon 128).
QIcon setupIcon();
