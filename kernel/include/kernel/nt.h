// The NT kernel and I/O manager as a driver sees them: types, records, codes and calls with
// their NT names and semantics, served by libveltrane_kernel in a host process.
//
// Differences a driver author meets: WCHAR is char16_t (write u"..." for wide literals);
// pointers are 64 bits wide; calls that the verifier watches take a hidden last argument with
// the caller's source position, so a misuse is reported where it happened.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The caller's place for the verifier's reports: file and line, taken where a call's default
// argument is evaluated (as std::source_location does, also on compilers without it).
struct NtCallSite {
  const char* file = "";
  unsigned lineNumber = 0;
  static constexpr NtCallSite current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE()) {
    return NtCallSite{file, line};
  }
  // These accessors have the names std::source_location uses, so code that reads a call site can
  // use either type.
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return lineNumber; }
};

// ---- basic types ------------------------------------------------------------------------
typedef void VOID, *PVOID;
// BOOLEAN is the same type as UCHAR, so overloads cannot tell them apart, and any nonzero byte
// counts as true in a condition.
typedef uint8_t UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef uint16_t USHORT, *PUSHORT;
typedef int16_t SHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// PWCHAR and PWSTR are the same type, a pointer to char16_t units.
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
// NTSTATUS is signed, so every code with its top bit set (the 0x8… and 0xC… ranges below) is
// negative.
typedef LONG NTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG ACCESS_MASK;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef PVOID HANDLE, *PHANDLE;
typedef CHAR CCHAR;

#define TRUE 1
#define FALSE 0
#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define DDKAPI

// LowPart comes first, so on a little-endian host it overlays the low 32 bits of QuadPart, and the
// signed HighPart carries the sign of the whole value.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Only the sign is tested. STATUS_PENDING (0x103) and STATUS_TIMEOUT (0x102) count as success.
// STATUS_BUFFER_OVERFLOW (0x80000005) is negative as a LONG, so it counts as failure.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// Subtracts the field's offset from the field's address. WORK_QUEUE_ITEM::List sits at offset 0,
// so the record starts at the entry itself. An entry embedded deeper, such as
// IRP::Tail.Overlay.ListEntry, gives an address lower than the entry's.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
// The argument order differs from memset: the count comes second and the fill byte last.
#define RtlFillMemory(d, n, c) std::memset((d), (c), (n))
// Uses memcpy, so the two ranges must not overlap. RtlMoveMemory below uses memmove, which allows
// overlap.
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
#define UNREFERENCED_PARAMETER(p) ((void)(p))
// Returns a count instead of a yes/no. As on NT, the count is the number of leading bytes that
// match, so the ranges are equal when the result equals length.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

// ---- status codes -----------------------------------------------------------------------
#define NTSTATUS_CODE(x) ((NTSTATUS)(ULONG)(x))
// Shares the value 0 with STATUS_WAIT_0, so a satisfied single-object wait returns the same code
// as plain success.
#define STATUS_SUCCESS NTSTATUS_CODE(0x00000000)
#define STATUS_WAIT_0 NTSTATUS_CODE(0x00000000)
// STATUS_TIMEOUT passes NT_SUCCESS, so a caller must compare against it explicitly to tell an
// expired wait from a satisfied one.
#define STATUS_TIMEOUT NTSTATUS_CODE(0x00000102)
// STATUS_PENDING is also a success value. A request answered with it is not finished yet, and
// completing a request with this status is the verifier's CompletedWithPendingStatus rule.
#define STATUS_PENDING NTSTATUS_CODE(0x00000103)
#define STATUS_BUFFER_OVERFLOW NTSTATUS_CODE(0x80000005)
#define STATUS_DEVICE_PAPER_EMPTY NTSTATUS_CODE(0x8000000E)
#define STATUS_DEVICE_OFF_LINE NTSTATUS_CODE(0x80000010)
#define STATUS_DEVICE_BUSY NTSTATUS_CODE(0x80000011)
#define STATUS_NO_MORE_ENTRIES NTSTATUS_CODE(0x8000001A)
#define STATUS_UNSUCCESSFUL NTSTATUS_CODE(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NTSTATUS_CODE(0xC0000002)
#define STATUS_INVALID_HANDLE NTSTATUS_CODE(0xC0000008)
#define STATUS_INVALID_PARAMETER NTSTATUS_CODE(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NTSTATUS_CODE(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST NTSTATUS_CODE(0xC0000010)
// As on NT, a completion routine returns this to stop completion from moving further up the stack,
// so it can keep the request.
#define STATUS_MORE_PROCESSING_REQUIRED NTSTATUS_CODE(0xC0000016)
#define STATUS_NO_MEMORY NTSTATUS_CODE(0xC0000017)
#define STATUS_ACCESS_DENIED NTSTATUS_CODE(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NTSTATUS_CODE(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH NTSTATUS_CODE(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID NTSTATUS_CODE(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NTSTATUS_CODE(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION NTSTATUS_CODE(0xC0000035)
#define STATUS_OBJECT_PATH_NOT_FOUND NTSTATUS_CODE(0xC000003A)
#define STATUS_DELETE_PENDING NTSTATUS_CODE(0xC0000056)
#define STATUS_INSUFFICIENT_RESOURCES NTSTATUS_CODE(0xC000009A)
#define STATUS_DEVICE_NOT_CONNECTED NTSTATUS_CODE(0xC000009D)
#define STATUS_IO_TIMEOUT NTSTATUS_CODE(0xC00000B5)
#define STATUS_NOT_SUPPORTED NTSTATUS_CODE(0xC00000BB)
#define STATUS_CANCELLED NTSTATUS_CODE(0xC0000120)
#define STATUS_DEVICE_NOT_READY NTSTATUS_CODE(0xC00000A3)
#define STATUS_INVALID_BUFFER_SIZE NTSTATUS_CODE(0xC0000206)

