/* A point-of-sale program in C, built with `pkg-config --cflags --libs veltrane310` against an
 * installed kit: waits for the printer's first status and asks its real-time status byte.
 * usage: status PRINTER PORT; prints "model N", "door N" (0: closed) and "printer status 0xNN". */
#include <stdio.h>
#include <stdlib.h>

#include "Veltrane310.h"

enum { MSG_FIRST_STATUS = 0x8001, MSG_PRINTER_STATUS = 0x8002 };

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: status PRINTER PORT\n");
    return 64;
  }
  VT_HWND window = VtCreateMessageWindow();
  int handle = 0;
  if (!window || MVLSystem_Initialize(&handle, argv[1], argv[1], argv[2], NULL) != MVL_OK) {
    fprintf(stderr, "status: no connection to %s on %s\n", argv[1], argv[2]);
    return 1;
  }
  MVL_REQUEST* online = calloc(1, sizeof *online); /* attached until the release */
  online->message = MSG_FIRST_STATUS;
  online->window = window;
  MVL_STAT_EASB(handle, MVL_EASB_PRINTER_ONLINE, online, 1);

  /* The first status block posts the subscription; one that came before it was made shows as a
   * model id already cached. */
  int result = 1;
  int ready = 0;
  VT_MSG msg;
  for (int slice = 0; slice < 200 && !ready; ++slice) {
    if (VtGetMessage(window, &msg, 100) == 1) ready = msg.message == MSG_FIRST_STATUS;
    if (MVL_STAT_GetModelID(handle) != 0) ready = 1;
  }
  if (ready) {
    int door = -1;
    MVL_STAT_GetDoorStatus(handle, &door);
    printf("model %d\ndoor %d\n", MVL_STAT_GetModelID(handle), door);
    MVL_REQUEST* status = calloc(1, sizeof *status);
    status->message = MSG_PRINTER_STATUS;
    status->window = window;
    if (MVL_RT_SendRealTimePrinterStatus(handle, status) == MVL_OK) {
      while (VtGetMessage(window, &msg, 20000) == 1) {
        if (msg.message == MSG_PRINTER_STATUS) {
          printf("printer status 0x%02X\n", status->data[0]);
          result = 0;
          break;
        }
      }
    }
    if (result == 0) free(status);
  } else {
    fprintf(stderr, "status: the printer never answered\n");
  }
  MVLSystem_Shutdown(handle);
  while (VtGetMessage(window, &msg, 0) == 1) {
  }
  free(online);
  VtDestroyWindow(window);
  return result;
}
