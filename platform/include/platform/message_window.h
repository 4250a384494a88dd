/* C API of the platform's message windows, for applications in any language that want the
 * notifications of libVeltrane310 without a GUI. Link libveltrane_platform.so. */
#ifndef VELTRANE_PLATFORM_MESSAGE_WINDOW_H
#define VELTRANE_PLATFORM_MESSAGE_WINDOW_H
#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VT_HWND;

typedef struct VT_MSG {
  VT_HWND window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} VT_MSG;

#define VT_INFINITE 0xFFFFFFFFu

/* A new window with a message queue, owned by the calling process; 0 on failure. */
VT_PLATFORM_API VT_HWND VtCreateMessageWindow(void);
/* 1: a message was taken into *msg; 0: time-out; -1: no such window (or it was destroyed). */
VT_PLATFORM_API int VtGetMessage(VT_HWND window, VT_MSG* msg, uint32_t timeoutMs);
/* 1 when posted, 0 when the window does not exist. Never blocks. */
VT_PLATFORM_API int VtPostMessage(VT_HWND window, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam);
/* 1 when the window existed. */
VT_PLATFORM_API int VtDestroyWindow(VT_HWND window);
/* A descriptor that polls readable while the window's queue holds a message, for event loops
 * (poll, select, a GUI toolkit's socket notifier). Owned by the window: do not close or read it;
 * valid until VtDestroyWindow. -1 when there is no such window. */
VT_PLATFORM_API int VtGetMessageWindowFd(VT_HWND window);
/* Registered message number shared by every process of the machine root; 0 on failure. */
VT_PLATFORM_API uint32_t VtRegisterWindowMessage(const char* name);

#ifdef __cplusplus
}
#endif
#endif
