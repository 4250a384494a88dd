/*
 * Turns the library's integer result codes into a symbolic name and a sentence, and copies the
 * platform's text for a system error code into a caller's C buffer. The library codes come from a
 * fixed table searched from the start for each call. The three entry points are plain C functions
 * that let no exception out: an unknown library code gives a null name or a fixed fallback
 * sentence, and a failure while building system text leaves an empty string and returns 0.
 */
#include "platform/result_text.h"

#include <cstring>
#include <string>

#include "platform/errors.h"

namespace {

struct ResultCode {
  int code;
  const char* name;
  const char* text;
};

// The library's result codes (Veltrane310.h); the platform does not include the library.
constexpr ResultCode kResultCodes[] = {
    {0, "MVL_OK", "done; for an asynchronous call: accepted, a message follows"},
    {-8, "MVL_E_NOT_INITIALIZED", "the connection's language system is not up"},
    {-11, "MVL_E_BAD_REQUEST",
     "a required request block is missing or not writable, or an argument is out of range"},
    {-13, "MVL_E_SIGNAL_FAILED", "the command event could not be signalled"},
    {-16, "MVL_E_EXCEPTION", "a failure inside the call"},
    {-17, "MVL_E_NO_CONNECTION", "the handle is unknown to the calling thread"},
    {-18, "MVL_E_SECTION", "the exchange section could not be created or opened"},
    {-19, "MVL_E_NO_NOTIFICATION", "no claimed-MICR notification to cancel"},
    {-20, "MVL_E_MICR_NOT_CLAIMED", "the MICR reader must be claimed first"},
    {-21, "MVL_E_STATUS_INVALID", "the monitor marked the cached status invalid"},
    {-22, "MVL_E_COMMAND_TOO_LONG", "the command text does not fit the exchange; nothing was sent"},
};

// A linear search over the table that returns null for any code it does not hold.
const ResultCode* find(int code) {
  for (const ResultCode& r : kResultCodes) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

}  // namespace

// Returns null, not a placeholder, for an unknown code, so callers can print the number
// themselves.
extern "C" const char* VtResultCodeName(int code) {
  const ResultCode* r = find(code);
  return r ? r->name : nullptr;
}

extern "C" const char* VtResultCodeText(int code) {
  const ResultCode* r = find(code);
  return r ? r->text : "unknown result code";
}

extern "C" size_t VtSystemErrorText(uint32_t code, char* buffer, size_t size) {
  try {
    const std::string text = platform::systemErrorText(code);
    if (buffer && size > 0) {
      // The full length is returned even when the text is cut, so a result of size or more means
      // truncation. With a 10-character text and a size of 4, 3 characters and a zero are copied
      // and 10 is returned; a null buffer or a size of 0 only measures.
      const size_t n = text.size() < size ? text.size() : size - 1;
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return text.size();
  } catch (...) {
    // Any exception leaves an empty string and returns 0.
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
  }
}
