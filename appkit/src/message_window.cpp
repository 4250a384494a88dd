// The platform window's queue, taken on the GUI thread when its descriptor becomes readable.
#include "appkit/message_window.h"

#include <QSocketNotifier>
#include <stdexcept>

#include "appkit/gui_call.h"
#include "platform/windows.h"

namespace appkit {

namespace {
// Messages taken in one wake-up before the event loop gets a turn (input and paint stay lively
// under a flood of notifications).
constexpr int kBatch = 64;
}  // namespace

MessageWindow::MessageWindow(QObject* parent) : QObject(parent) {
  prepareGuiCalls();  // the call queue (which has a window of its own) exists before any other
  handle_ = VtCreateMessageWindow();
  const int fd = handle_ ? VtGetMessageWindowFd(handle_) : -1;
  if (fd < 0) {
    if (handle_) VtDestroyWindow(handle_);
    throw std::runtime_error("cannot create a message window");
  }
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    VT_MSG msg;
    for (int i = 0; i < kBatch && VtGetMessage(handle_, &msg, 0) == 1; ++i) dispatch(msg);
  });
}

MessageWindow::~MessageWindow() {
  delete notifier_;  // before the descriptor goes with the window
  VtDestroyWindow(handle_);
}

void MessageWindow::on(uint32_t message, Handler handler) {
  handlers_[message] = std::move(handler);
}

void MessageWindow::dispatch(const VT_MSG& msg) {
  auto it = handlers_.find(msg.message);
  if (it != handlers_.end()) it->second(msg.wParam, msg.lParam);
}

int MessageWindow::dispatchPending() {
  VT_MSG msg;
  int taken = 0;
  while (VtGetMessage(handle_, &msg, 0) == 1) {
    dispatch(msg);
    ++taken;
  }
  return taken;
}

intptr_t MessageWindow::send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  intptr_t result = 0;
  callOnGui([&] {
    auto it = handlers_.find(message);
    if (it != handlers_.end()) result = it->second(wParam, lParam);
  });
  return result;
}

uint32_t registerMessage(std::string_view name) { return platform::registerWindowMessage(name); }

}  // namespace appkit
