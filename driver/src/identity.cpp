// Printer identity (serial number or USB port), the LPT number choice and the per-printer
// registry parameters; the in-use test of an LPT number.
#include <cstdio>
#include <cstdlib>

#include "lptbridge_private.h"

namespace {

// Also the ceiling for a stored preference in ParsePreference and for the free-number scan in
// ChooseLptNumber; a larger number counts as no preference.
constexpr LONG kHighestLpt = 999;  // "\Device\TolvePar%03u" keeps its three digits
// Byte size of the buffer ChooseLptNumber reads values into: 64 UTF-16 units, so its narrow copy
// needs 65 bytes.
constexpr ULONG kValueBufferSize = 128;
constexpr char kServiceKey[] =
    "\\registry\\Machine\\System\\CurrentControlSet\\Services\\Lptbridge";

// Identity text from a string descriptor: the low byte of each UTF-16 unit. Characters that a
// registry key name cannot hold (backslash, control characters) are written %XX, and so is %
// itself, so two different serial numbers never share a key.
void IdentityFromDescriptor(const UCHAR* descriptor, ULONG length, PCHAR out, ULONG capacity) {
  // Starts at offset 2, past the descriptor's length and type bytes, and takes every even offset.
  // For example, the units "A", "\" give "A%5C". An escape is written only when all three
  // characters and a terminator fit, so the text is cut short rather than ending in half an
  // escape.
  ULONG at = 0;
  for (ULONG i = 2; i + 1 < length + 1 && i < length; i += 2) {
    const UCHAR c = descriptor[i];
    if (c < 0x20 || c == '\\' || c == '%' || c == 0x7F) {
      if (at + 3 >= capacity) break;
      // Size 4 covers the three characters and snprintf's terminator, which the next character or
      // the final terminator overwrites.
      std::snprintf(out + at, 4, "%%%02X", c);
      at += 3;
    } else {
      if (at + 1 >= capacity) break;
      out[at++] = (CHAR)c;
    }
  }
  out[at] = 0;
}

// The same walk without escaping, used for the printer's Serial field; it stops while one byte is
// still left for the terminator.
void LowBytes(const UCHAR* descriptor, ULONG length, PCHAR out, ULONG capacity) {
  ULONG at = 0;
  for (ULONG i = 2; i < length && at + 1 < capacity; i += 2) out[at++] = (CHAR)descriptor[i];
  out[at] = 0;
}

NTSTATUS KeyPath(PDEVICE_EXTENSION printer, PUNICODE_STRING path) {
  return FormatUnicode(path, "%s\\Parameters\\%s", kServiceKey, printer->Identity);
}

// The Parameters key is created before the printer's key beneath it. The first creation's status
// is not checked, so an existing key does not stop the call; only the second status is returned.
NTSTATUS CreateParameterKeys(PDEVICE_EXTENSION printer) {
  UNICODE_STRING path{};
  NTSTATUS status = FormatUnicode(&path, "Lptbridge\\Parameters");
  if (!NT_SUCCESS(status)) return status;
  RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, path.Buffer);
  RtlFreeUnicodeString(&path);
  status = FormatUnicode(&path, "Lptbridge\\Parameters\\%s", printer->Identity);
  if (!NT_SUCCESS(status)) return status;
  status = RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, path.Buffer);
  RtlFreeUnicodeString(&path);
  return status;
}

