#include "Hubscope.h"

#include <QCoreApplication>
#include <QFileDialog>

#include <cstdio>

#include "HubscopeView.h"
#include "appkit/common_dialogs.h"
#include "platform/kernel_objects.h"

const appkit::ResourceScript& HubscopeResources() {
  static const appkit::ResourceScript script = appkit::ResourceScript::load(":/Hubscope/Hubscope.rc");
  return script;
}

namespace {

std::optional<std::filesystem::path> AskForLogFile(QWidget* parent) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("log");
  dialog.selectFile("Hubscope.log");
  dialog.setNameFilters({"Log files(*.log) (*.log)", "All Files (*.*) (*)"});
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace

CHubscopeApp::CHubscopeApp(std::unique_ptr<NotificationArea> area)
    : appkit::Application(HubscopeResources()),
      area_(area ? std::move(area) : DesktopNotificationArea()),
      chooseLogFile_(AskForLogFile) {}

CHubscopeApp::~CHubscopeApp() {
  frame_.reset();
  document_.reset();
  mutex_.reset();  // the next copy may start from here on
}

CHubscopeApp::Start CHubscopeApp::InitInstance(std::string* error) {
  bool existed = false;
  mutex_ = platform::Mutex::create(kSingleInstanceMutexName, true, &existed);
  if (!mutex_) {
    if (error) *error = "cannot create the single-instance mutex";
    return Start::Failed;
  }
  if (existed) {
    mutex_.reset();
    return Start::AlreadyRunning;
  }
  trace_.ReadSwitches();
  document_ = std::make_unique<CHubscopeDoc>();
  CMainFrame::Services services;
  services.area = area_.get();
  services.trace = &trace_;
  services.endProgram = [this](int code) { EndProgram(code); };
  services.chooseLogFile = [this](QWidget* parent) { return chooseLogFile_(parent); };
  document_->SetCollectFailure([this] {
    appkit::messageBox(frame_.get(), loadString(61226), loadString(61204), appkit::BoxIcon::None);
    if (frame_) frame_->TrayIcon().SetIcon(0u);
    EndProgram(-1);
  });
  frame_ = std::make_unique<CMainFrame>(resources(), document_.get(), std::move(services));
  // The views' first update: the program's first collection.
  document_->OnNewDocument();
  if (exitCode_) return Start::Running;
  if (area_->Available()) {
    frame_->hide();
  } else {
    // Never running out of reach: without a notification area the window shows.
    std::fprintf(stderr, "Hubscope: %s\n", loadString(7003).c_str());
    frame_->showNormal();
  }
  return Start::Running;
}

void CHubscopeApp::EndProgram(int code) {
  if (exitCode_) return;
  exitCode_ = code;
  QCoreApplication::exit(code);
}
