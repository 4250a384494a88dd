// The setup program with its dialogs: the application object and the message boxes.
#pragma once
#include <memory>

#include "appkit/resource_script.h"
#include "session.h"

class CSetupDlg;

// Message boxes without an owner, as the install and uninstall procedures show them.
class DialogPrompts : public setup::Prompts {
 public:
  void show(const std::string& text, const std::string& caption, setup::Severity severity) override;
  setup::Answer ask(const std::string& text, const std::string& caption) override;
};

// The resources of the program (":/setup/setup.rc").
const appkit::ResourceScript& setupResources();

class CSetupApp {
 public:
  explicit CSetupApp(setup::Prompts& prompts,
                     setup::ServiceControl& services = setup::systemServices())
      : prompts_(prompts), services_(services) {}
  // The notice, then the main dialog; returns when the program ends.
  void InitInstance();

 private:
  setup::Prompts& prompts_;
  setup::ServiceControl& services_;
};
