/* Veltrane310: the K310 printer API (libVeltrane310.so).
 *
 * An application opens a connection for one printer port from one of its threads
 * (MVLSystem_Initialize), then reads cached status, sends commands, reads cheques with the MICR
 * reader and sends real-time requests. A connection handle is valid only on the thread that
 * opened it. Asynchronous answers come back in the caller's MVL_REQUEST block, announced by
 * posting the block's message to the block's window (first parameter 0, second parameter the
 * block's address); window 0 posts nothing. See docs/library.md.
 *
 * Everything here compiles as C, except the string type CMvlString and the two exports that take
 * it, which are C++ only. */
#ifndef VELTRANE310_H
#define VELTRANE310_H

#include <stddef.h>
#include <stdint.h>

#include "platform/message_window.h" /* VT_HWND: the window that receives notifications */

#ifdef __cplusplus
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#endif

#if defined(VELTRANE310_BUILDING)
#define MVLAPI __attribute__((visibility("default")))
#else
#define MVLAPI
#endif

/* ---- Result codes ------------------------------------------------------------------------- */

/* clang-format off */
#define MVL_OK 0                   /* done; for asynchronous calls: accepted, a message follows */
#define MVL_E_NOT_INITIALIZED (-8) /* the connection's language system is not up */
#define MVL_E_BAD_REQUEST (-11)    /* block missing or not writable over its 232 bytes; also a
                                      slot or real-time type outside its range */
#define MVL_E_SIGNAL_FAILED (-13)  /* the command event could not be signalled */
#define MVL_E_EXCEPTION (-16)      /* a failure inside the call, caught at its boundary */
#define MVL_E_NO_CONNECTION (-17)  /* handle unknown to the calling thread, or no record made */
#define MVL_E_SECTION (-18)        /* the exchange section could not be created */
#define MVL_E_NO_NOTIFICATION (-19)  /* no claimed-MICR notification installed to cancel */
#define MVL_E_MICR_NOT_CLAIMED (-20) /* the MICR must be claimed first */
#define MVL_E_STATUS_INVALID (-21)   /* the monitor marked the cached status invalid */
#define MVL_E_COMMAND_TOO_LONG (-22) /* the command text does not fit the exchange; nothing sent */
/* clang-format on */

/* ---- Request block -------------------------------------------------------------------------- */

#define MVL_PRINTER_NAME_SIZE 48
#define MVL_DATA_SIZE 128
#define MVL_FORMAT_TAG 0x00010000

/* Owned by the caller: set message and window (and zero the rest), pass it to an export, and
 * keep it alive until its message arrives. The library writes every other field, except that the
 * real-time calls (MVL_RT_SendRealTimeStatus, MVL_RT_SendRealTimePrinterStatus) leave handle,
 * printerName and threadId as the caller set them (0 in a zeroed block). */
typedef struct MVL_REQUEST {
  uint32_t message;                        /*   0 posted on completion */
  int32_t handle;                          /*   4 connection handle */
  char printerName[MVL_PRINTER_NAME_SIZE]; /*   8 zero-terminated */
  uint32_t threadId;                       /*  56 thread that owns the connection */
  int32_t formatTag;                       /*  60 MVL_FORMAT_TAG */
  int32_t answerCode;                      /*  64 answer record that completes the block */
  int32_t kind;                            /*  68 sub-type within answerCode */
  int32_t pending;                         /*  72 1 while attached, 0 once completed */
  VT_HWND window;                          /*  76 receives the message; 0: none */
  int32_t value;                           /*  80 boolean or numeric result, -1 until set */
  int32_t outcome;                         /*  84 MVL_OUTCOME_..., -1 until set */
  unsigned char data[MVL_DATA_SIZE];       /*  88 answer byte (0xFF until set) or text */
  int32_t reason;                          /* 216 MVL_REASON_...; never cleared by the library */
  int32_t timeoutArmed;                    /* 220 1 when counted down */
  int32_t timeoutSeconds;                  /* 224 the connection's time-out at submission */
  int32_t ticksLeft;                       /* 228 50 ms ticks left */
} MVL_REQUEST;

