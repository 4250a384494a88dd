// Arbitrary requests through the driver host's user-mode entry (the device-file requests of a
// client, device-control buffers included) to the tests' drivers, and arbitrary URBs to the USB
// stack under a plugged printer. Input: byte 0 picks the target; then frames of a u16 length
// and a payload (host requests), or one URB.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel/host.h"
#include "platform/machine_root.h"
#include "server.h"
#include "test_driver.h"
#include "usb_test_driver.h"
#include "usbstack/bus.h"
#include "usbstack/usb.h"
#include "testsupport/temporary_root.h"

namespace {

struct World {
  std::unique_ptr<kernel::Driver> testDriver;
  std::unique_ptr<kernel::Driver> usbDriver;
  std::unique_ptr<usbstack::Bus> bus;
  std::unique_ptr<drvhost::Server> server;
  uint32_t printer = 0;
  int hungUp = -1;  // a peer that has gone: every pending request is cancelled at once
  std::thread pump;
};

World* world = nullptr;

const char* const kNames[] = {"\\\\.\\TESTDEV0", "\\Device\\TestLower0", "\\\\.\\TESTSINK0", "\\\\.\\USBTEST1"};

void hostRequests(const uint8_t* data, size_t size) {
  drvhost::Server::Session session;
  bool end = false;
  std::vector<uint8_t> create = {1};
  const char* name = kNames[data[0] % 4];
  create.insert(create.end(), name, name + std::strlen(name));
  world->server->handle(session, create, &end, world->hungUp);
  size_t pos = 1;
  while (!end && pos + 2 <= size) {
    size_t length = data[pos] | data[pos + 1] << 8;
    pos += 2;
    length = std::min(length, size - pos);
    std::vector<uint8_t> request(data + pos, data + pos + length);
    pos += length;
    // Keep reads and outputs small so that a run stays fast.
    if (!request.empty() && (request[0] == 2 || request[0] == 4)) {
      const size_t top = request[0] == 2 ? 4 : 8;  // the high byte of the read or output length
      if (request.size() > top) request[top] &= 0x0F;
    }
    world->server->handle(session, request, &end, world->hungUp);
  }
  drvhost::Server::endSession(session);
}

void rawUrb(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> scratch(4096), descriptor(512);
  std::vector<uint8_t> buffer(std::max<size_t>(size - 1, sizeof(URB)) + 64, 0);
  std::memcpy(buffer.data(), data + 1, size - 1);
  auto* urb = reinterpret_cast<PURB>(buffer.data());
  urb->UrbHeader.Length = static_cast<USHORT>(std::min<size_t>(urb->UrbHeader.Length, buffer.size()));
  // Pointers come from here, never from the input.
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      std::memcpy(descriptor.data(), data + 1, std::min<size_t>(size - 1, descriptor.size()));
      urb->UrbSelectConfiguration.ConfigurationDescriptor =
          (data[0] & 1) ? nullptr : reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      urb->UrbControlDescriptorRequest.TransferBuffer = scratch.data();
      urb->UrbControlDescriptorRequest.TransferBufferLength %= scratch.size() + 1;
      break;
    case URB_FUNCTION_CLASS_INTERFACE:
      urb->UrbControlVendorClassRequest.TransferBuffer = scratch.data();
      urb->UrbControlVendorClassRequest.TransferBufferLength %= scratch.size() + 1;
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      urb->UrbBulkOrInterruptTransfer.TransferBuffer = scratch.data();
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength %= scratch.size() + 1;
      break;
    default:
      break;
  }
  PDEVICE_OBJECT pdo = world->bus->physicalDevice(world->printer);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  if (IoCallDriver(pdo, irp) == STATUS_PENDING) {
    IoCancelIrp(irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static testsupport::TemporaryRoot root{"kernel-fuzz"};
  kernel::verifier::setSink([](const kernel::verifier::Violation& v) {
    std::fprintf(stderr, "verifier: %s at %s: %s\n", kernel::verifier::ruleName(v.rule), v.where.c_str(), v.what.c_str());
    std::abort();  // a misuse is a finding
  });
  kernel::boot({.drivenClock = true});
  world = new World;
  kernel::Driver::start(DriverEntry, "TestDrv", &world->testDriver);
  kernel::Driver::start(UsbTestDriverEntry, "UsbTest", &world->usbDriver);
  world->bus = std::make_unique<usbstack::Bus>(world->usbDriver->object());
  world->bus->plug(std::make_shared<usbstack::EmulatedPrinter>(usbstack::PrinterDescription::bidirectional()), "1",
                   &world->printer);
  world->server = std::make_unique<drvhost::Server>(world->bus.get());
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  ::close(pair[1]);
  world->hungUp = pair[0];
  // Time flies: whatever a request waits for on the clock comes at once.
  world->pump = std::thread([] {
    for (;;) {
      kernel::clock::advance(std::chrono::hours(24 * 50));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  world->pump.detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    if (size >= 2) rawUrb(data, size);
  } else {
    hostRequests(data, size);
  }
  return 0;
}
