// CHubscopeApp: Hubscope's start and end. One copy runs at a time (the named mutex); the program
// starts with only its icon showing, or with its window where the desktop has no notification
// area.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HubscopeDoc.h"
#include "MainFrm.h"
#include "TrayIcon.h"
#include "appkit/application.h"
#include "tray/trace_log.h"

namespace platform {
class Mutex;
}

inline constexpr const char* kSingleInstanceMutexName =
    "__MUTEX_LIMIT_HUBSCOPE_APP_TO_ONE_INSTANCE__";

const appkit::ResourceScript& HubscopeResources();

class CHubscopeApp : public appkit::Application {
 public:
  enum class Start { Running, AlreadyRunning, Failed };

  // `area`: the notification area to use; null for the desktop's own.
  explicit CHubscopeApp(std::unique_ptr<NotificationArea> area = nullptr);
  ~CHubscopeApp() override;

  Start InitInstance(std::string* error);

  CMainFrame* Frame() const { return frame_.get(); }
  CHubscopeDoc* Document() const { return document_.get(); }
  tray::CTraceLog& Trace() { return trace_; }
  NotificationArea& Area() { return *area_; }

  // Set once the program is to end (the event loop is told too): its exit code.
  std::optional<int> ExitCode() const { return exitCode_; }
  void SetLogFileChooser(std::function<std::optional<std::filesystem::path>(QWidget*)> choose) {
    chooseLogFile_ = std::move(choose);
  }
  // A run with no one to answer a message box (--screenshot, --log): what a box would say goes to
  // standard error instead, so the run ends rather than waiting. Before InitInstance.
  void SetUnattended() { unattended_ = true; }
  // The log of the USB tree appended to `path` without the dialog; false (said) when it is not
  // there whole.
  bool WriteLog(const std::filesystem::path& path);

 private:
  void EndProgram(int code);

  std::unique_ptr<NotificationArea> area_;
  std::unique_ptr<platform::Mutex> mutex_;
  tray::CTraceLog trace_;
  std::unique_ptr<CHubscopeDoc> document_;
  std::unique_ptr<CMainFrame> frame_;
  void Complain(const std::string& text);

  std::optional<int> exitCode_;
  bool unattended_ = false;
  std::function<std::optional<std::filesystem::path>(QWidget*)> chooseLogFile_;
};
