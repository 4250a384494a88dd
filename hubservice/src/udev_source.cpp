// The machine's own tree: libudev enumerates the "usb" subsystem, its monitor tells of
// hot-plug. Attributes that are missing or gone come back as null and are left out.
#include <libudev.h>

#include <algorithm>

#include "hubservice/usb_source.h"
#include "platform/thread_safety.h"

namespace hubservice {
namespace {

// One overload per libudev type lets a single deleter serve UdevPtr for all four; each call drops
// one reference.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Fills sysname, the parent's sysname, driver and each listed attribute that libudev returns; a
// name that comes back null gets no key in attrs rather than an empty value.
SysEntry entryOf(udev_device* dev, const std::vector<std::string>& names) {
  SysEntry e;
  if (const char* s = udev_device_get_sysname(dev)) e.sysname = s;
  if (udev_device* parent = udev_device_get_parent(dev)) {  // owned by dev
    if (const char* s = udev_device_get_sysname(parent)) e.parent = s;
  }
  if (const char* d = udev_device_get_driver(dev)) e.driver = d;
  for (const auto& name : names) {
    if (const char* v = udev_device_get_sysattr_value(dev, name.c_str())) e.attrs.emplace(name, v);
  }
  return e;
}

class UdevSource final : public UsbSource {
 public:
  UdevSource(UdevPtr<udev> u, UdevPtr<udev_monitor> m)
      : udev_(std::move(u)), monitor_(std::move(m)) {}

  // Scans the usb subsystem afresh on every call with the lock held; if no enumerator can be made,
  // an empty snapshot is returned instead of an error.
  SysSnapshot read() override {
    platform::sync::LockGuard guard(lock_);
    SysSnapshot snap;
    UdevPtr<udev_enumerate> en(udev_enumerate_new(udev_.get()));
    if (!en) return snap;
    udev_enumerate_add_match_subsystem(en.get(), "usb");
    udev_enumerate_scan_devices(en.get());
    for (udev_list_entry* it = udev_enumerate_get_list_entry(en.get()); it;
         it = udev_list_entry_get_next(it)) {
      UdevPtr<udev_device> dev(
          udev_device_new_from_syspath(udev_.get(), udev_list_entry_get_name(it)));
      if (!dev) continue;  // gone since the scan
      SysEntry entry = entryOf(dev.get(), usbAttributeNames());
      // Only root hubs, whose sysname begins with usb (as in usb1), also record their parent
      // controller, keyed by its sysname; emplace keeps the first record if two root hubs share a
      // parent.
      if (entry.sysname.rfind("usb", 0) == 0) {
        if (udev_device* parent = udev_device_get_parent(dev.get())) {
          SysEntry pci = entryOf(parent, controllerAttributeNames());
          snap.parents.emplace(pci.sysname, std::move(pci));
        }
      }
      snap.usb.push_back(std::move(entry));
    }
    // Sorting by sysname makes the order independent of scan order; bytes compare, so 1-1 precedes
    // 1-1.2 and both precede usb1.
    std::sort(snap.usb.begin(), snap.usb.end(),
              [](const SysEntry& a, const SysEntry& b) { return a.sysname < b.sysname; });
    return snap;
  }

  int changeDescriptor() override {
    platform::sync::LockGuard guard(lock_);
    return monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1;
  }

  bool takeChanges() override {
    platform::sync::LockGuard guard(lock_);
    bool changed = false;
    // Drains every queued event up to the first null receive; the devices are discarded, and the
    // result only tells whether at least one arrived.
    while (monitor_) {
      UdevPtr<udev_device> dev(udev_monitor_receive_device(monitor_.get()));
      if (!dev) break;
      changed = true;
    }
    return changed;
  }

 private:
  platform::sync::Mutex lock_;  // one libudev context, used from two threads
  UdevPtr<udev> udev_ VT_GUARDED_BY(lock_);
  UdevPtr<udev_monitor> monitor_ VT_GUARDED_BY(lock_);
};

}  // namespace

std::unique_ptr<UsbSource> makeUdevSource(std::string* error) {
  UdevPtr<udev> u(udev_new());
  if (!u) {
    *error = "libudev could not be started";
    return nullptr;
  }
  // Without a monitor (no netlink in a container) the tree is still read; only hot-plug is lost.
  UdevPtr<udev_monitor> m(udev_monitor_new_from_netlink(u.get(), "udev"));
  // A monitor whose usb filter or receiving cannot be set is dropped rather than failing the
  // source; error is written only when udev_new fails.
  if (m && (udev_monitor_filter_add_match_subsystem_devtype(m.get(), "usb", nullptr) < 0 ||
            udev_monitor_enable_receiving(m.get()) < 0)) {
    m.reset();
  }
  return std::make_unique<UdevSource>(std::move(u), std::move(m));
}

}  // namespace hubservice