#ifdef __cplusplus
#define MVL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MVL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
MVL_STATIC_ASSERT(sizeof(MVL_REQUEST) == 232, "MVL_REQUEST is 232 bytes");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, message) == 0, "message");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, handle) == 4, "handle");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, printerName) == 8, "printerName");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, threadId) == 56, "threadId");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, formatTag) == 60, "formatTag");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, answerCode) == 64, "answerCode");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, kind) == 68, "kind");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, pending) == 72, "pending");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, window) == 76, "window");
MVL_STATIC_ASSERT(sizeof(VT_HWND) == 4, "window handles are 32-bit");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, value) == 80, "value");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, outcome) == 84, "outcome");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, data) == 88, "data");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, reason) == 216, "reason");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, timeoutArmed) == 220, "timeoutArmed");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, timeoutSeconds) == 224, "timeoutSeconds");
MVL_STATIC_ASSERT(offsetof(MVL_REQUEST, ticksLeft) == 228, "ticksLeft");

/* reason */
#define MVL_REASON_TIMEOUT 1  /* timed out or cancelled */
#define MVL_REASON_RELEASED 2 /* the connection was released (EASB subscriptions) */

/* outcome of claim and release blocks and of the claimed-MICR notification */
#define MVL_OUTCOME_CLAIMED 0         /* claim granted to this connection */
#define MVL_OUTCOME_NOTIFICATION 1    /* a claim answer arrived while no claim of ours waited */
#define MVL_OUTCOME_RELEASED 2        /* released */
#define MVL_OUTCOME_NOT_GRANTED 3     /* claim granted to another thread, or refused */
#define MVL_OUTCOME_RELEASE_REFUSED 4 /* release refused */

/* answerCode of the blocks (the answer record that completes them) */
#define MVL_ANSWER_READY 0
#define MVL_ANSWER_RT_STATUS 2
#define MVL_ANSWER_IDENTIFICATION 5
#define MVL_ANSWER_MICR_READ 9
#define MVL_ANSWER_MICR_REREAD 11
#define MVL_ANSWER_MICR_EXCEPTION 12
#define MVL_ANSWER_PRINTER_STATUS 13
#define MVL_ANSWER_CLAIM_NOTIFICATION 19
#define MVL_ANSWER_CLAIM 90
#define MVL_ANSWER_RELEASE 93
#define MVL_ANSWER_DIAGNOSTICS 100

/* MVL_RT_SendRealTimeRequest types */
#define MVL_RT_RECOVER_RESTART 1
#define MVL_RT_RECOVER_CLEAR 2
#define MVL_RT_CANCEL_SLIP_WAITING 3

/* MVL_RT_SendRealTimeStatus types (the block's kind) */
#define MVL_RT_STATUS_PRINTER 1
#define MVL_RT_STATUS_OFFLINE 2
#define MVL_RT_STATUS_ERROR 3
#define MVL_RT_STATUS_PAPER_LOW 4
#define MVL_RT_STATUS_SLIP 5
#define MVL_RT_STATUS_PAPER_JAM 6

/* EASB slots of MVL_STAT_EASB (0 to 31; slots 16 to 31 are never posted by a status change) */
#define MVL_EASB_CASH_DRAWER 0
#define MVL_EASB_PRINTER_ONLINE 1
#define MVL_EASB_PAPER_FEEDING 2
#define MVL_EASB_MECHANICAL_ERROR 3
#define MVL_EASB_KNIFE 4
#define MVL_EASB_UNRECOVERABLE_ERROR 5
#define MVL_EASB_DOOR 6
#define MVL_EASB_HEAD_OVER_TEMPERATURE 7
#define MVL_EASB_RECEIPT_PAPER_LOW 8
#define MVL_EASB_RECEIPT_PAPER_EXHAUSTED 9
#define MVL_EASB_SLIP_LEADING_EDGE 10
#define MVL_EASB_SLIP_TRAILING_EDGE 11
#define MVL_EASB_SLIP_PRESENT 12
#define MVL_EASB_SLIP_SELECTED 13
#define MVL_EASB_SLIP_PRINTABLE 14
#define MVL_EASB_COMMUNICATION_FAILURE 15
#define MVL_EASB_SLOT_COUNT 32

/* ---- The reference-counted 8-bit string (C++ only) ----------------------------------------- */

