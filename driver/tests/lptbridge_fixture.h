// A kernel with Lptbridge loaded, a bus to plug emulated printers into, and readers of what the
// driver leaves in the registry.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "kernel_test.h"
#include "lptbridge/lptbridge.h"
#include "platform/registry.h"
#include "usbstack/bus.h"

// Each test starts with the driver entered and a fresh bus tied to its driver object. The static
// helpers read and write the service's Parameters subkeys and the parallel-ports device map
// directly, so tests can check what the driver stored.
class LptbridgeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Stops here when the base set-up already failed fatally, so the driver is never started on a
    // kernel that is only half built.
    if (HasFatalFailure()) return;
    // The service's key, as its installation leaves it.
    platform::registry::Key service;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\Lptbridge", &service), 0u);
    ASSERT_EQ(service.setDword("Type", 1), 0u);
    // Runs after the service key exists and before the driver entry, so the values a subclass
    // writes are in place when the entry reads them.
    beforeStart();
    ASSERT_EQ(kernel::Driver::start(LptbridgeDriverEntry, "Lptbridge", &driver_), STATUS_SUCCESS);
    // The bus is built only after a successful start, from the driver's object; plug and unplug
    // need it.
    bus_ = std::make_unique<usbstack::Bus>(driver_->object());
  }
  void TearDown() override {
    bus_.reset();  // unplugs what is left; the unload's pool check follows
    KernelTest::TearDown();
  }
  // Registry set-up that the driver reads at its entry.
  virtual void beforeStart() {}

  // The default is the bidirectional description. With no serial number given, the field stays
  // unset, and the tests then find the printer's key under the port's name.
  static usbstack::PrinterDescription printer(std::optional<std::string> serial = std::nullopt) {
    auto d = usbstack::PrinterDescription::bidirectional();
    d.serialNumber = std::move(serial);
    return d;
  }

  // Checks the bus status against expected and returns the printer object even when the plug was
  // meant to fail. A caller that passes no id gets it written to a local instead.
  std::shared_ptr<usbstack::EmulatedPrinter> plug(usbstack::PrinterDescription d, const std::string& location,
                                                  uint32_t* id = nullptr, NTSTATUS expected = STATUS_SUCCESS) {
    auto p = std::make_shared<usbstack::EmulatedPrinter>(std::move(d));
    uint32_t ignored;
    EXPECT_EQ(bus_->plug(p, location, id ? id : &ignored), expected) << location;
    return p;
  }

  // Returns whatever the open left in file, so tests that go on to use the handle check it first.
  static std::unique_ptr<kernel::File> open(const std::string& name, NTSTATUS expected = STATUS_SUCCESS) {
    std::unique_ptr<kernel::File> file;
    EXPECT_EQ(kernel::File::open(name, &file), expected) << name;
    return file;
  }

  static bool exists(const std::string& name) { return kernel::findDevice(name) != nullptr; }

  // Gives nullopt when the identity's subkey is missing. Otherwise it returns getString's answer
  // for the value as it is.
  static std::optional<std::string> parameter(const std::string& identity, const std::string& value) {
    platform::registry::Key key;
    if (platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Services\\Lptbridge\\Parameters\\" + identity,
                                      &key) != 0) {
      return std::nullopt;
    }
    return key.getString(value);
  }
  // Creates the subkey if needed. An ASSERT in this void helper ends only the helper, not the
  // calling test.
  static void setParameter(const std::string& identity, const std::string& value, const std::string& text) {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\Lptbridge\\Parameters\\" + identity,
                                              &key), 0u);
    ASSERT_EQ(key.setString(value, text), 0u);
  }
  // Value names in this key are device paths and their data are DosDevices links, so lookups go by
  // device path.
  static std::optional<std::string> deviceMap(const std::string& valueName) {
    platform::registry::Key key;
    if (platform::registry::Key::open(platform::registry::Root::LocalMachine, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS",
                                      &key) != 0) {
      return std::nullopt;
    }
    return key.getString(valueName);
  }

  std::unique_ptr<usbstack::Bus> bus_;
};