// Reads a value of the printer's key into `buffer`; *length in: its size, out: the data length.
NTSTATUS ReadParameter(PDEVICE_EXTENSION printer, PCSTR name, PVOID buffer, PULONG length) {
  // Zeroing means a value shorter than the buffer is followed by zeros, so callers can stop at a
  // zero unit.
  RtlZeroMemory(buffer, *length);
  UNICODE_STRING path{}, valueName{};
  NTSTATUS status = KeyPath(printer, &path);
  if (NT_SUCCESS(status)) status = FormatUnicode(&valueName, "%s", name);
  HANDLE key = nullptr;
  if (NT_SUCCESS(status)) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
  }
  if (NT_SUCCESS(status)) {
    // The extra 16 bytes hold the KEY_VALUE_PARTIAL_INFORMATION fields ahead of Data; for example,
    // a 128-byte request allocates 144 bytes.
    const ULONG workSize = *length + 16;
    auto* work = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, workSize, kPoolTag));
    if (!work) {
      status = STATUS_NO_MEMORY;
    } else {
      ULONG resultLength = 0;
      status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, work, workSize,
                               &resultLength);
      if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        // A value larger than the caller's buffer is not copied at all, not even in part.
        if (work->DataLength > *length) {
          status = STATUS_BUFFER_OVERFLOW;
        } else {
          RtlCopyMemory(buffer, work->Data, work->DataLength);
          *length = work->DataLength;
        }
      }
      ExFreePoolWithTag(work, kPoolTag);
    }
    ZwClose(key);
  }
  // A value too big for the work buffer and one too big for the caller's buffer both reach the
  // caller as STATUS_BUFFER_TOO_SMALL.
  if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_BUFFER_TOO_SMALL;
  // Both strings start zeroed, so a step that was never reached leaves Buffer null and nothing is
  // freed for it.
  if (path.Buffer) RtlFreeUnicodeString(&path);
  if (valueName.Buffer) RtlFreeUnicodeString(&valueName);
  return status;
}

NTSTATUS WriteParameter(PDEVICE_EXTENSION printer, PCSTR name, PCSTR text) {
  UNICODE_STRING path{}, valueName{}, data{};
  NTSTATUS status = KeyPath(printer, &path);
  if (NT_SUCCESS(status)) status = FormatUnicode(&valueName, "%s", name);
  if (NT_SUCCESS(status)) status = FormatUnicode(&data, "%s", text);
  if (NT_SUCCESS(status)) {
    // The path is absolute because KeyPath builds it from the full \registry name. The size counts
    // one WCHAR beyond Length, so the stored REG_SZ includes its terminator.
    status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.Buffer, valueName.Buffer, REG_SZ,
                                   data.Buffer, data.Length + sizeof(WCHAR));
  }
  if (path.Buffer) RtlFreeUnicodeString(&path);
  if (valueName.Buffer) RtlFreeUnicodeString(&valueName);
  if (data.Buffer) RtlFreeUnicodeString(&data);
  return status;
}

// A stored number: its leading decimal digits, within 1 to kHighestLpt; anything else is none.
LONG ParsePreference(PCSTR text) {
  // Reading stops at the first non-digit, so "12*" gives 12. "0" gives -1, and "1000" gives -1 as
  // soon as the running value reaches 1000.
  if (text[0] < '0' || text[0] > '9') return -1;
  LONG n = 0;
  for (PCSTR p = text; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > kHighestLpt) return -1;
  }
  return n >= 1 ? n : -1;
}

// "LPTn", "\DosDevices\LPTn" or "\??\LPTn" (letters in any case) naming n.
bool NamesLpt(const WCHAR* data, ULONG units, LONG n) {
  auto lower = [](WCHAR c) { return (c >= 'A' && c <= 'Z') ? (WCHAR)(c + 32) : c; };
  auto startsWith = [&](ULONG at, const char* prefix) {
    for (ULONG i = 0; prefix[i]; ++i) {
      if (at + i >= units || lower(data[at + i]) != (WCHAR)prefix[i]) return false;
    }
    return true;
  };
  ULONG at = 0;
  if (startsWith(0, "\\dosdevices\\")) {
    at = 12;
  } else if (startsWith(0, "\\??\\")) {
    at = 4;
  }
  if (!startsWith(at, "lpt")) return false;
  at += 3;
  if (at >= units || data[at] < '0' || data[at] > '9') return false;
  LONG value = 0;
  for (; at < units && data[at] >= '0' && data[at] <= '9'; ++at) {
    value = value * 10 + (data[at] - '0');
    // Capping the running value keeps a long run of digits from overflowing LONG.
    if (value > 1000000) return false;
  }
  return value == n;
}