// ---- levels, lists, interlocked -------------------------------------------------------------
#define PASSIVE_LEVEL 0
// Same value as PASSIVE_LEVEL. Levels compare as plain numbers, with DISPATCH_LEVEL the highest
// defined here.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// A circular doubly linked list with a sentinel head. An empty list is a head whose Flink and
// Blink both point to itself.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// Must run before any insert or test on the head; an uninitialised head has arbitrary links.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the entry's two neighbours to each other. It returns TRUE when they are the same node,
// which with a sentinel head means the list is now empty. The removed entry's own Flink and Blink
// are left as they were.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink, prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list, entry is the head itself. Unlinking it leaves the head pointing to itself, so
// the head is returned and the list is unchanged. Test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Reaches the tail through head->Blink, so appending takes constant time. The entry's links are
// set before the neighbours point to it.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
// Mirror of InsertTailList through head->Flink, so entries inserted here are the first ones
// RemoveHeadList returns.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// The atomics write through p; clang-tidy 14 does not see it.
// NOLINTBEGIN(readability-non-const-parameter)
inline LONG InterlockedIncrement(volatile LONG* p) {
  // Returns the new value: with *p at 5, the result is 6.
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* p) {
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* p, LONG v) {
  // Returns the value that was there before the store.
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) {
  // Returns the old value: with *p at 5 and v = 3, the result is 5 and *p becomes 8.
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  // On failure the builtin writes the current value into comparand; on success comparand already
  // equals it. Either way the old value is returned. For example, with *p at 0, (p, 1, 0) stores 1
  // and returns 0, and a second identical call returns 1 and leaves 1. A caller detects success by
  // result == comparand.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// NOLINTEND(readability-non-const-parameter)
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  // Returns the previous pointer, so exactly one of several racing callers sees any given old
  // value.
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

KIRQL KeGetCurrentIrql();
// The level saved in oldIrql is the one to hand back to KeLowerIrql, so raises and lowers nest in
// pairs.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql, NtCallSite where = NtCallSite::current());
void KeLowerIrql(KIRQL newIrql, NtCallSite where = NtCallSite::current());
// As on NT, returns the level the caller had before the raise.
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks ---------------------------------------------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Stores the caller's previous level in oldIrql. KeReleaseSpinLock must get that same value to
// restore it.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql, NtCallSite where = NtCallSite::current());
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql, NtCallSite where = NtCallSite::current());
// These two leave the level as it is. They are for callers already at DISPATCH_LEVEL, such as DPC
// routines, and pair only with each other.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock, NtCallSite where = NtCallSite::current());
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock, NtCallSite where = NtCallSite::current());

// ---- dispatcher objects: events, timers, waits ---------------------------------------------
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
// As on NT, a notification timer stays signalled once due and releases every waiter. A
// synchronization timer releases one waiter and resets.
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 13 } KWAIT_REASON;
typedef enum _MODE { KernelMode, UserMode } KPROCESSOR_MODE, MODE;

