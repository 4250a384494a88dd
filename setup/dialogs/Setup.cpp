/*
 * Shows the setup procedures' prompts as message boxes without an owner and loads the resource
 * script once. It starts the program with the notice dialog and opens the main dialog only if the
 * notice is accepted.
 */
#include "Setup.h"

#include "SetupDlg.h"
#include "appkit/common_dialogs.h"

void DialogPrompts::show(const std::string& text, const std::string& caption, setup::Severity) {
  appkit::messageBox(nullptr, text, caption, appkit::BoxIcon::None, appkit::BoxButtons::Ok);
}

setup::Answer DialogPrompts::ask(const std::string& text, const std::string& caption) {
  switch (appkit::messageBox(nullptr, text, caption, appkit::BoxIcon::None,
                             appkit::BoxButtons::YesNoCancel)) {
    case appkit::BoxAnswer::Yes:
      return setup::Answer::Yes;
    case appkit::BoxAnswer::No:
      return setup::Answer::No;
    // Cancel and any other result, such as closing the box, become Cancel.
    default:
      return setup::Answer::Cancel;
  }
}

const appkit::ResourceScript& setupResources() {
  static const appkit::ResourceScript script = appkit::ResourceScript::load(":/setup/setup.rc");
  return script;
}

void CSetupApp::InitInstance() {
  CNoticeDlg notice(nullptr);
  if (notice.exec() != QDialog::Accepted) return;
  CSetupDlg main(prompts_, services_, nullptr);
  main.exec();
}