// Returns true when any value's data under keyPath names LPTn. A key that cannot be opened, or a
// failed allocation, counts as not naming it.
bool DeviceMapNames(PCSTR keyPath, LONG n, bool skipOwnPorts) {
  UNICODE_STRING path{};
  if (!NT_SUCCESS(FormatUnicode(&path, "%s", keyPath))) return false;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
  RtlFreeUnicodeString(&path);
  if (!NT_SUCCESS(status)) return false;
  bool found = false;
  constexpr ULONG kSize = 600;
  auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(
      ExAllocatePoolWithTag(NonPagedPool, kSize, kPoolTag));
  for (ULONG i = 0; info && !found; ++i) {
    RtlZeroMemory(info, kSize);
    ULONG resultLength = 0;
    status = ZwEnumerateValueKey(key, i, KeyValueFullInformation, info, kSize, &resultLength);
    // A value too long for the buffer names no LPT port; the scan goes on past it.
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
    if (!NT_SUCCESS(status)) break;
    if (skipOwnPorts) {
      // This driver's own ports are found through their links; a value left by a host that
      // ended must not hold a number for ever.
      static const char16_t kOwn[] = u"\\Device\\TolvePar";
      const ULONG ownUnits = sizeof kOwn / sizeof(WCHAR) - 1;
      // A value name shorter than the prefix cannot match. The prefix is compared without regard
      // to case, so any number after it is ignored too.
      if (info->NameLength / sizeof(WCHAR) >= ownUnits) {
        bool own = true;
        for (ULONG k = 0; k < ownUnits && own; ++k) {
          WCHAR a = info->Name[k], b = kOwn[k];
          if (a >= 'A' && a <= 'Z') a = (WCHAR)(a + 32);
          if (b >= 'A' && b <= 'Z') b = (WCHAR)(b + 32);
          own = a == b;
        }
        if (own) continue;
      }
    }
    // Skips a value whose data would lie partly outside the 600 bytes that were read.
    if (info->DataOffset + info->DataLength > kSize) continue;
    const auto* data =
        reinterpret_cast<const WCHAR*>(reinterpret_cast<const UCHAR*>(info) + info->DataOffset);
    // The unit count includes any trailing null; NamesLpt stops at the first non-digit anyway.
    found = NamesLpt(data, info->DataLength / sizeof(WCHAR), n);
  }
  if (info) ExFreePoolWithTag(info, kPoolTag);
  ZwClose(key);
  return found;
}

}  // namespace

// Example: bLength 9 with 20 bytes received gives 2 + (7 & ~1) = 8. bLength 30 with 10 bytes
// received gives 10.
ULONG StringDescriptorLength(const UCHAR* descriptor, ULONG received) {
  ULONG length = descriptor[0];
  if (length > received) length = received;
  if (length < 2) return 2;
  return 2 + ((length - 2) & ~1u);
}

// Asks the lower driver for the port's location text and places it after "Port-". It then wraps
// the text in the layout of a USB string descriptor so that ReadIdentity can treat it like a
// serial number. The caller frees the result with kPoolTag.
NTSTATUS BuildLocationDescriptor(PDEVICE_EXTENSION printer, PUCHAR* descriptor) {
  *descriptor = nullptr;
  CHAR text[40];
  RtlZeroMemory(text, sizeof text);
  std::memcpy(text, "Port-", 5);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USBSTACK_QUERY_PORT_LOCATION,
                                           printer->LowerDeviceObject, nullptr, 0, text + 5,
                                           USBSTACK_PORT_LOCATION_SIZE, FALSE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IofCallDriver(printer->LowerDeviceObject, irp);
  // The event is waited on only for a pending request; otherwise the status returned by the call
  // is the result.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  if (!NT_SUCCESS(status)) return status;
  // Forces a terminator at the end of the area the lower driver may fill, so strlen stays within
  // text.
  text[5 + USBSTACK_PORT_LOCATION_SIZE - 1] = 0;
  const ULONG units = (ULONG)std::strlen(text);
  // The size is the 2-byte header, 2 bytes per character and 2 zero bytes. "Port-3" has 6 units,
  // so 16 bytes are allocated and bLength is 14; the high bytes stay zero.
  auto* out = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 2 * units + 4, kPoolTag));
  if (!out) return STATUS_NO_MEMORY;
  RtlZeroMemory(out, 2 * units + 4);
  out[0] = (UCHAR)(2 * units + 2);
  out[1] = USB_STRING_DESCRIPTOR_TYPE;
  for (ULONG i = 0; i < units; ++i) out[2 + 2 * i] = (UCHAR)text[i];
  *descriptor = out;
  return STATUS_SUCCESS;
}

