/* C API: the words for the codes an application of libVeltrane310 meets, for its messages and
 * logs. Link libveltrane_platform.so. */
#ifndef VELTRANE_PLATFORM_RESULT_TEXT_H
#define VELTRANE_PLATFORM_RESULT_TEXT_H
#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name of a libVeltrane310 result code ("MVL_OK", "MVL_E_NO_CONNECTION"), or NULL for a
 * code the library does not return. Static text. */
VT_PLATFORM_API const char* VtResultCodeName(int code);
/* What a libVeltrane310 result code means, in words; "unknown result code" for any other code.
 * Static text, never NULL. */
VT_PLATFORM_API const char* VtResultCodeText(int code);
/* The system text of a Win32 error code (what platform calls leave behind), copied into buffer
 * with its terminating zero and cut to fit. Returns the whole text's length, as snprintf does. */
VT_PLATFORM_API size_t VtSystemErrorText(uint32_t code, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
#endif
