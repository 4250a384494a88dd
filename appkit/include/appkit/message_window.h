// Window messages into the Qt event loop. A MessageWindow owns a platform window handle that
// others (the printer library, worker threads, other processes' posts through the platform)
// post to; its messages run their handlers on the thread that made it (the GUI thread), in the
// order posted. The platform queue's descriptor wakes a socket notifier, so nothing polls.
#pragma once
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "platform/message_window.h"

class QSocketNotifier;

namespace appkit {

class MessageWindow : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<intptr_t(uintptr_t wParam, intptr_t lParam)>;

  explicit MessageWindow(QObject* parent = nullptr);  // throws std::runtime_error without a window
  ~MessageWindow() override;                          // undelivered posts are dropped

  VT_HWND handle() const { return handle_; }
  // The message map: one handler a message number; a later one replaces it. Messages with no
  // handler are taken and dropped.
  void on(uint32_t message, Handler handler);
  // Runs the handler now on the GUI thread (from another thread: a call that waits for it);
  // 0 when there is no handler or the GUI no longer serves calls.
  intptr_t send(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Runs the handlers of every message posted so far; returns how many were taken.
  int dispatchPending();

 private:
  void dispatch(const VT_MSG& msg);

  VT_HWND handle_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  std::map<uint32_t, Handler> handlers_;
};

// A message number for a name, the same in every process of the machine root.
uint32_t registerMessage(std::string_view name);

}  // namespace appkit
