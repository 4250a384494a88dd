// CMainFrame: the main window. Hidden at start; its close box hides it; "Close and Exit" ends
// the program. A status bar with one pane, a splitter with the tree on the left and the registry
// values on the right, the icon in the notification area, and the worker thread that waits for
// the USB stack's refresh and quit events.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HubscopeDoc.h"
#include "TrayIcon.h"
#include "appkit/application.h"
#include "appkit/message_window.h"

class QSplitter;
class QSocketNotifier;
class CHubscopeView;
class CHubscopeListView;
namespace platform {
class Event;
class Thread;
}  // namespace platform
namespace tray {
class CTraceLog;
class FramePort;
}  // namespace tray

inline constexpr const char* kRefreshMessageName = "ZTV_USB_TO_HUBSCOPE_REFRESH_MSG";
inline constexpr const char* kWorkerEndEventName = "THIS_IS_THE_ZTV_WORKER_THREAD_END_EVENT";

enum HubscopeCommand : int {
  ID_FILE_CLOSE = 32772,
  ID_VIEW_USB_INFO = 32774,
  ID_VIEW_REFRESH = 32775,
  ID_FILE_CREATE_LOG = 32776,
  ID_VIEW_FILE_INFO = 32777,
  ID_APP_EXIT = 57665,
  ID_APP_ABOUT = 57664,
  ID_VIEW_STATUS_BAR = 59393,
  ID_NEXT_PANE = 57680,
  ID_PREV_PANE = 57681,
  ID_FILE_NEW = 57600,
};

class CMainFrame : public appkit::Frame {
  Q_OBJECT
 public:
  struct Services {
    NotificationArea* area = nullptr;  // the desktop's notification area
    tray::CTraceLog* trace = nullptr;
    std::function<void(int)> endProgram;  // ends the event loop with an exit code
    // The save dialog of "Create Log File": the chosen path, or nothing when cancelled.
    std::function<std::optional<std::filesystem::path>(QWidget*)> chooseLogFile;
    // A failure the user must see ("Can't update Log file"); a message box when unset.
    std::function<void(const std::string&)> complain;
  };

  enum class LogResult { Written, NoTree, LinesLost };

  CMainFrame(const appkit::ResourceScript& resources, CHubscopeDoc* document, Services services);
  ~CMainFrame() override;

  VT_HWND WindowHandle() const { return messages_.handle(); }
  CTrayIcon& TrayIcon() { return *trayIcon_; }
  CHubscopeView* TreeView() const { return treeView_; }
  CHubscopeListView* ListView() const { return listView_; }
  QSplitter* Splitter() const { return splitter_; }
  bool WorkerRunning() const;
  bool ExitFlag() const { return exit_; }
  uint32_t RefreshMessage() const { return refreshMessage_; }

  // "Create Log File" into `path` without the dialog. NoTree: the hub driver device could not be
  // opened or gave no count, so nothing was written.
  LogResult WriteLogFile(const std::filesystem::path& path);

  // A window message, as a post to the frame's window would deliver it.
  intptr_t SendMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void WorkerThread();
  intptr_t WindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
  void RefreshViews();
  void OnViewUsbInfo();
  void OnCreateLogFile();
  void OnFileInformation();
  void OnAbout();
  void SwitchPane(int step);

  const appkit::ResourceScript& resources_;
  CHubscopeDoc* document_;
  Services services_;
  appkit::MessageWindow messages_;
  uint32_t refreshMessage_, taskbarCreated_;
  bool exit_ = false;
  std::unique_ptr<platform::Event> endEvent_;
  std::unique_ptr<platform::Thread> worker_;
  std::unique_ptr<CTrayIcon> trayIcon_;
  QSplitter* splitter_ = nullptr;
  CHubscopeView* treeView_ = nullptr;
  CHubscopeListView* listView_ = nullptr;
  std::unique_ptr<tray::FramePort> port_;
  QSocketNotifier* portNotifier_ = nullptr;
};