NTSTATUS ReadIdentity(PDEVICE_EXTENSION printer) {
  PUCHAR device = nullptr;
  ULONG received = 0;
  NTSTATUS status = GetDescriptor(printer->Self, USB_DEVICE_DESCRIPTOR_TYPE, 0, &device, &received);
  if (!NT_SUCCESS(status)) return status;
  RtlZeroMemory(printer->DeviceDescriptor, sizeof printer->DeviceDescriptor);
  // At most 18 bytes are kept, a device descriptor's size; a shorter reply leaves the rest zero.
  RtlCopyMemory(printer->DeviceDescriptor, device, received < 18 ? received : 18);
  ExFreePoolWithTag(device, kPoolTag);
  // Offset 16 of a USB device descriptor is the serial number's string index, and 0 means there is
  // none.
  const UCHAR serialIndex = printer->DeviceDescriptor[16];
  // Set by ReadMappingSwitch, which makes 1 (mapping by port) the default.
  const bool bySerial = g_Driver.ComMappingBasedOnUSBPort == 0;

  PUCHAR serial = nullptr;
  // The value 2 stands for empty text, which sends the choice at the branch below to the port
  // location.
  ULONG serialLength = 2;
  printer->Serial[0] = 0;
  if (serialIndex) {
    status =
        GetDescriptor(printer->Self, USB_STRING_DESCRIPTOR_TYPE, serialIndex, &serial, &received);
    // Mapping by port needs no serial number: one that cannot be read does not stop the start.
    if (!NT_SUCCESS(status) && bySerial) return status;
    // Only a returned buffer is parsed; otherwise Serial stays empty.
    if (serial) {
      serialLength = StringDescriptorLength(serial, received);
      LowBytes(serial, serialLength, printer->Serial, sizeof printer->Serial);
    }
  }
  // An empty serial number is no serial number: it would make one identity of all such printers.
  PUCHAR location = nullptr;
  const UCHAR* source;
  ULONG length;
  if (bySerial && serialLength > 2) {
    source = serial;
    length = serialLength;
  } else {
    status = BuildLocationDescriptor(printer, &location);
    if (!NT_SUCCESS(status)) {
      if (serial) ExFreePoolWithTag(serial, kPoolTag);
      return status;
    }
    source = location;
    // The length is taken from the descriptor's own bLength, since this buffer holds the whole
    // descriptor.
    length = StringDescriptorLength(location, location[0]);
  }
  // Writes at most kRecordIdentitySize bytes, the size of a port record's Identity.
  IdentityFromDescriptor(source, length, printer->Identity, kRecordIdentitySize);
  if (serial) ExFreePoolWithTag(serial, kPoolTag);
  if (location) ExFreePoolWithTag(location, kPoolTag);
  return STATUS_SUCCESS;
}

BOOLEAN IsLptInUse(LONG n) {
  UNICODE_STRING name{};
  // A name that cannot be built counts as in use, so no number is claimed on that error.
  if (!NT_SUCCESS(FormatUnicode(&name, "\\??\\LPT%d", (int)n))) return TRUE;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE link = nullptr;
  NTSTATUS status = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes);
  RtlFreeUnicodeString(&name);
  if (NT_SUCCESS(status)) {
    ZwClose(link);
    return TRUE;
  }
  return DeviceMapNames("\\registry\\Machine\\Hardware\\DeviceMap\\PARALLEL_PORTS", n, false) ||
         DeviceMapNames("\\registry\\Machine\\Hardware\\DeviceMap\\PARALLEL PORTS", n, true);
}

