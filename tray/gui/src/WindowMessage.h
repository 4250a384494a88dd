// A window message delivered to a widget as a Qt event. The frame sends every message it takes
// (posted to its platform window, or from the icon) to itself as this event, so that event
// filters installed on it see the message first, in the order Qt runs them, and then the frame
// handles it: the part a chain of window-procedure hooks plays on the desktop the program was
// written for.
#pragma once
#include <QEvent>
#include <cstdint>

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;

class WindowMessageEvent : public QEvent {
 public:
  static QEvent::Type eventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  WindowMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
      : QEvent(eventType()), message(message), wParam(wParam), lParam(lParam) {}

  const uint32_t message;
  const uintptr_t wParam;
  const intptr_t lParam;
  intptr_t result = 0;
};
