// Plug and play: the order of the requests a device's stack receives, and the rules around
// vetoes, failed starts and surprise removal.
#include <algorithm>
#include <latch>
#include <thread>

#include "usb_fixture.h"

namespace {

using usbstack::PnpStep;

// Projects a PnP log onto its minor codes so that whole sequences compare with vector equality.
std::vector<UCHAR> minors(const std::vector<PnpStep>& log) {
  std::vector<UCHAR> out;
  for (const auto& s : log) out.push_back(s.minor);
  return out;
}

class BusTest : public UsbTest {};

// Expected order is start, then capabilities, then target relation, which the driver's Pnp answers
// by setting SurpriseRemovalOK and by listing its own device object.
TEST_F(BusTest, PlugStartsTheStackThenAsksCapabilitiesAndTargetRelation) {
  uint32_t id;
  plug(usbstack::PrinterDescription::bidirectional(), "1.1", &id);
  EXPECT_EQ(minors(bus_->pnpLog(id)),
            (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_RELATIONS}));
  for (const auto& step : bus_->pnpLog(id)) EXPECT_EQ(step.status, STATUS_SUCCESS) << int(step.minor);
  auto file = open();
  auto s = state(*file);
  EXPECT_EQ(s.Started, 1u);
  // USBD_CreateConfigurationRequestEx asks for the default size on every pipe, and StartDevice
  // copies the bulk OUT pipe's size into State, so the bus is expected to keep it.
  EXPECT_EQ(s.MaxTransferOut, static_cast<ULONG>(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
  ASSERT_EQ(bus_->devices().size(), 1u);
  EXPECT_TRUE(bus_->devices()[0].started);
}

TEST_F(BusTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemove) {
  uint32_t id;
  plug(usbstack::PrinterDescription::bidirectional(), "2", &id);
  auto file = open();
  // The bus has no data to return, so the read stays pending and shows how transfers end on
  // unplug.
  auto read = file->read(8);  // pends on the bulk IN pipe
  // The unplug succeeds at once even though a handle is open, and the driver only sets
  // State.Removed on SURPRISE_REMOVAL.
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_EQ(read->wait().status, STATUS_DEVICE_NOT_CONNECTED) << "the transfer ends with the device";
  EXPECT_EQ(minors(bus_->pnpLog(id)).back(), IRP_MN_SURPRISE_REMOVAL);
  EXPECT_EQ(state(*file).Removed, 1u);
  EXPECT_NE(kernel::findDevice("\\Device\\UsbTest001"), nullptr) << "not removed while a handle is open";
  file.reset();  // the close sends REMOVE_DEVICE
  EXPECT_EQ(kernel::findDevice("\\Device\\UsbTest001"), nullptr);
  // The DOS link goes too, because Pnp's REMOVE_DEVICE branch deletes \DosDevices\USBTEST1 before
  // deleting the device.
  EXPECT_EQ(kernel::findDevice("\\\\.\\USBTEST1"), nullptr);
  EXPECT_TRUE(bus_->devices().empty());
}

TEST_F(BusTest, OrderlyRemovalIsVetoedWhileOpenAndCancelledThen) {
  uint32_t id;
  plug(usbstack::PrinterDescription::bidirectional(), "3", &id);
  {
    auto file = open();
    // Pnp completes QUERY_REMOVE with STATUS_DEVICE_BUSY while Open is nonzero, and the bus is
    // expected to follow the veto with CANCEL_REMOVE.
    EXPECT_EQ(bus_->remove(id), STATUS_DEVICE_BUSY);
    auto log = minors(bus_->pnpLog(id));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(log.back(), IRP_MN_CANCEL_REMOVE_DEVICE);
    // A rebalance sends QUERY_STOP, which the driver vetoes by the same open-handle rule, so it is
    // cancelled with CANCEL_STOP.
    EXPECT_EQ(bus_->rebalance(id), STATUS_DEVICE_BUSY);
    EXPECT_EQ(minors(bus_->pnpLog(id)).back(), IRP_MN_CANCEL_STOP_DEVICE);
  }
  // Leaving the scope closed the handle, so Open is back at zero and nothing is vetoed.
  EXPECT_EQ(bus_->rebalance(id), STATUS_SUCCESS);
  auto log = minors(bus_->pnpLog(id));
  // STOP clears State.Started and the following START runs StartDevice again.
  EXPECT_EQ(std::vector<UCHAR>(log.end() - 3, log.end()),
            (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE}));
  EXPECT_EQ(bus_->remove(id), STATUS_SUCCESS);
  log = minors(bus_->pnpLog(id));
  EXPECT_EQ(std::vector<UCHAR>(log.end() - 2, log.end()),
            (std::vector<UCHAR>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(kernel::findDevice("\\Device\\UsbTest001"), nullptr);
  // An orderly remove tears down only the stack, so the port still holds the device.
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS) << "the device itself was still plugged";
}

TEST_F(BusTest, FailedStartIsFollowedByRemove) {
  usbstack::PrinterDescription vendorOnly;
  usbstack::Interface vendor = usbstack::PrinterDescription::printerInterface(2);
  // With class 0xFF, StartDevice's search for a class 7 interface finds nothing and START fails
  // with STATUS_UNSUCCESSFUL, which plug's last argument expects.
  vendor.interfaceClass = 0xFF;
  vendorOnly.configurations.push_back({1, {vendor}});
  uint32_t id;
  plug(vendorOnly, "4", &id, STATUS_UNSUCCESSFUL);
  // After a failed start no capabilities or relations are asked, and REMOVE follows directly.
  EXPECT_EQ(minors(bus_->pnpLog(id)), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(kernel::findDevice("\\Device\\UsbTest001"), nullptr);
  // The bus keeps its record of the device, marked not started, until it is unplugged.
  ASSERT_EQ(bus_->devices().size(), 1u);
  EXPECT_FALSE(bus_->devices()[0].started);
  EXPECT_EQ(bus_->devices()[0].startStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_TRUE(bus_->devices().empty());
}

TEST_F(BusTest, TwoDevicesGetTheirOwnStacksAndPortsAreUnique) {
  uint32_t a, b;
  plug(usbstack::PrinterDescription::bidirectional(), "1.1", &a);
  plug(usbstack::PrinterDescription::bidirectional(), "1.2", &b);
  auto taken = std::make_shared<usbstack::EmulatedPrinter>(usbstack::PrinterDescription::bidirectional());
  uint32_t c;
  // Port "1.1" is taken; an empty location and a 20-character one are refused.
  EXPECT_EQ(bus_->plug(taken, "1.1", &c), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(bus_->plug(taken, "", &c), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bus_->plug(taken, std::string(20, 'x'), &c), STATUS_INVALID_PARAMETER);
  // AddDevice numbers stacks in plug order, so the first gets USBTEST1 and the second USBTEST2.
  const std::pair<const char*, std::string> expected[] = {{"\\\\.\\USBTEST1", "1.1"}, {"\\\\.\\USBTEST2", "1.2"}};
  for (const auto& [name, where] : expected) {
    auto file = open(name);
    char location[USBSTACK_PORT_LOCATION_SIZE] = {};
    auto r = file->deviceControlSync(IOCTL_USBTEST_LOCATION, nullptr, 0, location, sizeof location);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(location), where);
    // Information is 4 bytes, the three characters of "1.1" plus the terminating zero.
    EXPECT_EQ(r.information, 4u);
  }
  EXPECT_EQ(bus_->unplug(a), STATUS_SUCCESS);
  // A second unplug of the same id finds no device.
  EXPECT_EQ(bus_->unplug(a), STATUS_NO_SUCH_DEVICE);
}

// Two callers pulling the same device out at once, while a transfer pends: one of them does it,
// the other finds it gone, and the stack sees one surprise removal.
TEST_F(BusTest, ConcurrentUnplugsOfOneDeviceRemoveItOnce) {
  uint32_t id;
  plug(usbstack::PrinterDescription::bidirectional(), "5", &id);
  auto file = open();
  auto read = file->read(8);  // pends on the bulk IN pipe
  // The latch releases both threads together so that the two unplugs overlap.
  std::latch start(2);
  NTSTATUS results[2] = {};
  std::thread other([&] {
    start.arrive_and_wait();
    results[0] = bus_->unplug(id);
  });
  start.arrive_and_wait();
  results[1] = bus_->unplug(id);
  other.join();
  // Which thread wins is not fixed, so the results are sorted; error statuses are negative as
  // NTSTATUS, so STATUS_NO_SUCH_DEVICE sorts before STATUS_SUCCESS.
  std::sort(std::begin(results), std::end(results));
  EXPECT_EQ(std::vector<NTSTATUS>(std::begin(results), std::end(results)),
            (std::vector<NTSTATUS>{STATUS_NO_SUCH_DEVICE, STATUS_SUCCESS}))
      << "one unplug, and the other finds the device gone";
  EXPECT_EQ(read->wait().status, STATUS_DEVICE_NOT_CONNECTED);
  const auto log = minors(bus_->pnpLog(id));
  EXPECT_EQ(std::count(log.begin(), log.end(), IRP_MN_SURPRISE_REMOVAL), 1);
  EXPECT_TRUE(bus_->devices().empty());
  file.reset();  // the close sends REMOVE_DEVICE, once
  EXPECT_EQ(kernel::findDevice("\\Device\\UsbTest001"), nullptr);
  // After the close the log for this id is empty.
  EXPECT_TRUE(bus_->pnpLog(id).empty()) << "the port is gone with its stack";
}

}  // namespace