// Works in this order: identity, keys, EasyName (only when missing), SerialNumber (always
// rewritten), then the number. On a first start with 2 free, LptSetup and OrigSetup become "2*".
// If 2 is later taken, the scan gives 3: LptSetup becomes "3*" while OrigSetup keeps "2*", so 2 is
// tried again on the next start.
NTSTATUS ChooseLptNumber(PDEVICE_EXTENSION printer, PLONG number) {
  NTSTATUS status = ReadIdentity(printer);
  // Only exact success continues; any other status, even a success code, is returned.
  if (status != STATUS_SUCCESS) return status;
  auto* value =
      static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, kValueBufferSize, kPoolTag));
  if (!value) return STATUS_NO_MEMORY;
  status = CreateParameterKeys(printer);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(value, kPoolTag);
    return status;
  }
  ULONG length = kValueBufferSize;
  if (!NT_SUCCESS(ReadParameter(printer, "EasyName", value, &length)))
    WriteParameter(printer, "EasyName", printer->Identity);
  WriteParameter(printer, "SerialNumber", printer->Identity);

  LONG candidate = -1;
  bool writeFirstChoice = true;
  length = kValueBufferSize;
  if (NT_SUCCESS(ReadParameter(printer, "LptSetup", value, &length))) {
    CHAR text[kValueBufferSize / 2 + 1] = {};
    // The copy stops at a zero unit or the end of the data, and text holds all 64 units plus a
    // terminator.
    for (ULONG i = 0; i < length / 2 && value[i]; ++i) text[i] = (CHAR)value[i];
    // A star marks a number this routine stored; then the first choice in OrigSetup is preferred,
    // and it is not overwritten. Without OrigSetup the LptSetup text is used.
    if (std::strchr(text, '*')) {
      length = kValueBufferSize;
      if (NT_SUCCESS(ReadParameter(printer, "OrigSetup", value, &length))) {
        RtlZeroMemory(text, sizeof text);
        for (ULONG i = 0; i < length / 2 && value[i]; ++i) text[i] = (CHAR)value[i];
        writeFirstChoice = false;
      }
    }
    if (text[0]) {
      candidate = ParsePreference(text);
      // A preferred number that is in use is dropped, not waited for.
      if (candidate != -1 && IsLptInUse(candidate)) candidate = -1;
    }
  }
  if (candidate == -1) {
    // Number 1 is taken only from a stored preference.
    for (LONG n = 2; n <= kHighestLpt && candidate == -1; ++n) {
      if (!IsLptInUse(n)) candidate = n;
    }
  }
  // Reached when every number from 2 to 999 is in use; nothing is written.
  if (candidate == -1) {
    ExFreePoolWithTag(value, kPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *number = candidate;
  CHAR choice[16];
  // For example, 7 is stored as "7*". The star is what tells a later start the value came from
  // here.
  std::snprintf(choice, sizeof choice, "%ld*", (long)candidate);
  WriteParameter(printer, "LptSetup", choice);
  if (writeFirstChoice) WriteParameter(printer, "OrigSetup", choice);
  ExFreePoolWithTag(value, kPoolTag);
  return STATUS_SUCCESS;
}

void ReadMappingSwitch() {
  // Mapping by port stays in effect unless the value exists and is a REG_DWORD.
  g_Driver.ComMappingBasedOnUSBPort = 1;
  UNICODE_STRING path{}, name{};
  if (!NT_SUCCESS(FormatUnicode(
          &path, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TolvePar")))
    return;
  if (!NT_SUCCESS(FormatUnicode(&name, "ComMappingBasedOnUSBPort"))) {
    RtlFreeUnicodeString(&path);
    return;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) {
    // Room for the header plus 16 bytes of data, more than a REG_DWORD needs.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 16] = {};
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof buffer, &resultLength);
    // Another service's key: only a 32-bit number counts.
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength >= 4) {
      RtlCopyMemory(&g_Driver.ComMappingBasedOnUSBPort, info->Data, 4);
    }
    ZwClose(key);
  }
  RtlFreeUnicodeString(&path);
  RtlFreeUnicodeString(&name);
}
