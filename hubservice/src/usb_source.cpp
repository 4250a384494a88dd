#include "hubservice/usb_source.h"

namespace hubservice {

const std::vector<std::string>& usbAttributeNames() {
  static const std::vector<std::string> names{
      "idVendor",   "idProduct",     "bDeviceClass", "bNumInterfaces", "maxchild",
      "manufacturer", "product",     "serial",       "speed",          "busnum",
      "devnum",     "bMaxPower",     "version",      "bcdDevice",      "bInterfaceNumber",
      "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol", "interface"};
  return names;
}

const std::vector<std::string>& controllerAttributeNames() {
  static const std::vector<std::string> names{"vendor", "device", "subsystem_vendor", "subsystem_device",
                                              "revision", "class"};
  return names;
}

}  // namespace hubservice