// KEVENT and KTIMER both start with this header. So the PVOID given to KeWaitForSingleObject
// points at a header whatever the object, and its Type and SignalState sit at the same offsets.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;  // one of the object kinds below
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;  // a timer in the timer list
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Declared before KDPC so that KDEFERRED_ROUTINE can take a PKDPC before the record is defined.
typedef struct _KDPC* PKDPC;
typedef void KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;
// Filled by KeInitializeDpc. SystemArgument1 and SystemArgument2 are the arg1 and arg2 of the
// KeInsertQueueDpc that queued it, and all four values reach DeferredRoutine.
typedef struct _KDPC {
  SHORT Type;
  UCHAR Number;
  UCHAR Importance;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PULONG_PTR Lock;  // non-null while queued
} KDPC, *PRKDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  // On the same base and in the same units as clock::interruptTime(), so due timers can be found
  // by comparing against the current interrupt time.
  ULARGE_INTEGER DueTime;  // interrupt time in 100 ns units
  LIST_ENTRY TimerListEntry;
  PKDPC Dpc;
  // The periodMs of KeSetTimerEx. As on NT, 0 makes a one-shot timer.
  LONG Period;
} KTIMER, *PKTIMER;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// As on NT, returns the event's previous signal state; KeResetEvent does the same, and
// KeClearEvent returns nothing.
LONG KeSetEvent(PRKEVENT event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

// Timeout: null waits for ever; negative is relative, positive absolute system time, in
// 100 ns units; zero only tests the object.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout,
                               NtCallSite where = NtCallSite::current());
// There is no separate mutex type here; waiting for a mutex is the same call as any single-object
// wait.
#define KeWaitForMutexObject KeWaitForSingleObject
// The interval has the timeout's encoding: a 1 ms delay is -10,000, and one second is -10,000,000.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval,
                                NtCallSite where = NtCallSite::current());

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// As on NT, returns TRUE when the timer was already set, in which case the new due time replaces
// the old one.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// The due time is in 100 ns units and the period in milliseconds. For example, dueTime -10,000,000
// with periodMs 500 fires one second from now and then every half second.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// As on NT, returns TRUE only when the timer was still waiting to fall due, so FALSE means it had
// already expired or was never set.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// As on NT, returns FALSE without changing the arguments when the DPC is already queued;
// KDPC::Lock marks that state.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);

// Time: the interrupt-time ticks, the system time (100 ns since 1601) and the tick length.
void KeQueryTickCount(PLARGE_INTEGER tickCount);
// System time is an absolute count since 1601. Interrupt time counts from boot, so the two differ
// by a large constant.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
ULONGLONG KeQueryInterruptTime();
ULONG KeQueryTimeIncrement();

// ---- work items -------------------------------------------------------------------------
typedef void WORKER_THREAD_ROUTINE(PVOID parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;
// List is at offset 0, so CONTAINING_RECORD on a queued entry gives the item's own address.
typedef struct _WORK_QUEUE_ITEM {
  LIST_ENTRY List;
  PWORKER_THREAD_ROUTINE WorkerRoutine;
  PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue
} WORK_QUEUE_TYPE;
// Leaves the links null. The routine and parameter are called later from a worker thread, so the
// item and whatever Parameter points to must stay alive until then.
inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine,
                                 PVOID parameter) {
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
  item->List.Flink = nullptr;
  item->List.Blink = nullptr;
}
// Delayed items run on the worker threads counted by BootOptions::delayedWorkers. Queueing an item
// that is still queued is the WorkItemQueuedTwice rule.
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queue,
                     NtCallSite where = NtCallSite::current());

// ---- pool -------------------------------------------------------------------------------
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolMustSucceed = 2 } POOL_TYPE;
// Tags are written as 'Ddk ' would be on NT: the first letter in the lowest byte.
constexpr ULONG PoolTag(const char (&t)[5]) {
  // Each character is cast to UCHAR before shifting, so a byte above 0x7F cannot sign-extend into
  // the higher bytes. The array reference accepts only a four-letter literal plus terminator. For
  // example, "Ddk " packs 'D' 0x44, 'd' 0x64, 'k' 0x6B and ' ' 0x20 into 0x206B6444.
  return (ULONG)(UCHAR)t[0] | ((ULONG)(UCHAR)t[1] << 8) | ((ULONG)(UCHAR)t[2] << 16) |
         ((ULONG)(UCHAR)t[3] << 24);
}
// Can return null, as pool::failNext forces, so every caller must check. The tag is what
// pool::outstanding groups leaked blocks by.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag,
                            NtCallSite where = NtCallSite::current());
