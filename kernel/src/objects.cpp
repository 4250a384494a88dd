// The object name space (devices under \Device, symbolic links under \??) and the handles of
// the Zw calls.
#include <map>
#include <unordered_map>

#include "internal.h"
#include "platform/thread_safety.h"

namespace kernel::detail {

namespace {

struct Entry {
  PDEVICE_OBJECT device = nullptr;  // a device
  std::u16string target;            // a link: the name it points to
};

struct Names {
  platform::sync::Mutex lock;
  std::map<std::u16string, Entry> entries VT_GUARDED_BY(lock);  // canonical (case-folded) name
  std::unordered_map<uintptr_t, std::pair<HandleKind, std::string>> handles VT_GUARDED_BY(lock);
  uintptr_t nextHandle VT_GUARDED_BY(lock) = 4;
};

Names& N() {
  static Names* n = new Names;
  return *n;
}

}  // namespace

std::u16string canonicalName(std::u16string_view name) {
  std::u16string s(name);
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c == u'/') c = u'\\';
  }
  auto replacePrefix = [&](std::u16string_view from, std::u16string_view to) {
    if (s.size() >= from.size() && std::u16string_view(s).substr(0, from.size()) == from) {
      s = std::u16string(to) + s.substr(from.size());
      return true;
    }
    return false;
  };
  replacePrefix(u"\\DOSDEVICES\\", u"\\??\\") || replacePrefix(u"\\\\.\\", u"\\??\\") ||
      replacePrefix(u"\\GLOBAL??\\", u"\\??\\");
  return s;
}

NTSTATUS insertDevice(const std::u16string& name, PDEVICE_OBJECT device) {
  platform::sync::LockGuard lock(N().lock);
  auto key = canonicalName(name);
  if (N().entries.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  N().entries[key] = Entry{device, {}};
  return STATUS_SUCCESS;
}

void removeDevice(const std::u16string& name) {
  platform::sync::LockGuard lock(N().lock);
  N().entries.erase(canonicalName(name));
}

bool linkExists(const std::u16string& canonical) {
  platform::sync::LockGuard lock(N().lock);
  auto it = N().entries.find(canonical);
  return it != N().entries.end() && !it->second.device;
}

HANDLE newHandle(HandleKind kind, std::string path) {
  platform::sync::LockGuard lock(N().lock);
  uintptr_t h = N().nextHandle;
  N().nextHandle += 4;
  N().handles[h] = {kind, std::move(path)};
  return reinterpret_cast<HANDLE>(h);
}

bool handleInfo(HANDLE handle, HandleKind* kind, std::string* path) {
  platform::sync::LockGuard lock(N().lock);
  auto it = N().handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == N().handles.end()) return false;
  *kind = it->second.first;
  *path = it->second.second;
  return true;
}

bool closeHandle(HANDLE handle) {
  platform::sync::LockGuard lock(N().lock);
  return N().handles.erase(reinterpret_cast<uintptr_t>(handle)) == 1;
}

void clearNames() {
  platform::sync::LockGuard lock(N().lock);
  N().entries.clear();
  N().handles.clear();
}

}  // namespace kernel::detail

namespace kernel {

PDEVICE_OBJECT findDevice(std::string_view name) {
  auto& n = detail::N();
  platform::sync::LockGuard lock(n.lock);
  std::u16string key = detail::canonicalName(detail::toUtf16(name));
  for (int depth = 0; depth < 8; ++depth) {
    auto it = n.entries.find(key);
    if (it == n.entries.end()) return nullptr;
    if (it->second.device) return it->second.device;
    key = detail::canonicalName(it->second.target);
  }
  return nullptr;
}

std::vector<std::string> symbolicLinks() {
  auto& n = detail::N();
  platform::sync::LockGuard lock(n.lock);
  std::vector<std::string> out;
  for (const auto& [name, e] : n.entries) {
    if (!e.device) out.push_back(detail::toUtf8(name));
  }
  return out;
}

}  // namespace kernel

using namespace kernel;

namespace {

NTSTATUS createLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  if (!linkName || !deviceName || !linkName->Buffer || !deviceName->Buffer)
    return STATUS_INVALID_PARAMETER;
  auto& n = detail::N();
  platform::sync::LockGuard lock(n.lock);
  auto key = detail::canonicalName(detail::fromCounted(linkName));
  if (n.entries.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  n.entries[key] = {nullptr, detail::fromCounted(deviceName)};
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  return createLink(linkName, deviceName);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING linkName, PUNICODE_STRING deviceName) {
  return createLink(linkName, deviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING linkName) {
  if (!linkName || !linkName->Buffer) return STATUS_INVALID_PARAMETER;
  auto& n = detail::N();
  platform::sync::LockGuard lock(n.lock);
  auto it = n.entries.find(detail::canonicalName(detail::fromCounted(linkName)));
  if (it == n.entries.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  n.entries.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (!link || !attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  auto key = detail::canonicalName(detail::fromCounted(attributes->ObjectName));
  auto& n = detail::N();
  {
    platform::sync::LockGuard lock(n.lock);
    auto it = n.entries.find(key);
    if (it == n.entries.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.device) return STATUS_OBJECT_TYPE_MISMATCH;
  }
  *link = detail::newHandle(detail::HandleKind::SymbolicLink, detail::toUtf8(key));
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  return detail::closeHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
