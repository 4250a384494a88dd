/* The kit's printer driver module ("RASDD.DLL"): the page encoder of libveltrane_printing behind
 * a C interface, for programs that print to a K310 without the kit's framework. */
#ifndef VELTRANE_RASDD_H
#define VELTRANE_RASDD_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VtPageText {
  int32_t x, y, font;
  const char* text; /* zero-terminated, 8-bit */
} VtPageText;

typedef struct VtPageImage {
  int32_t x, y, widthBytes, height;
  const uint8_t* bits; /* widthBytes * height bytes, most significant bit leftmost, 1 = ink */
} VtPageImage;

/* Encodes one page for the model described by modelData (the model data file's text);
 * station 0 = receipt, 1 = slip. Writes at most *size bytes to out and sets *size to the page's
 * length. Returns 0, 1 when the model data is refused, 2 when out is too small (nothing written;
 * *size is the length needed). */
int VtDriverEncodePage(const char* modelData, int station, const VtPageText* texts,
                       size_t textCount, const VtPageImage* images, size_t imageCount, uint8_t* out,
                       size_t* size);

/* For programs that load the module by name. */
typedef int (*VtDriverEncodePageFn)(const char* modelData, int station, const VtPageText* texts,
                                    size_t textCount, const VtPageImage* images, size_t imageCount,
                                    uint8_t* out, size_t* size);
#define VT_DRIVER_ENCODE_PAGE_ENTRY "VtDriverEncodePage"

#ifdef __cplusplus
}
#endif
#endif