// The untagged form; its blocks carry no tag of the driver's choosing in pool::outstanding.
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes, NtCallSite where = NtCallSite::current());
void ExFreePool(PVOID block, NtCallSite where = NtCallSite::current());
// Give the same tag the block was allocated with.
void ExFreePoolWithTag(PVOID block, ULONG tag, NtCallSite where = NtCallSite::current());

// ---- counted strings --------------------------------------------------------------------
typedef struct _UNICODE_STRING {
  // u"LPT1" has Length 8: four UTF-16 units of two bytes each.
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes of Buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;
typedef const STRING* PCANSI_STRING;

// As on NT, points Buffer at source without copying. Length becomes the bytes before the
// terminator and MaximumLength includes it, so source must outlive the string.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
#define RtlInitString RtlInitAnsiString
// 8-bit text is the ANSI code page of this host: ISO 8859-1 (one byte, one UTF-16 unit).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                      BOOLEAN allocate);
// With allocate TRUE, the destination buffer is allocated for the caller and must be released with
// RtlFreeAnsiString; with FALSE, the destination's own MaximumLength bounds the result.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);
// As on NT, copies at most destination's MaximumLength bytes, cutting a longer source.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// As on NT, fails with STATUS_BUFFER_TOO_SMALL instead of cutting when the appended text does not
// fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
// printf-style formatting into a counted UTF-16 string (within its MaximumLength; a text that
// does not fit is cut and STATUS_BUFFER_OVERFLOW returned). %s, %ws, %ls take UTF-16 texts,
// %hs and %S 8-bit ones, %wZ a UNICODE_STRING, %Z an ANSI_STRING; d i u x X o c p as in C,
// with flags, width, precision and the l, ll, I64, h and z sizes.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, PCWSTR format, ...);
// The va_list form of RtlUnicodeStringPrintf. The format is UTF-16, so write it as u"...".
NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING destination, PCWSTR format, va_list args);

// ---- objects, handles, registry -------------------------------------------------------
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
// The parameter order is name, attributes, root, security, which is not the field order.
// SecurityQualityOfService has no parameter and is always cleared.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->Attributes = attributes;
  p->ObjectName = name;
  p->SecurityDescriptor = security;
  p->SecurityQualityOfService = nullptr;
}

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
// 0x20019 is 0x20000 | 0x10 | KEY_ENUMERATE_SUB_KEYS (0x8) | KEY_QUERY_VALUE (0x1).
#define KEY_READ 0x20019
// 0x20006 is 0x20000 | KEY_CREATE_SUB_KEY (0x4) | KEY_SET_VALUE (0x2).
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define SYMBOLIC_LINK_QUERY 0x0001
#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

// The three records below end in one-element arrays that stand for variable-length tails, so a
// buffer for them is sized past sizeof.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation
} KEY_VALUE_INFORMATION_CLASS;
typedef struct _KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
typedef struct _KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
// The tail starts at offset 12, so a REG_DWORD read as partial information needs 12 + 4 = 16
// bytes.
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG titleIndex, PUNICODE_STRING className, ULONG options,
                     PULONG disposition);
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                         PULONG resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID information, ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwClose(HANDLE handle);

// Roots of the Rtl registry calls.
#define RTL_REGISTRY_ABSOLUTE 0   // the path is a full "\Registry\..." name
#define RTL_REGISTRY_SERVICES 1   // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2    // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_DEVICEMAP 4  // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5       // \Registry\User\CurrentUser
// A flag ORed into relativeTo, not a root. Its top bit lies clear of the root values 0 to 5.
#define RTL_REGISTRY_OPTIONAL 0x80000000
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path);
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path);

