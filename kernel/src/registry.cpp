// The registry calls of a driver on the platform's registry. Names are "\Registry\Machine\..."
// (the local machine) or "\Registry\User\..." (the current user); texts are stored as the
// platform stores them (8-bit) and read back as UTF-16, so programs of both kinds agree.
#include "platform/registry.h"

#include <cctype>

#include "internal.h"
#include "platform/errors.h"

namespace kernel::detail {

namespace {

using platform::registry::Key;
using platform::registry::Root;

// Matches the root case-insensitively and requires a backslash or the end right after it, so
// "\REGISTRY\MACHINEX" is refused. The rest keeps its case, with leading and trailing backslashes
// trimmed. For example, "\registry\machine\\Software\" gives LocalMachine and "Software".
bool splitPath(const std::string& full, Root* root, std::string* path) {
  std::string upper = full;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string machine = "\\REGISTRY\\MACHINE", user = "\\REGISTRY\\USER";
  auto rest = [&](size_t n) {
    std::string r = full.substr(n);
    while (!r.empty() && r.front() == '\\') r.erase(r.begin());
    while (!r.empty() && r.back() == '\\') r.pop_back();
    return r;
  };
  if (upper.rfind(machine, 0) == 0 &&
      (upper.size() == machine.size() || upper[machine.size()] == '\\')) {
    *root = Root::LocalMachine;
    *path = rest(machine.size());
    return true;
  }
  if (upper.rfind(user, 0) == 0 && (upper.size() == user.size() || upper[user.size()] == '\\')) {
    *root = Root::CurrentUser;
    *path = rest(user.size());
    return true;
  }
  return false;
}

// Platform codes without a mapping of their own become STATUS_UNSUCCESSFUL.
NTSTATUS fromWin32(uint32_t code) {
  switch (code) {
    case platform::err::kSuccess:
      return STATUS_SUCCESS;
    case platform::err::kFileNotFound:
    case platform::err::kPathNotFound:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case platform::err::kAccessDenied:
      return STATUS_ACCESS_DENIED;
    case platform::err::kNoMoreItems:
      return STATUS_NO_MORE_ENTRIES;
    case platform::err::kInvalidParameter:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

bool isText(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// UTF-16 data of the driver <-> the platform's 8-bit data.
std::vector<uint8_t> toStored(ULONG type, const void* data, ULONG length) {
  // Non-text types are copied byte for byte. Text is read as length/2 UTF-16 units, so an odd last
  // byte is dropped, and any terminating zero units are kept in the UTF-8 result. For example,
  // "ab" plus a zero unit with length 6 gives 3 stored bytes.
  auto* bytes = static_cast<const uint8_t*>(data);
  if (!isText(type)) return std::vector<uint8_t>(bytes, bytes + length);
  std::u16string units(length / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  std::string text = toUtf8(units);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// This is the reverse of toStored: stored 8-bit text becomes UTF-16, so the returned size is twice
// the number of UTF-16 units.
std::vector<uint8_t> fromStored(ULONG type, const std::vector<uint8_t>& data) {
  if (!isText(type)) return data;
  std::u16string units =
      toUtf16(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<uint8_t> out(units.size() * 2);
  if (!out.empty()) std::memcpy(out.data(), units.data(), out.size());
  return out;
}

// Paths outside the two roots fail before the platform is asked.
NTSTATUS openPath(const std::string& full, Key* key) {
  Root root;
  std::string path;
  if (!splitPath(full, &root, &path)) return STATUS_OBJECT_PATH_NOT_FOUND;
  return fromWin32(Key::open(root, path, key));
}

// Creates the last component of a key whose parent exists, as ZwCreateKey does.
NTSTATUS createPath(const std::string& full, Key* key, bool* created) {
  Root root;
  std::string path;
  if (!splitPath(full, &root, &path) || path.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  auto slash = path.rfind('\\');
  if (slash != std::string::npos) {
    Key parent;
    if (Key::open(root, path.substr(0, slash), &parent) != platform::err::kSuccess)
      return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  return fromWin32(Key::create(root, path, key, created));
}

// With a RootDirectory, the name is appended with a backslash to the path stored for that handle,
// which must be a key handle. The joined path is not normalised, so a duplicate backslash is left
// for splitPath or the platform to handle.
std::string nameOf(POBJECT_ATTRIBUTES attributes, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  if (!attributes || !attributes->ObjectName) {
    *status = STATUS_INVALID_PARAMETER;
    return {};
  }
  std::string name = toUtf8(fromCounted(attributes->ObjectName));
  if (attributes->RootDirectory) {
    HandleKind kind;
    std::string base;
    if (!handleInfo(attributes->RootDirectory, &kind, &base) || kind != HandleKind::Key) {
      *status = STATUS_INVALID_HANDLE;
      return {};
    }
    name = base + "\\" + name;
  }
  return name;
}

// A key handle stores only its path, so each call reopens the key. A key deleted after ZwOpenKey
// therefore shows up as an open failure at this point.
NTSTATUS keyOfHandle(HANDLE handle, Key* key, std::string* path = nullptr) {
  HandleKind kind;
  std::string full;
  if (!handleInfo(handle, &kind, &full) || kind != HandleKind::Key) return STATUS_INVALID_HANDLE;
  if (path) *path = full;
  return openPath(full, key);
}

// Fills one of the value records; STATUS_BUFFER_OVERFLOW with the fixed part when the data
// does not fit, STATUS_BUFFER_TOO_SMALL when not even that does.
NTSTATUS fillValue(KEY_VALUE_INFORMATION_CLASS infoClass, const std::u16string& name, ULONG type,
                   const std::vector<uint8_t>& data, PVOID information, ULONG length,
                   PULONG resultLength) {
  // fixed is the offset where the variable part begins. For partial information with 8 data bytes,
  // needed is fixed+8; a buffer of exactly fixed bytes gets the header filled and
  // STATUS_BUFFER_OVERFLOW.
  ULONG fixed, needed;
  const ULONG nameBytes = static_cast<ULONG>(name.size() * 2);
  const ULONG dataBytes = static_cast<ULONG>(data.size());
  switch (infoClass) {
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      needed = fixed + nameBytes;
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      needed = fixed + nameBytes + dataBytes;
      break;
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      needed = fixed + dataBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // The needed size is reported before any size check, so a caller can retry with a large enough
  // buffer.
  if (resultLength) *resultLength = needed;
  // Any length below fixed fails, which also covers length 0. A non-zero length with no buffer is
  // refused too.
  if (length < fixed || (length && !information)) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(information);
  NTSTATUS status = length >= needed ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
  switch (infoClass) {
    case KeyValueBasicInformation: {
      auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(information);
      info->TitleIndex = 0;
      info->Type = type;
      info->NameLength = nameBytes;
      // On overflow only the fixed fields are written and the name is left out.
      if (status == STATUS_SUCCESS) std::memcpy(out + fixed, name.data(), nameBytes);
      break;
    }
    case KeyValueFullInformation: {
      auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(information);
      info->TitleIndex = 0;
      info->Type = type;
      info->NameLength = nameBytes;
      // The data follows the name directly, with no alignment padding.
      info->DataOffset = fixed + nameBytes;
      info->DataLength = dataBytes;
      if (status == STATUS_SUCCESS) {
        std::memcpy(out + fixed, name.data(), nameBytes);
        if (dataBytes) std::memcpy(out + fixed + nameBytes, data.data(), dataBytes);
      }
      break;
    }
    // Only partial information reaches this branch, because the first switch rejected every other
    // class.
    default: {
      auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(information);
      info->TitleIndex = 0;
      info->Type = type;
      info->DataLength = dataBytes;
      if (status == STATUS_SUCCESS && dataBytes) std::memcpy(out + fixed, data.data(), dataBytes);
      break;
    }
  }
  return status;
}

// The RTL_REGISTRY_OPTIONAL bit is masked out and otherwise ignored. A null path gives a trailing
// backslash, which splitPath trims. For example, RTL_REGISTRY_SERVICES with path "X" gives
// "\Registry\Machine\System\CurrentControlSet\Services\X".
std::string rtlPath(ULONG relativeTo, PCWSTR path, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  std::string p = path ? toUtf8(path) : std::string();
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      return p;
    case RTL_REGISTRY_SERVICES:
      return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + p;
    case RTL_REGISTRY_CONTROL:
      return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\" + p;
    case RTL_REGISTRY_DEVICEMAP:
      return "\\Registry\\Machine\\Hardware\\DeviceMap\\" + p;
    case RTL_REGISTRY_USER:
      return "\\Registry\\User\\" + p;
    default:
      *status = STATUS_INVALID_PARAMETER;
      return {};
  }
}

}  // namespace

// Parents are created before the keys that createPath would need them for later.
void registryBoot() {
  // The volatile part of a booted machine: the hardware device map. Boot goes on when the
  // registry cannot make them: the drivers' own registry calls then fail and say so.
  Key key;
  static_cast<void>(Key::create(Root::LocalMachine, "HARDWARE\\DEVICEMAP", &key));
  Key services;
  static_cast<void>(
      Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services", &services));
}

}  // namespace kernel::detail

using namespace kernel;
using namespace kernel::detail;

// The platform key only proves the path opens and is then dropped; the handle keeps the joined
// name exactly as given.
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (!key) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  std::string name = nameOf(attributes, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  status = openPath(name, &k);
  if (!NT_SUCCESS(status)) return status;
  *key = newHandle(HandleKind::Key, name);
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition) {
  if (!key) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  std::string name = nameOf(attributes, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  bool created = false;
  status = createPath(name, &k, &created);
  if (!NT_SUCCESS(status)) return status;
  // The disposition is 1 for a newly created key and 2 for one that already existed.
  if (disposition) *disposition = created ? 1 : 2;
  *key = newHandle(HandleKind::Key, name);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID information, ULONG length,
                         PULONG resultLength) {
  platform::registry::Key k;
  NTSTATUS status = keyOfHandle(key, &k);
  if (!NT_SUCCESS(status)) return status;
  std::u16string name = fromCounted(valueName);
  platform::registry::Value value;
  // The value is read in the platform's form, and fromStored turns text back into UTF-16 for the
  // driver.
  status = fromWin32(k.queryValue(toUtf8(name), &value));
  if (!NT_SUCCESS(status)) return status;
  return fillValue(infoClass, name, value.type, fromStored(value.type, value.data), information,
                   length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID information, ULONG length, PULONG resultLength) {
  platform::registry::Key k;
  NTSTATUS status = keyOfHandle(key, &k);
  if (!NT_SUCCESS(status)) return status;
  std::string name;
  platform::registry::Value value;
  // An index past the last value maps through kNoMoreItems to STATUS_NO_MORE_ENTRIES, which ends
  // an enumeration loop.
  status = fromWin32(k.enumValue(index, &name, &value));
  if (!NT_SUCCESS(status)) return status;
  return fillValue(infoClass, toUtf16(name), value.type, fromStored(value.type, value.data),
                   information, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data,
                       ULONG dataSize) {
  platform::registry::Key k;
  NTSTATUS status = keyOfHandle(key, &k);
  if (!NT_SUCCESS(status)) return status;
  // Null data is allowed only with a size of 0.
  if (dataSize && !data) return STATUS_INVALID_PARAMETER;
  auto stored = toStored(type, data, dataSize);
  // The driver's type number is passed to the platform unchanged.
  return fromWin32(k.setValue(toUtf8(fromCounted(valueName)),
                              static_cast<platform::registry::ValueType>(type), stored));
}

NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName) {
  platform::registry::Key k;
  NTSTATUS status = keyOfHandle(key, &k);
  if (!NT_SUCCESS(status)) return status;
  return fromWin32(k.deleteValue(toUtf8(fromCounted(valueName))));
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength) {
  NTSTATUS status;
  std::string full = rtlPath(relativeTo, path, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  bool created;
  // The key is created if missing, but only one level deep, so its parent must already exist.
  status = createPath(full, &k, &created);
  if (!NT_SUCCESS(status)) return status;
  if (valueLength && !valueData) return STATUS_INVALID_PARAMETER;
  auto stored = toStored(valueType, valueData, valueLength);
  // A null value name becomes an empty name.
  return fromWin32(k.setValue(valueName ? toUtf8(valueName) : std::string(),
                              static_cast<platform::registry::ValueType>(valueType), stored));
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
  NTSTATUS status;
  std::string full = rtlPath(relativeTo, path, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  // Unlike writing, deletion only opens the key and fails if it is missing.
  status = openPath(full, &k);
  if (!NT_SUCCESS(status)) return status;
  return fromWin32(k.deleteValue(valueName ? toUtf8(valueName) : std::string()));
}

// This goes through createPath, so it succeeds for a key that already exists and fails if the
// parent is missing.
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path) {
  NTSTATUS status;
  std::string full = rtlPath(relativeTo, path, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  bool created;
  return createPath(full, &k, &created);
}

// This only checks that the key opens; the opened key is dropped.
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path) {
  NTSTATUS status;
  std::string full = rtlPath(relativeTo, path, &status);
  if (!NT_SUCCESS(status)) return status;
  platform::registry::Key k;
  return openPath(full, &k);
}
