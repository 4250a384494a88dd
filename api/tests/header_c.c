/* Compiles the chief header as C and links against the shared library by the exports' names. */
#include "Veltrane310.h"

int main(void) {
  MVL_REQUEST block = {0};
  int handle = 0;
  /* No connection on this thread: every call answers with a code, none crashes. */
  if (MVLSystem_IsInitialized(10) != 0) return 1;
  if (MVL_CMD_KnifeCut(10) != MVL_E_NO_CONNECTION) return 2;
  if (MVL_STAT_GetModelID(10) != MVL_E_NO_CONNECTION) return 3;
  if (MVL_MICR_ReRead(10, &block) != MVL_E_NO_CONNECTION) return 4;
  (void)handle;
  return 0;
}