// ---- I/O manager ------------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1B
// Equals IRP_MJ_PNP, so MajorFunction holds 0x1C = 28 entries, indexed by the IRP_MJ codes.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define FILE_DEVICE_PARALLEL_PORT 0x16
#define FILE_DEVICE_UNKNOWN 0x22
#define FILE_DEVICE_SERIAL_PORT 0x1B
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
// Type in bits 16 and up, access in bits 14–15, function in bits 2–13 and method in bits 0–1. For
// example, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) is 0x220000 |
// 0x2000 = 0x222000.
#define CTL_CODE(type, function, method, access) \
  (((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))

#define DO_BUFFERED_IO 0x00000004
// Marks a device that File::open lets only one handle hold at a time.
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

// These four bits go in IO_STACK_LOCATION::Control. IoMarkIrpPending sets SL_PENDING_RETURNED;
// IoSetCompletionRoutine sets the three invoke bits.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

#define IO_NO_INCREMENT 0

// Status and Pointer share storage. Information is what IoResult::information carries back to the
// application.
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _IRP;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
// A function type rather than a pointer type, so a driver can declare its routine as
// "DRIVER_DISPATCH Name;" and store &Name in MajorFunction.
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* device, struct _IRP* irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* driver, struct _DEVICE_OBJECT* pdo);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* driver);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* device, struct _IRP* irp,
                                       PVOID context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef void DRIVER_CANCEL(struct _DEVICE_OBJECT* device, struct _IRP* irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

typedef struct _DRIVER_EXTENSION {
  struct _DRIVER_OBJECT* DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  SHORT Type;
  SHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;  // the driver's devices, newest first
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PVOID DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
  SHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  struct _DRIVER_OBJECT* DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  struct _DEVICE_OBJECT* AttachedDevice;  // the device attached on top of this one
  struct _IRP* CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  ULONG DeviceType;
  // As on NT, the number of stack locations a request sent to this device needs, which is what the
  // stackSize of IoAllocateIrp must cover.
  CCHAR StackSize;
  ULONG AlignmentRequirement;
  PVOID DeviceObjectExtension;  // the kernel's own record of the device
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  BOOLEAN DeletePending;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

typedef enum _DEVICE_RELATION_TYPE {
  BusRelations,
  EjectionRelations,
  PowerRelations,
  RemovalRelations,
  TargetDeviceRelation
} DEVICE_RELATION_TYPE;
// The size for n devices is offsetof(DEVICE_RELATIONS, Objects) + n pointers. With 8-byte
// pointers, Objects sits at 8, so three devices need 8 + 24 = 32 bytes.
typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1, DeviceD2 : 1, LockSupported : 1, EjectSupported : 1, Removable : 1,
      DockDevice : 1, UniqueID : 1, SilentInstall : 1, RawDeviceOK : 1, SurpriseRemovalOK : 1,
      WakeFromD0 : 1, WakeFromD1 : 1, WakeFromD2 : 1, WakeFromD3 : 1, HardwareDisabled : 1,
      NonDynamic : 1, Reserved : 16;
  // Size and Version take 4 bytes and the bit-field word 4 more, which puts Address at 8.
  ULONG Address;
  ULONG UINumber;
  ULONG DeviceState[7];
  ULONG SystemWake;
  ULONG DeviceWake;
  ULONG D1Latency, D2Latency, D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
// Removable (bit 4), UniqueID (bit 6) and SurpriseRemovalOK (bit 9) make the mask 0x250.
static_assert(offsetof(DEVICE_CAPABILITIES, Address) == 8);

// Only four classes are defined, with their NT numbers, so the values are not contiguous.
typedef enum _FILE_INFORMATION_CLASS {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20
} FILE_INFORMATION_CLASS;

// One stack location. The 32-bit members of each parameter record are 8-aligned, so that the
// first argument of Others shares its place with the length of a read or write, as on NT.
#define POINTER_ALIGNMENT alignas(8)
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      PVOID SecurityContext;
      POINTER_ALIGNMENT ULONG Options;
      POINTER_ALIGNMENT USHORT FileAttributes;
      USHORT ShareAccess;
      POINTER_ALIGNMENT ULONG EaLength;
    } Create;
    struct {
      // The four leading UCHARs are followed by a union aligned to 8, so the union, and
      // Read.Length with it, starts at offset 8, where Others.Argument1 also sits.
      POINTER_ALIGNMENT ULONG Length;
      POINTER_ALIGNMENT ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      POINTER_ALIGNMENT ULONG Length;
      POINTER_ALIGNMENT ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      POINTER_ALIGNMENT ULONG Length;
      POINTER_ALIGNMENT FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      POINTER_ALIGNMENT ULONG Length;
      POINTER_ALIGNMENT FILE_INFORMATION_CLASS FileInformationClass;
      PFILE_OBJECT FileObject;
    } SetFile;
    struct {
      // With every field 8-aligned, IoControlCode sits at union offset 16, the place of
      // Others.Argument3, as the assertion below checks.
      POINTER_ALIGNMENT ULONG OutputBufferLength;
      POINTER_ALIGNMENT ULONG InputBufferLength;
      POINTER_ALIGNMENT ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      DEVICE_RELATION_TYPE Type;
    } QueryDeviceRelations;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      PVOID AllocatedResources;
      PVOID AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  // Everything before this field is what IoCopyCurrentIrpStackLocationToNext copies. A location's
  // completion routine and context are never inherited from the one above.
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Length) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1));
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
              offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3));

