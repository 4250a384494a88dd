// URBs: descriptors, configuration, bulk transfers that pend, are cancelled and aborted,
// the device's data modes, and the printer-class requests.
#include <thread>

#include "usb_fixture.h"

using namespace std::chrono_literals;

namespace {

// An empty subclass of UsbTest that gives these tests their suite name and is the base of
// RawUrbTest.
class UrbTest : public UsbTest {};

// Each write reports the bytes taken in its information, and the printer stores them in arrival
// order, so the three chunks join up. The 8-byte read finds only 2 bytes waiting and ends with
// information 2.
TEST_F(UrbTest, WritesReachTheDeviceInOrderAndReadsGetItsData) {
  auto printer = plug();
  auto file = open();
  for (const char* chunk : {"\x1b@", "hello ", "world"}) {
    auto r = file->writeSync(chunk, static_cast<uint32_t>(std::strlen(chunk)));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, std::strlen(chunk)) << "bytes taken, reported in the information";
  }
  auto received = printer->received();
  EXPECT_EQ(std::string(received.begin(), received.end()), "\x1b@hello world");
  printer->addReadData({'O', 'K'});
  char buffer[8];
  auto r = file->readSync(buffer, sizeof buffer);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, r.information), "OK") << "a short transfer";
}

TEST_F(UrbTest, ReadPendsUntilDataComesOrItIsCancelled) {
  auto printer = plug();
  auto file = open();
  auto read = file->read(4);
  // settle lets all ready work run, so a read still pending afterwards is waiting on the device
  // and not on the scheduler. Feeding 3 bytes then ends the 4-byte read short with those 3.
  ASSERT_TRUE(kernel::settle());
  EXPECT_FALSE(read->done());
  printer->addReadData({1, 2, 3});
  auto r = read->wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(read->output(), (std::vector<uint8_t>{1, 2, 3}));
  auto cancelled = file->read(4);
  cancelled->cancel();
  EXPECT_EQ(cancelled->wait().status, STATUS_CANCELLED);
}

