// Windows and posted messages. A window is a 32-bit handle in this process's window table;
// posting never blocks the poster and is safe from any thread. A window either has a queue that
// its owner takes messages from (programs without a GUI), or a sink that the GUI framework
// supplies (the sink runs on the posting thread and must hand the message on without blocking).
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/export.h"

namespace platform {

using WindowHandle = uint32_t;  // 0 is never a window

struct Message {
  WindowHandle window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

VT_PLATFORM_API WindowHandle createMessageWindow();
VT_PLATFORM_API WindowHandle createWindow(std::function<void(const Message&)> sink);
[[nodiscard]] VT_PLATFORM_API bool destroyWindow(
    WindowHandle window);  // pending messages are dropped
VT_PLATFORM_API bool isWindow(WindowHandle window);

// False with kInvalidWindowHandle when the window does not exist (harmless).
[[nodiscard]] VT_PLATFORM_API bool postMessage(WindowHandle window, uint32_t message,
                                               uintptr_t wParam, intptr_t lParam);

// Takes the oldest message of a queued window, waiting up to timeoutMs (kInfinite: no limit).
// False with kWaitTimeout on time-out, kInvalidWindowHandle when the window is not a queued
// window of this process or is destroyed while waiting.
[[nodiscard]] VT_PLATFORM_API bool getMessage(WindowHandle window, Message* out,
                                              uint32_t timeoutMs);

// A descriptor that polls readable while the queued window holds a message (and once it is
// destroyed), for event loops that watch descriptors. Owned by the window: valid until
// destroyWindow, never to be closed or read by the caller. -1 with kInvalidWindowHandle for a
// sink window or no window.
VT_PLATFORM_API int messageWindowFd(WindowHandle window);

// The same number (0xC000 to 0xFFFF) for the same name (case-insensitive) in every process of
// one machine root; 0 on failure.
VT_PLATFORM_API uint32_t registerWindowMessage(std::string_view name);

}  // namespace platform
