/*
 * Builds the hidden main window over one document: a splitter with the tree and list panes, a tray
 * icon, a worker thread and, when available, a frame port. Requests from the worker, the port and
 * the shell are posted to the platform window of messages_. Its handlers send each one to the
 * frame as a WindowMessageEvent, so the tray icon's event filter sees it before WindowProc does.
 * The destructor stops and joins the worker before it releases anything the worker uses.
 */
#include "MainFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QTreeWidget>
#include <cstdio>
#include <ctime>

#include "FileInfoDlg.h"
#include "HubscopeView.h"
#include "WindowMessage.h"
#include "appkit/dialog.h"
#include "hubservice/hub_wire.h"
#include "platform/kernel_objects.h"
#include "platform/windows.h"
#include "tray/frame_port.h"
#include "tray/usb_log.h"

namespace {
constexpr uint32_t kIconId = 130;
// With no newline, find gives npos and substr keeps the whole prompt.
std::string FirstLine(const std::string& prompt) { return prompt.substr(0, prompt.find('\n')); }
}  // namespace

CMainFrame::CMainFrame(const appkit::ResourceScript& resources, CHubscopeDoc* document,
                       Services services)
    : appkit::Frame(resources, 128, 128),
      resources_(resources),
      document_(document),
      services_(std::move(services)),
      refreshMessage_(appkit::registerMessage(kRefreshMessageName)),
      taskbarCreated_(appkit::registerMessage("TaskbarCreated")) {
  setDocument(document);
  // The worker's end event (auto-reset, not set), then the worker itself.
  endEvent_ = platform::Event::create(kWorkerEndEventName, platform::Event::ResetMode::Auto, false);
  worker_ = platform::Thread::start([this] { WorkerThread(); });

  // Each handler turns a posted message into a synchronous SendMessage on the GUI thread, so the
  // icon's filter runs before WindowProc.
  auto deliver = [this](uint32_t message) {
    messages_.on(message,
                 [this, message](uintptr_t w, intptr_t l) { return SendMessage(message, w, l); });
  };
  deliver(refreshMessage_);
  deliver(taskbarCreated_);
  deliver(WM_QUIT);
  deliver(WM_CLOSE);

  // Creation: the status bar with its message pane, the icon, the two panes.
  statusBar()->showMessage(QString::fromLatin1(resources_.string(7002).c_str()));
  // The status tip is the first line of the string that has the command's id.
  for (int command :
       {ID_FILE_CLOSE, ID_VIEW_USB_INFO, ID_VIEW_REFRESH, ID_FILE_CREATE_LOG, ID_VIEW_FILE_INFO}) {
    if (QAction* a = action(command))
      a->setStatusTip(QString::fromLatin1(FirstLine(resources_.string(command)).c_str()));
  }
  // Added only when the desktop has a notification area; the frame gets the icon's clicks as
  // WM_USER.
  trayIcon_ = std::make_unique<CTrayIcon>(resources_, *services_.area);
  trayIcon_->SetNotificationWnd(this, WM_USER);
  if (services_.area->Available()) trayIcon_->SetIcon(kIconId);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  treeView_ = new CHubscopeView(document_, *services_.trace, splitter_);
  listView_ = new CHubscopeListView(document_, resources_, splitter_);
  setCentralWidget(splitter_);
  resize(900, 520);
  // After the resize to 900 wide, this gives 300 to the tree and 600 to the list.
  splitter_->setSizes({width() / 3, width() - width() / 3});
  treeView_->setMinimumHeight(100);
  treeView_->Tree()->setFocus();
  setWindowTitle(QString::fromLatin1(resources_.string(61204).c_str()));
  setWindowIcon(HubscopeIcon(128));

  onCommand(ID_VIEW_USB_INFO, [this] { OnViewUsbInfo(); });
  onCommand(ID_FILE_CLOSE, [this] { hide(); });
  // Only this path sets exit_, so only it lets closeEvent accept the close; the close box and
  // ID_FILE_CLOSE just hide the window.
  onCommand(ID_APP_EXIT, [this] {
    exit_ = true;
    SendMessage(WM_CLOSE);
  });
  onCommand(ID_VIEW_REFRESH, [this] { RefreshViews(); });
  onCommand(ID_FILE_CREATE_LOG, [this] { OnCreateLogFile(); });
  onCommand(ID_VIEW_FILE_INFO, [this] { OnFileInformation(); });
  onCommand(ID_APP_ABOUT, [this] { OnAbout(); });
  onCommand(ID_VIEW_STATUS_BAR, [this] {
    statusBar()->setVisible(!statusBar()->isVisible());
    if (QAction* a = action(ID_VIEW_STATUS_BAR)) a->setChecked(statusBar()->isVisible());
  });
  if (QAction* a = action(ID_VIEW_STATUS_BAR)) {
    a->setCheckable(true);
    a->setChecked(true);
  }
  onCommand(ID_NEXT_PANE, [this] { SwitchPane(1); });
  onCommand(ID_PREV_PANE, [this] { SwitchPane(-1); });
  onCommand(ID_FILE_NEW, [this] { document_->OnNewDocument(); });

  // Posts of other processes reach this window through the machine root's frame port.
  std::string why;
  // On failure Listen returns null and fills why; the window then runs without outside refresh
  // requests.
  port_ = tray::FramePort::Listen(&why);
  if (port_) {
    portNotifier_ = new QSocketNotifier(port_->Descriptor(), QSocketNotifier::Read, this);
    connect(portNotifier_, &QSocketNotifier::activated, this, [this] {
      port_->Drain([this](const tray::FramePost& p) {
        // A post the window's full queue refuses is lost, as a window message would be.
        static_cast<void>(platform::postMessage(messages_.handle(), p.message,
                                                static_cast<uintptr_t>(p.wParam),
                                                static_cast<intptr_t>(p.lParam)));
      });
    });
  } else {
    std::fprintf(stderr, "Hubscope: other programs cannot ask for a refresh: %s\n", why.c_str());
  }
}

