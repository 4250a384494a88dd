// A point-of-sale program in C++, built with find_package(Veltrane310) against an installed kit:
// opens cash drawer 1 and waits until the printer reports it open.
// usage: drawer PRINTER PORT; prints "drawer open".
#include <Veltrane310.h>

#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t kDrawerChanged = 0x8001;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: drawer PRINTER PORT\n");
    return 64;
  }
  const VT_HWND window = VtCreateMessageWindow();
  int handle = 0;
  if (window == 0 || MVLSystem_Initialize(&handle, argv[1], argv[1], argv[2], nullptr) != MVL_OK) {
    std::fprintf(stderr, "drawer: no connection to %s on %s\n", argv[1], argv[2]);
    return 1;
  }
  // Stays attached until the release; posted once with the first status, then on every change.
  auto drawer = std::make_unique<MVL_REQUEST>();
  drawer->message = kDrawerChanged;
  drawer->window = window;
  MVL_STAT_EASB(handle, MVL_EASB_CASH_DRAWER, drawer.get(), 1);

  // Ready once the first status block has come (posted, or already cached before the
  // subscription was made); then the drawer is opened and its status watched.
  bool sent = false;
  bool opened = false;
  VT_MSG msg{};
  for (int slice = 0; slice < 400 && !opened; ++slice) {
    const bool posted = VtGetMessage(window, &msg, 100) == 1 && msg.message == kDrawerChanged;
    if (!sent) {
      if (!posted && MVL_STAT_GetModelID(handle) == 0) continue;
      if (MVL_CMD_OpenCashDrawer(handle) != MVL_OK) break;
      sent = true;
      continue;
    }
    int open = 0;
    opened = (posted && drawer->value == 1) ||
             (MVL_STAT_GetCashDrawerStatus(handle, &open) == MVL_OK && open == 1);
  }
  std::puts(opened ? "drawer open" : "drawer: the printer never reported the drawer open");
  MVLSystem_Shutdown(handle);
  while (VtGetMessage(window, &msg, 0) == 1) {
  }
  VtDestroyWindow(window);
  return opened ? 0 : 1;
}
