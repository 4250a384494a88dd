// What the parts of the kernel share among themselves.
#pragma once
#include <mutex>
#include <string>

#include "kernel/host.h"
#include "kernel/nt.h"

namespace kernel::detail {

std::string where(const NtCallSite& at);
void report(verifier::Rule rule, const NtCallSite& at, std::string what);
void report(verifier::Rule rule, std::string at, std::string what);

// Whether the calling thread may wait now; reports the misuse when not.
bool checkMayWait(const NtCallSite& at);
int spinLocksHeld();

// The I/O manager's part of boot and shutdown.
void ioBoot();
void ioShutdown();
void registryBoot();
void poolShutdown();

// Internal allocation that the pool check does not count (kernel's own records).
void* allocateInternal(size_t bytes);
void freeInternal(void* p);

// Name space.
std::u16string toUtf16(std::string_view text);
std::string toUtf8(std::u16string_view text);
std::u16string fromCounted(PCUNICODE_STRING s);
std::u16string canonicalName(std::u16string_view name);  // "\DosDevices\" -> "\??\", case folded
NTSTATUS insertDevice(const std::u16string& name, PDEVICE_OBJECT device);
void removeDevice(const std::u16string& name);
bool linkExists(const std::u16string& canonical);

// Handles of the Zw calls: a small table of kinds.
enum class HandleKind { Key, SymbolicLink };
struct HandleEntry;
HANDLE newHandle(HandleKind kind, std::string path);
bool handleInfo(HANDLE handle, HandleKind* kind, std::string* path);
bool closeHandle(HANDLE handle);

}  // namespace kernel::detail
