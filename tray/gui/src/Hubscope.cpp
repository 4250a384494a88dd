/*
 * Runs Hubscope's start and end. InitInstance claims the single-instance mutex, builds the
 * document and the main frame, and wires the frame's services and the collection-failure handler
 * back into the application. It then runs the first collection through OnNewDocument before
 * choosing whether the window shows. Complain sends messages to a box, or to standard error in
 * unattended runs, and EndProgram records the first exit code and tells the event loop to quit.
 * HubServiceReason turns the hub service's state into a line saying what to run.
 */
#include "Hubscope.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <cstdio>

#include "HubscopeView.h"
#include "appkit/common_dialogs.h"
#include "hubservice/hub_wire.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/services.h"

const appkit::ResourceScript& HubscopeResources() {
  // The script is loaded on the first call only, and every later call returns the same object.
  static const appkit::ResourceScript script =
      appkit::ResourceScript::load(":/Hubscope/Hubscope.rc");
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
  // A cancel, or an accept with no file selected, gives no path.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

// Why the hub service gave no tree, and what to run, for standard error.
std::string HubServiceReason() {
  const std::string root = platform::machineRoot().string();
  platform::services::State state{};
  // A failed state query is reported as not installed; any state other than Stopped, with no tree,
  // points to the service's log.
  if (!platform::services::queryServiceState(hubwire::kServiceName, &state)) {
    return "the hub service is not installed on the machine root " + root +
           "; set it up and start it with 'hubctl install' ('hubctl install --fixture DIR' for a "
           "fixture tree), "
           "then 'hubctl start'";
  }
  if (state == platform::services::State::Stopped) {
    return "the hub service is not running on the machine root " + root +
           "; start it with 'hubctl start'";
  }
  return "the hub service of the machine root " + root + " did not answer; its log is " +
         (platform::machineRoot() / "run" / "hubservice.log").string();
}

}  // namespace

CHubscopeApp::CHubscopeApp(std::unique_ptr<NotificationArea> area)
    : appkit::Application(HubscopeResources()),
      area_(area ? std::move(area) : DesktopNotificationArea()),
      chooseLogFile_(AskForLogFile) {}

CHubscopeApp::~CHubscopeApp() {
  // The frame goes before the document it was built on, and the mutex goes last, so no other copy
  // can start while this one is still taking itself apart.
  frame_.reset();
  document_.reset();
  mutex_.reset();  // the next copy may start from here on
}

CHubscopeApp::Start CHubscopeApp::InitInstance(std::string* error) {
  bool existed = false;
  // Created already owned; existed says another process made it first, and then this copy drops
  // its handle at once and reports AlreadyRunning.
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
  services.complain = [this](const std::string& text) { Complain(text); };
  // Runs from inside CollectTopology; frame_ may still be null then, so the box gets a null parent
  // and the icon is reset only once the frame exists.
  document_->SetCollectFailure([this] {
    if (unattended_) {
      std::fprintf(stderr, "Hubscope: %s\nHubscope: %s\n", loadString(61226).c_str(),
                   HubServiceReason().c_str());
    } else {
      appkit::messageBox(frame_.get(), loadString(61226), loadString(61204), appkit::BoxIcon::None);
    }
    if (frame_) frame_->TrayIcon().SetIcon(0u);
    EndProgram(-1);
  });
  frame_ = std::make_unique<CMainFrame>(resources(), document_.get(), std::move(services));
  // The views' first update: the program's first collection.
  document_->OnNewDocument();
  // A failed first collection has already called EndProgram(-1); Running is still returned, and
  // ExitCode tells the caller that the loop will end at once.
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

bool CHubscopeApp::WriteLog(const std::filesystem::path& path) {
  // frame_ is dereferenced without a check, so this needs an InitInstance that built the frame.
  switch (frame_->WriteLogFile(path)) {
    case CMainFrame::LogResult::Written:
      return true;
    case CMainFrame::LogResult::NoTree:
      Complain("no log of the USB tree was written: " + HubServiceReason());
      return false;
    case CMainFrame::LogResult::LinesLost:
      break;  // each lost line has been complained of
  }
  return false;
}

void CHubscopeApp::Complain(const std::string& text) {
  if (unattended_) {
    std::fprintf(stderr, "Hubscope: %s\n", text.c_str());
  } else {
    appkit::messageBox(frame_.get(), text, loadString(61204), appkit::BoxIcon::Error);
  }
}

void CHubscopeApp::EndProgram(int code) {
  // Only the first call counts: a later EndProgram(-1) after EndProgram(0) keeps 0, because the
  // optional is tested for a value, not for nonzero.
  if (exitCode_) return;
  exitCode_ = code;
  QCoreApplication::exit(code);
}