typedef struct _IRP {
  SHORT Type;
  USHORT Size;
  PVOID MdlAddress;  // no memory descriptor lists here: always null
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    // Buffered requests use SystemBuffer; MasterIrp shares its storage.
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  // Counts down as the request moves to lower drivers: IoSetNextIrpStackLocation decrements it and
  // IoSkipCurrentIrpStackLocation increments it, together with CurrentStackLocation.
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  // Swapped atomically through IoSetCancelRoutine, so a cancel routine is taken out by exactly one
  // party.
  PDRIVER_CANCEL CancelRoutine;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  union {
    struct {
      PVOID DriverContext[4];
      PVOID Thread;
      LIST_ENTRY ListEntry;  // free for the driver that owns the request now
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
} IRP, *PIRP;

// As on NT, follows AttachedDevice links upward and returns the topmost device of the stack.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation;
}
// The next location is the one at the lower address. Lower drivers' locations lie below the
// current one in the array.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// As on NT, IoCallDriver steps to the next location. Skipping first undoes that step, so the lower
// driver sees this same location and no completion routine of this driver is set on it.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP irp) {
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Copies MajorFunction through FileObject and then clears Control, so pending and invoke bits
  // are not inherited. Call this before IoSetCompletionRoutine, because clearing Control
  // afterwards would drop the invoke bits the routine needs while keeping its pointer.
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}
inline void IoMarkIrpPending(PIRP irp) {
  // Marks the current location, the one this driver owns. As on NT, a dispatch routine that
  // returns STATUS_PENDING must have marked the request first.
  IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                                   BOOLEAN onSuccess, BOOLEAN onError, BOOLEAN onCancel) {
  // Writes the next location, the one the lower driver will use. As on NT, the routine runs as the
  // request completes back through it, and only for the outcomes whose bits are set.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // Returns the routine that was set before. As on NT, a null result while clearing means a cancel
  // already took the routine, so that routine, not the caller, now completes the request.
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device);
// The call site places the DeviceDeletedTwice and DeviceDeletedWithRequestsInFlight reports at the
// driver's line.
void IoDeleteDevice(PDEVICE_OBJECT device, NtCallSite where = NtCallSite::current());
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName);
// As on NT, attaches source on top of the stack that holds target and returns the device it
// actually went above, which may be higher than target; that returned device is the one to pass
// requests down to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

// The stackSize must cover every device the request will pass through. A request from here is
// released with IoFreeIrp.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, NtCallSite where = NtCallSite::current());
void IoFreeIrp(PIRP irp, NtCallSite where = NtCallSite::current());
// As on NT, internal selects IRP_MJ_INTERNAL_DEVICE_CONTROL instead of IRP_MJ_DEVICE_CONTROL, and
// on completion ioStatus is filled and event signalled, so a caller can wait on event after
// IoCallDriver returns STATUS_PENDING.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                                   NtCallSite where = NtCallSite::current());
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp, NtCallSite where = NtCallSite::current());
// Completing the same request twice, or never, falls under the verifier's IrpCompletedTwice and
// IrpNeverCompleted rules.
void IofCompleteRequest(PIRP irp, CCHAR priorityBoost, NtCallSite where = NtCallSite::current());
#define IoCallDriver IofCallDriver
#define IoCompleteRequest IofCompleteRequest
// Per host.h, Request::cancel issues this call and it does no harm once the request is complete.
// As on NT, the result tells whether a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP irp, NtCallSite where = NtCallSite::current());
// As on NT, the cancel routine receives the IRP with this lock held and must release it, passing
// the CancelIrql saved in the IRP.
void IoAcquireCancelSpinLock(PKIRQL irql, NtCallSite where = NtCallSite::current());
void IoReleaseCancelSpinLock(KIRQL irql, NtCallSite where = NtCallSite::current());

// References on objects (device objects here).
void ObfReferenceObject(PVOID object);
// Each ObReferenceObject must be matched by one dereference, or the device object stays
// referenced.
void ObfDereferenceObject(PVOID object);
#define ObReferenceObject ObfReferenceObject
#define ObDereferenceObject ObfDereferenceObject

// Debug output goes to the host's log (standard error).
ULONG DbgPrint(PCSTR format, ...);