// The worker waits on endEvent_ and posts through messages_, so it is joined first; the notifier
// goes before the port whose descriptor it watches.
CMainFrame::~CMainFrame() {
  // The worker is told to end and waited for: it posts to this window.
  if (endEvent_) endEvent_->set();
  if (worker_) worker_->join();
  worker_.reset();
  endEvent_.reset();
  delete portNotifier_;
  port_.reset();
  trayIcon_.reset();
}

bool CMainFrame::WorkerRunning() const { return worker_ && !worker_->finished(); }

void CMainFrame::WorkerThread() {
  auto refresh = platform::Event::open(hubwire::kRefreshEvent);
  auto quit = platform::Event::open(hubwire::kQuitEvent);
  // Without the USB stack's events there is nothing to wait for.
  if (!refresh || !quit || !endEvent_) return;
  platform::Waitable* objects[] = {refresh.get(), quit.get(), endEvent_.get()};
  const VT_HWND window = messages_.handle();
  for (;;) {
    // The index follows objects: 0 is refresh, 1 is quit, 2 is the end event; any status other
    // than Signaled ends the worker.
    const platform::WaitResult r = platform::waitAny(objects, platform::kInfinite);
    if (r.status != platform::WaitStatus::Signaled) return;
    if (r.index == 0) {
      // A refresh the queue refuses is made good by the next one: the view reads the whole tree.
      static_cast<void>(platform::postMessage(window, refreshMessage_, 0, 0));
      continue;
    }
    // The quit event: the GUI thread removes the icon as it takes the quit message.
    // The worker ends either way; a window that is gone has nothing to quit.
    if (r.index == 1) static_cast<void>(platform::postMessage(window, WM_QUIT, 0, 0));
    return;
  }
}

