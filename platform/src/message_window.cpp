// C API of the message windows, for applications written in any language.
#include "platform/message_window.h"

#include "platform/errors.h"
#include "platform/windows.h"

#define VT_EXPORT extern "C" __attribute__((visibility("default")))

VT_EXPORT VT_HWND VtCreateMessageWindow(void) { return platform::createMessageWindow(); }

// Returns 1 and copies the received message into msg field by field, 0 when the wait ended with
// the platform's timeout error, and -1 for a null msg or any other failure.
VT_EXPORT int VtGetMessage(VT_HWND window, VT_MSG* msg, uint32_t timeoutMs) {
  if (!msg) return -1;
  platform::Message message{};
  if (platform::getMessage(window, &message, timeoutMs)) {
    msg->window = message.window;
    msg->message = message.message;
    msg->wParam = message.wParam;
    msg->lParam = message.lParam;
    return 1;
  }
  return platform::lastError() == platform::err::kWaitTimeout ? 0 : -1;
}

VT_EXPORT int VtPostMessage(VT_HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return platform::postMessage(window, message, wParam, lParam) ? 1 : 0;
}

VT_EXPORT int VtDestroyWindow(VT_HWND window) { return platform::destroyWindow(window) ? 1 : 0; }

// A null name returns 0 without calling the platform.
VT_EXPORT uint32_t VtRegisterWindowMessage(const char* name) {
  if (!name) return 0;
  return platform::registerWindowMessage(name);
}

// Passes the platform's result through unchanged.
VT_EXPORT int VtGetMessageWindowFd(VT_HWND window) { return platform::messageWindowFd(window); }
