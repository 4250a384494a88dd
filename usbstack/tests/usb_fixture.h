// A kernel with the tests' USB function driver and a bus to plug emulated printers into.
#pragma once
#include <memory>

#include "kernel_test.h"
#include "usb_test_driver.h"
#include "usbstack/bus.h"

class UsbTest : public KernelTest {
 protected:
  // The driver must start before the bus is made, because the bus is built on the driver's object.
  // TearDown destroys the bus before the kernel test's own tear-down.
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(kernel::Driver::start(UsbTestDriverEntry, "UsbTest", &driver_), STATUS_SUCCESS);
    bus_ = std::make_unique<usbstack::Bus>(driver_->object());
  }
  void TearDown() override {
    bus_.reset();
    KernelTest::TearDown();
  }

  // The printer is shared, so the test can inspect and steer it while the bus holds it. id gets
  // the bus's id unless it is null, and the plug status is checked against expected.
  std::shared_ptr<usbstack::EmulatedPrinter> plug(usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional(),
                                                  const std::string& location = "1.1", uint32_t* id = nullptr,
                                                  NTSTATUS expected = STATUS_SUCCESS) {
    auto printer = std::make_shared<usbstack::EmulatedPrinter>(std::move(d));
    uint32_t ignored;
    EXPECT_EQ(bus_->plug(printer, location, id ? id : &ignored), expected);
    return printer;
  }

  // The default name is the one the tests open after plugging a single printer.
  std::unique_ptr<kernel::File> open(const char* name = "\\\\.\\USBTEST1") {
    std::unique_ptr<kernel::File> file;
    EXPECT_EQ(kernel::File::open(name, &file), STATUS_SUCCESS) << name;
    return file;
  }

  // Zero-filled first, so fields the driver does not write read as 0.
  USBTEST_STATE state(kernel::File& file) {
    USBTEST_STATE s{};
    EXPECT_EQ(file.deviceControlSync(IOCTL_USBTEST_STATE, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
    return s;
  }

  std::unique_ptr<usbstack::Bus> bus_;
};
