/*
 * Holds the fixed lists of sysfs attribute names the udev source reads: one for every usb entry,
 * one for the controller above each root hub. Each list is a function-local static built on first
 * call and returned by reference, so all callers share one copy for the program's life.
 */
#include "hubservice/usb_source.h"

namespace hubservice {

const std::vector<std::string>& usbAttributeNames() {
  // Only what the records and keys use: every name costs an open and a read per entry.
  static const std::vector<std::string> names{"idVendor",
                                              "idProduct",
                                              "bDeviceClass",
                                              "bNumInterfaces",
                                              "maxchild",
                                              "manufacturer",
                                              "product",
                                              "serial",
                                              "speed",
                                              "bMaxPower",
                                              "version",
                                              "bInterfaceNumber",
                                              "bInterfaceClass",
                                              "bInterfaceSubClass",
                                              "bInterfaceProtocol",
                                              "interface"};
  return names;
}

// These names are read only from a root hub's parent, so they cost one read each per root hub
// rather than per usb entry.
const std::vector<std::string>& controllerAttributeNames() {
  static const std::vector<std::string> names{"vendor",           "device",   "subsystem_vendor",
                                              "subsystem_device", "revision", "class"};
  return names;
}

}  // namespace hubservice