// Each case plugs a fresh printer at port "5" in one data mode. Take completes the write at once
// with 4 bytes received. Stall completes it at once with STATUS_UNSUCCESSFUL and nothing received.
// Nak holds it until the emulated clock has moved 2000 ms.
TEST_F(UrbTest, DataModesOfTheDevice) {
  struct Case {
    const char* name;
    usbstack::DataMode mode;
    std::chrono::milliseconds nakFor;
    bool doneBeforeClock;
    NTSTATUS status;
  } cases[] = {
      {"takes", usbstack::DataMode::Take, 0ms, true, STATUS_SUCCESS},
      {"stalls", usbstack::DataMode::Stall, 0ms, true, STATUS_UNSUCCESSFUL},
      {"naks for 2 s", usbstack::DataMode::Nak, 2000ms, false, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional();
    d.dataMode = c.mode;
    d.nakFor = c.nakFor;
    uint32_t id;
    auto printer = plug(d, "5", &id);
    auto file = open();
    auto write = file->write("data", 4);
    ASSERT_TRUE(kernel::settle());
    EXPECT_EQ(write->done(), c.doneBeforeClock) << c.name;
    if (!c.doneBeforeClock) {
      // At 1 ms short of the nak time the write must still be held; the final 1 ms releases it.
      kernel::clock::advance(c.nakFor - 1ms);
      ASSERT_TRUE(kernel::settle());
      EXPECT_FALSE(write->done()) << c.name;
      kernel::clock::advance(1ms);
    }
    EXPECT_EQ(write->wait().status, c.status) << c.name;
    EXPECT_EQ(printer->received().size(), c.status == STATUS_SUCCESS ? 4u : 0u) << c.name;
    if (c.mode == usbstack::DataMode::Stall) {
      printer->setDataMode(usbstack::DataMode::Take);
      EXPECT_EQ(file->writeSync("x", 1).status, STATUS_UNSUCCESSFUL) << "the pipe stays halted until reset";
    }
    // The pending write and the file are released and the printer unplugged at the end of every
    // case, because each case opens the same default name \\.\USBTEST1 for its own printer.
    write.reset();
    file.reset();
    EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  }
}

TEST_F(UrbTest, NakingDeviceHoldsWritesUntilAbortOrCancel) {
  usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional();
  d.dataMode = usbstack::DataMode::Nak;
  auto printer = plug(d);
  auto file = open();
  // While the device naks, cancelling the second write ends only that one; the first stays
  // pending. The abort control then ends the first with STATUS_CANCELLED and 0 bytes, and nothing
  // reaches the printer. Once the device takes data again, a new write on the same pipe succeeds.
  auto first = file->write("a", 1);
  auto second = file->write("b", 1);
  second->cancel();
  EXPECT_EQ(second->wait().status, STATUS_CANCELLED);
  EXPECT_FALSE(first->done());
  EXPECT_EQ(file->deviceControlSync(IOCTL_USBTEST_ABORT, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  auto r = first->wait();
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(r.information, 0u);
  EXPECT_TRUE(printer->received().empty());
  printer->setDataMode(usbstack::DataMode::Take);
  EXPECT_EQ(file->writeSync("c", 1).status, STATUS_SUCCESS);
}

TEST_F(UrbTest, PrinterClassRequestsAnswerFromTheDevice) {
  usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional();
  d.deviceId = "MFG:T;MDL:K310;";
  d.portStatus = 0x30;
  auto printer = plug(d);
  auto file = open();
  UCHAR status = 0;
  // The port status is a single byte read fresh from the device on each request, so setPortStatus
  // shows on the next call.
  EXPECT_EQ(file->deviceControlSync(IOCTL_USBTEST_PORT_STATUS, nullptr, 0, &status, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(status, 0x30);
  printer->setPortStatus(0x18);
  file->deviceControlSync(IOCTL_USBTEST_PORT_STATUS, nullptr, 0, &status, 1);
  EXPECT_EQ(status, 0x18);
  char id[64] = {};
  auto r = file->deviceControlSync(IOCTL_USBTEST_DEVICE_ID, nullptr, 0, id, sizeof id);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The reply is two length bytes plus the 15-character id: 2 + 15 = 17 bytes. A 5-byte output
  // buffer receives only the first 5.
  ASSERT_EQ(r.information, 17u);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id[1], 17) << "length, most significant byte first, counting itself";
  EXPECT_EQ(std::string(id + 2, 15), "MFG:T;MDL:K310;");
  r = file->deviceControlSync(IOCTL_USBTEST_DEVICE_ID, nullptr, 0, id, 5);
  EXPECT_EQ(r.information, 5u) << "cut to the request's length";
  EXPECT_EQ(file->deviceControlSync(IOCTL_USBTEST_SOFT_RESET, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(printer->softResets(), 1);
}

TEST_F(UrbTest, MalformedDeviceIdRepliesComeAsTheDeviceSendsThem) {
  usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional();
  // The reply's header claims 0x0400 = 1024 bytes, but only 2 + 40 = 42 bytes are sent. The driver
  // passes on the 42 bytes and reports 42.
  std::vector<uint8_t> tooLong = {0x04, 0x00};  // says 1024 bytes, sends 40
  tooLong.resize(42, 'x');
  d.deviceIdReply = tooLong;
  plug(d);
  auto file = open();
  std::vector<char> id(2000);
  auto r = file->deviceControlSync(IOCTL_USBTEST_DEVICE_ID, nullptr, 0, id.data(), 2000);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 42u);
}

// URBs sent straight at the physical device, as a driver would build them.
class RawUrbTest : public UrbTest {
 protected:
  // Builds an internal device control IRP that carries the URB in Argument1 and sends it straight
  // to the physical device registered under id_. It waits on the event only when the call pends,
  // then returns the IRP's status. The caller reads the URB's own USBD status and length from the
  // URB afterwards. id_ must already be set by plug.
  NTSTATUS submit(PURB urb) {
    PDEVICE_OBJECT pdo = bus_->physicalDevice(id_);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }
  // Filled in by each test's plug call; submit uses it to find the physical device.
  uint32_t id_ = 0;
};

TEST_F(RawUrbTest, DescriptorRequestsAndBadUrbsGetTheirStatus) {
  usbstack::PrinterDescription d = usbstack::PrinterDescription::bidirectional();
  d.serialNumber = "ABC123";
  d.product.reset();
  plug(d, "7", &id_);
  struct Case {
    const char* name;
    UCHAR type, index;
    ULONG length;
    USHORT headerLength;
    NTSTATUS status;
    USBD_STATUS usbd;
    ULONG returned;
  } cases[] = {
      {"device", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, 80, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18},
      {"device, short", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, 80, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 8},
      {"configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 265, 80, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 9 + 9 + 7 + 7},
      {"no second configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 265, 80, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
      {"serial number", USB_STRING_DESCRIPTOR_TYPE, 3, 256, 80, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 14},
      {"no product string", USB_STRING_DESCRIPTOR_TYPE, 2, 256, 80, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
      {"languages", USB_STRING_DESCRIPTOR_TYPE, 0, 256, 80, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
      {"wrong header length", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, 72, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 18},
  };
  for (const auto& c : cases) {
    std::vector<UCHAR> buffer(c.length);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST urb {};
    urb.Hdr.Length = c.headerLength;
    urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.TransferBufferLength = c.length;
    urb.TransferBuffer = buffer.data();
    urb.DescriptorType = c.type;
    urb.Index = c.index;
    EXPECT_EQ(submit(reinterpret_cast<PURB>(&urb)), c.status) << c.name;
    EXPECT_EQ(urb.Hdr.Status, c.usbd) << c.name;
    EXPECT_EQ(urb.TransferBufferLength, c.returned) << c.name;
  }
  // An unknown function, a pipe handle never handed out, and a null URB all fail with
  // STATUS_INVALID_PARAMETER. The first two also get their own USBD status in the header.
  struct _URB_HEADER unknown {};
  unknown.Length = sizeof unknown;
  unknown.Function = 0x7777;
  EXPECT_EQ(submit(reinterpret_cast<PURB>(&unknown)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unknown.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  struct _URB_BULK_OR_INTERRUPT_TRANSFER bulk {};
  bulk.Hdr.Length = sizeof bulk;
  bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0xDEAD);
  EXPECT_EQ(submit(reinterpret_cast<PURB>(&bulk)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bulk.Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(submit(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RawUrbTest, SelectingAConfigurationGivesPipesOfEveryInterfaceInTheList) {
  usbstack::PrinterDescription d;
  // Both interfaces are interface 0, and bi is alternate setting 1 with protocol 2 and two more
  // endpoints. That is why the configuration descriptor counts one interface.
  usbstack::Interface uni = usbstack::PrinterDescription::printerInterface(1, 0, 0);
  usbstack::Interface bi = usbstack::PrinterDescription::printerInterface(2, 0, 1);
  bi.endpoints.push_back({0x83, 2, 64, 0});   // a second bulk IN
  bi.endpoints.push_back({0x84, 3, 8, 10});   // and an interrupt IN
  d.configurations.push_back({1, {uni, bi}});
  plug(d, "8", &id_);
  // The configuration as the device gives it.
  std::vector<UCHAR> config(265);
  struct _URB_CONTROL_DESCRIPTOR_REQUEST get {};
  get.Hdr.Length = sizeof get;
  get.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  get.TransferBufferLength = 265;
  get.TransferBuffer = config.data();
  get.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  ASSERT_EQ(submit(reinterpret_cast<PURB>(&get)), STATUS_SUCCESS);
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  EXPECT_EQ(cd->wTotalLength, get.TransferBufferLength);
  EXPECT_EQ(cd->bNumInterfaces, 1) << "two alternate settings of one interface";
  // -1 leaves the interface number and alternate setting open. Class 7, subclass 1, protocol 2
  // finds only bi's alternate setting 1, and protocol 3 finds nothing.
  PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 7, 1, 2);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bAlternateSetting, 1);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 7, 1, 3), nullptr);
  USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
  // The request is sized from the chosen interface's endpoints, 2 + 2 = 4 pipes, and the list ends
  // with a null entry. The URB is pool memory, freed with ExFreePool at the end of the test.
  PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
  ASSERT_NE(urb, nullptr);
  ASSERT_EQ(list[0].Interface->NumberOfPipes, 4u);
  EXPECT_EQ(submit(urb), STATUS_SUCCESS);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
  PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
  EXPECT_EQ(info->Protocol, 2);
  std::vector<std::pair<UCHAR, USBD_PIPE_TYPE>> pipes;
  // After selection, every pipe has a handle and the default maximum transfer size. The pipes come
  // in the order of the endpoint descriptors.
  for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
    pipes.emplace_back(info->Pipes[i].EndpointAddress, info->Pipes[i].PipeType);
    EXPECT_NE(info->Pipes[i].PipeHandle, nullptr);
    EXPECT_EQ(info->Pipes[i].MaximumTransferSize, static_cast<ULONG>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
  }
  EXPECT_EQ(pipes, (std::vector<std::pair<UCHAR, USBD_PIPE_TYPE>>{
                       {0x01, UsbdPipeTypeBulk}, {0x82, UsbdPipeTypeBulk}, {0x83, UsbdPipeTypeBulk}, {0x84, UsbdPipeTypeInterrupt}}));
  // A transfer longer than the pipe's maximum is refused.
  std::vector<UCHAR> big(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE + 1);
  struct _URB_BULK_OR_INTERRUPT_TRANSFER bulk {};
  bulk.Hdr.Length = sizeof bulk;
  bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.PipeHandle = info->Pipes[0].PipeHandle;
  bulk.TransferBufferLength = static_cast<ULONG>(big.size());
  bulk.TransferBuffer = big.data();
  EXPECT_EQ(submit(reinterpret_cast<PURB>(&bulk)), STATUS_INVALID_PARAMETER);
  ExFreePool(urb);
}

TEST_F(RawUrbTest, ParserStopsAtBrokenDescriptors) {
  // A 9-byte configuration (total 32), a 9-byte interface of class 7, subclass 1, protocol 2, and
  // then a descriptor whose length byte is 0 where an endpoint would be.
  UCHAR config[32] = {9, 2, 32, 0, 1, 1, 0, 0xC0, 1,
                      9, 4, 0, 0, 2, 7, 1, 2, 0,
                      0, 5, 0x01, 2, 64, 0, 0};  // a descriptor of length 0
  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config);
  // Interface 0 lies before the broken descriptor and is found. Finding interface 1 means stepping
  // past a zero-length descriptor, where the parser stops with null instead of stepping by zero
  // forever.
  EXPECT_NE(USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, 7, 1, 2), nullptr);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, 1, -1, -1, -1, -1), nullptr);
  // With wTotalLength 12, only 3 bytes of the interface descriptor lie inside the total, so not
  // even a search for any interface matches.
  config[2] = 12;  // total length cuts the interface descriptor
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1), nullptr);
  USBD_INTERFACE_LIST_ENTRY none[1] = {{nullptr, nullptr}};
  // An empty interface list still yields a select-configuration URB.
  PURB urb = USBD_CreateConfigurationRequestEx(cd, none);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  ExFreePool(urb);
}

}  // namespace
