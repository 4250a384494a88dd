/* What libveltrane_platform.so exports. The library is built with hidden visibility: only
 * declarations marked VT_PLATFORM_API leave it, and its version script (src/exports.map) keeps
 * out everything else, so its ABI is exactly what the public headers declare. */
#ifndef VELTRANE_PLATFORM_EXPORT_H
#define VELTRANE_PLATFORM_EXPORT_H

#define VT_PLATFORM_API __attribute__((visibility("default")))

#endif