// sendEvent runs the event filters and event() before it returns, so result already holds
// WindowProc's answer.
intptr_t CMainFrame::SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  WindowMessageEvent e(message, wParam, lParam);
  QCoreApplication::sendEvent(this, &e);
  return e.result;
}

bool CMainFrame::event(QEvent* e) {
  if (e->type() == WindowMessageEvent::eventType()) {
    auto* m = static_cast<WindowMessageEvent*>(e);
    m->result = WindowProc(m->message, m->wParam, m->lParam);
    return true;
  }
  return appkit::Frame::event(e);
}

// The refresh message id is registered at run time, so it cannot be a case label and is tested
// first; WM_USER, the icon's callback, is answered by CTrayIcon's filter before this runs.
intptr_t CMainFrame::WindowProc(uint32_t message, uintptr_t, intptr_t) {
  if (message == refreshMessage_) {
    RefreshViews();
    return 0;
  }
  switch (message) {
    case WM_USER:
      return 0;
    case WM_CLOSE:
      close();
      return 0;
    case WM_QUIT:
      // The icon goes away before the event loop is told to end.
      trayIcon_->SetIcon(0u);
      if (services_.endProgram) services_.endProgram(0);
      return 0;
    default:
      return 0;
  }
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  if (!exit_) {
    e->ignore();
    hide();
    return;
  }
  appkit::Frame::closeEvent(e);
  // The base class may still refuse the close; only an accepted close ends the event loop.
  if (e->isAccepted() && services_.endProgram) services_.endProgram(0);
}

void CMainFrame::RefreshViews() {
  // The tree view's update collects the topology (once) and updates the list through the
  // selection.
  document_->UpdateAllViews(nullptr);
}

void CMainFrame::OnViewUsbInfo() {
  showNormal();
  RefreshViews();
  raise();
  activateWindow();
}

void CMainFrame::OnCreateLogFile() {
  if (!services_.chooseLogFile) return;
  const std::optional<std::filesystem::path> path = services_.chooseLogFile(this);
  if (!path) return;
  WriteLogFile(*path);
}

CMainFrame::LogResult CMainFrame::WriteLogFile(const std::filesystem::path& path) {
  bool lost = false;
  // Called for each failure text the writer reports; any call turns Written into LinesLost.
  tray::UsbLogWriter writer(path, [this, &lost](const std::string& text) {
    lost = true;
    if (services_.complain)
      services_.complain(text);
    else
      appkit::messageBox(this, text, resources_.string(61204), appkit::BoxIcon::Error);
  });
  const std::unique_ptr<tray::HubDriverDevice> device = tray::OpenHubDriverDevice();
  // A device that failed to open is passed as null; false means nothing was written.
  if (!writer.WriteUsbLog(device.get(), tray::LogTimeText(std::time(nullptr))))
    return LogResult::NoTree;
  return lost ? LogResult::LinesLost : LogResult::Written;
}

void CMainFrame::OnFileInformation() {
  CFileInfoDlg dialog(resources_, this);
  dialog.exec();
}

void CMainFrame::OnAbout() {
  appkit::TemplateDialog about(resources_.dialog(100), this);
  for (QLabel* label : about.findChildren<QLabel*>()) {
    if (!label->pixmap().isNull()) label->setPixmap(HubscopeIcon(130).pixmap(32, 32));
  }
  about.exec();
}

void CMainFrame::SwitchPane(int step) {
  // now is 1 only when focus is inside the list pane. Adding 2 keeps the sum non-negative: from
  // the tree, step -1 gives (0-1+2)%2 = 1, the list; from the list, step 1 gives (1+1+2)%2 = 0.
  const int now = listView_->isAncestorOf(focusWidget()) ? 1 : 0;
  const int next = (now + step + 2) % 2;
  if (next == 0)
    treeView_->Tree()->setFocus();
  else
    listView_->List()->setFocus();
}