#ifdef __cplusplus
/* Copying shares the buffer and counts up; destroying counts down and frees the last copy.
 * The buffer comes from malloc/free and the whole type is inline, so the application and the
 * library use one implementation and one heap. Writers copy a shared buffer first. */
class CMvlString {
 public:
  CMvlString() noexcept = default;
  CMvlString(const char* text) { assign(text, text ? std::strlen(text) : 0); }
  CMvlString(const char* text, size_t length) { assign(text, length); }
  CMvlString(const CMvlString& other) noexcept : buf_(other.buf_) {
    if (buf_) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CMvlString(CMvlString&& other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }
  CMvlString& operator=(const CMvlString& other) noexcept {
    if (other.buf_) other.buf_->refs.fetch_add(1, std::memory_order_relaxed);
    drop();
    buf_ = other.buf_;
    return *this;
  }
  CMvlString& operator=(CMvlString&& other) noexcept {
    if (this != &other) {
      drop();
      buf_ = other.buf_;
      other.buf_ = nullptr;
    }
    return *this;
  }
  CMvlString& operator=(const char* text) {
    CMvlString fresh(text);
    return *this = static_cast<CMvlString&&>(fresh);
  }
  ~CMvlString() { drop(); }

  size_t length() const noexcept { return buf_ ? buf_->length : 0; }
  bool empty() const noexcept { return length() == 0; }
  const char* c_str() const noexcept { return buf_ ? buf_->text : ""; }
  operator const char*() const noexcept { return c_str(); }
  /* Number of copies sharing the buffer (0 for the empty string). */
  long shareCount() const noexcept { return buf_ ? buf_->refs.load(std::memory_order_acquire) : 0; }

  CMvlString& append(const char* text, size_t length) {
    if (length == 0) return *this;
    const size_t old = this->length();
    Buffer* fresh = allocate(old + length);
    if (old) std::memcpy(fresh->text, buf_->text, old);
    std::memcpy(fresh->text + old, text, length);
    fresh->text[old + length] = '\0';
    drop();
    buf_ = fresh;
    return *this;
  }
  CMvlString& operator+=(const char* text) { return append(text, text ? std::strlen(text) : 0); }
  CMvlString& operator+=(const CMvlString& other) {
    /* other may be *this, which append() changes */
    /* NOLINTNEXTLINE(performance-unnecessary-copy-initialization) */
    const CMvlString keep(other);
    return append(keep.c_str(), keep.length());
  }
  friend CMvlString operator+(const CMvlString& a, const CMvlString& b) {
    CMvlString r(a.c_str(), a.length());
    r += b;
    return r;
  }
  friend bool operator==(const CMvlString& a, const CMvlString& b) noexcept {
    return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
  }
  friend bool operator==(const CMvlString& a, const char* b) noexcept {
    const size_t n = b ? std::strlen(b) : 0;
    return a.length() == n && std::memcmp(a.c_str(), b ? b : "", n) == 0;
  }

 private:
  struct Buffer {
    std::atomic<long> refs;
    size_t length;
    char text[1];
  };
  static Buffer* allocate(size_t length) {
    void* raw = std::malloc(offsetof(Buffer, text) + length + 1);
    if (!raw) throw std::bad_alloc();
    Buffer* b = static_cast<Buffer*>(raw);
    new (&b->refs) std::atomic<long>(1);
    b->length = length;
    return b;
  }
  void assign(const char* text, size_t length) {
    if (!text || length == 0) return;
    buf_ = allocate(length);
    std::memcpy(buf_->text, text, length);
    buf_->text[length] = '\0';
  }
  void drop() noexcept {
    if (buf_ && buf_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      buf_->refs.~atomic();
      std::free(buf_);
    }
    buf_ = nullptr;
  }
  Buffer* buf_ = nullptr;
};
#endif

/* ---- Exports -------------------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Life of a connection */
MVLAPI int MVLSystem_Initialize(int* handle, const char* driverName, const char* printerName,
                                const char* portName, void* reserved);
MVLAPI int MVLSystem_Shutdown(int handle);      /* blocks at least 2.5 s */
MVLAPI int MVLSystem_IsInitialized(int handle); /* 1 or 0 */
MVLAPI int MVLSystem_IsInitializedAsync(int handle, MVL_REQUEST* block);
MVLAPI int MVLSystem_IsShuttingDownAsync(int handle, MVL_REQUEST* block);

/* MICR claim */
MVLAPI int MVLSystem_ClaimMICR(int handle, MVL_REQUEST* block /* optional */);
MVLAPI int MVLSystem_ReleaseMICR(int handle, MVL_REQUEST* block /* optional */);
MVLAPI int MVLSystem_RequestClaimedMICRNotification(int handle, MVL_REQUEST* block, int install);

/* Commands */
MVLAPI int MVL_CMD_GenerateTone(int handle);
MVLAPI int MVL_CMD_KnifeCut(int handle);
MVLAPI int MVL_CMD_OpenCashDrawer(int handle);
MVLAPI int MVL_CMD_OpenCashDrawer2(int handle);
MVLAPI int MVL_CMD_ResetPrinter(int handle);
MVLAPI int MVL_CMD_ResumePrinter(int handle);
MVLAPI int MVL_CMD_SelectReceiptStation(int handle);
MVLAPI int MVL_CMD_SelectSlipStation(int handle);
MVLAPI int MVL_CMD_WriteRawData(int handle, const char* data, const char* extra);

/* MICR */
MVLAPI int MVL_MICR_ReadAndEject(int handle, MVL_REQUEST* block);
MVLAPI int MVL_MICR_ReRead(int handle, MVL_REQUEST* block);
MVLAPI int MVL_MICR_ReadException(int handle, MVL_REQUEST* block, short exceptionNumber);
MVLAPI int MVL_MICR_SetAndStoreParseParams(int handle, const char* params);
MVLAPI int MVL_MICR_SetParseParams(int handle, const char* params);
MVLAPI int MVL_MICR_SetException(int handle, short exceptionNumber, unsigned char firstValue,
                                 unsigned char secondValue);
MVLAPI int MVL_MICR_SetCommandTimeout(int handle, int seconds);

/* Real time */
MVLAPI int MVL_RT_SendRealTimeRequest(int handle, short type);
MVLAPI int MVL_RT_SendRealTimeStatus(int handle, short type, MVL_REQUEST* block);
MVLAPI int MVL_RT_SendRealTimePrinterStatus(int handle, MVL_REQUEST* block);

/* Status */
MVLAPI int MVL_STAT_EASB(int handle, int slot, MVL_REQUEST* block, int enable);
MVLAPI short MVL_STAT_GetModelID(int handle);
MVLAPI short MVL_STAT_GetTypeID(int handle);
MVLAPI short MVL_STAT_GetROMVersion(int handle);
MVLAPI int MVL_STAT_GetCashDrawerStatus(int handle, int* out);
MVLAPI int MVL_STAT_GetDoorStatus(int handle, int* out);
MVLAPI int MVL_STAT_GetMechanicalErrorStatus(int handle, int* out);
MVLAPI int MVL_STAT_GetKnifeStatus(int handle, int* out);
MVLAPI int MVL_STAT_IsUnrecoverableError(int handle, int* out);
MVLAPI int MVL_STAT_GetHeadOverTemperature(int handle, int* out);
MVLAPI int MVL_STAT_IsReceiptPaperLow(int handle, int* out);
MVLAPI int MVL_STAT_IsReceiptPaperExhausted(int handle, int* out);
MVLAPI int MVL_STAT_IsSlipPresent(int handle, int* out);
MVLAPI int MVL_STAT_IsSlipLeadingEdgePresent(int handle, int* out);
MVLAPI int MVL_STAT_IsSlipTrailingEdgePresent(int handle, int* out);
MVLAPI int MVL_STAT_IsSlipPaperSelected(int handle, int* out);
MVLAPI int MVL_STAT_IsSlipPaperPrintable(int handle, int* out);

#ifdef __cplusplus
} /* extern "C" */

/* Remote diagnostics: the string is passed by value and destroyed when the call ends. */
extern "C" {
MVLAPI int MVL_CMD_WriteRemoteDiagnostics(int handle, CMvlString text);
MVLAPI int MVL_CMD_ReadRemoteDiagnostics(int handle, CMvlString text, MVL_REQUEST* block);
}
#endif

#endif /* VELTRANE310_H */
