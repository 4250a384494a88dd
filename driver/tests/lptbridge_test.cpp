// Lptbridge on emulated printers: device names and LPT numbering, the registry parameters,
// parking and reconnect of an open port, transfers with their queues and time-outs, clean-up
// and unplug with writes waiting, and the device controls.
#include <chrono>
#include <cstring>
#include <thread>

#include "lptbridge_fixture.h"

using namespace std::chrono_literals;

namespace {

// Builds the byte vector that EmulatedPrinter::received() is compared against.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

kernel::IoResult write(kernel::File& file, const std::string& text) { return file.writeSync(text.data(), (uint32_t)text.size()); }

// The five-field struct is sent by value as input, with no output buffer.
kernel::IoResult setTimeouts(kernel::File& file, SERIAL_TIMEOUTS t) {
  return file.deviceControlSync(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0);
}

// ---- names and numbers ----------------------------------------------------------------------

TEST_F(LptbridgeTest, FirstPrinterGetsLpt2WithItsNamesLinksDeviceMapAndParameters) {
  // The first printer, at location 1.1, gets printer device 001 and port number 2. The port is
  // reachable as \Device, \DosDevices and \\.\LPT2 alike.
  plug(printer(), "1.1");
  EXPECT_TRUE(exists("\\Device\\USBPARALLEL001"));
  EXPECT_TRUE(exists("\\DosDevices\\USBPARALLEL001"));
  EXPECT_TRUE(exists("\\Device\\TolvePar002"));
  EXPECT_EQ(kernel::findDevice("\\\\.\\LPT2"), kernel::findDevice("\\Device\\TolvePar002"));
  EXPECT_FALSE(exists("\\\\.\\LPT1")) << "number 1 is never found by the search";
  EXPECT_EQ(deviceMap("\\Device\\TolvePar002"), "\\DosDevices\\LPT2");
  // There is no serial number, so the identity key is "Port-" plus the location. Both LptSetup and
  // OrigSetup are written with a trailing "*".
  EXPECT_EQ(parameter("Port-1.1", "LptSetup"), "2*");
  EXPECT_EQ(parameter("Port-1.1", "OrigSetup"), "2*");
  EXPECT_EQ(parameter("Port-1.1", "EasyName"), "Port-1.1");
  EXPECT_EQ(parameter("Port-1.1", "SerialNumber"), "Port-1.1");
}

// The squatter pushes the printer device names to 002 and 003. The port names still follow the LPT
// numbers 2 and 3, not the device numbers.
TEST_F(LptbridgeTest, PrinterDevicesCountFromTheFirstFreeNumberAndPortsCarryTheLptNumber) {
  // USBPARALLEL001 taken by someone else.
  PDEVICE_OBJECT squatter = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\USBPARALLEL001");
  ASSERT_EQ(IoCreateDevice(driver_->object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter), STATUS_SUCCESS);
  plug(printer(), "1");
  plug(printer(), "2");
  EXPECT_TRUE(exists("\\DosDevices\\USBPARALLEL002"));
  EXPECT_TRUE(exists("\\DosDevices\\USBPARALLEL003"));
  EXPECT_TRUE(exists("\\Device\\TolvePar002"));
  EXPECT_TRUE(exists("\\Device\\TolvePar003"));
  IoDeleteDevice(squatter);
}

TEST_F(LptbridgeTest, SamePrinterGetsItsFirstNumberBackOnceItIsFree) {
  uint32_t a, b;
  auto pa = plug(printer(), "1", &a);
  // With no handle open, unplugging removes the port, its link and its device-map value.
  EXPECT_EQ(bus_->unplug(a), STATUS_SUCCESS);
  EXPECT_FALSE(exists("\\\\.\\LPT2")) << "closed port goes with its printer";
  EXPECT_FALSE(deviceMap("\\Device\\TolvePar002"));
  // LPT2 taken by a printer in another port; the first one comes back and takes 3.
  plug(printer(), "2", &b);
  // Location 1 comes back while location 2 holds LPT2. LptSetup becomes "3*" and OrigSetup keeps
  // "2*", the first number it was given.
  plug(printer(), "1", &a);
  EXPECT_EQ(parameter("Port-1", "LptSetup"), "3*");
  EXPECT_EQ(parameter("Port-1", "OrigSetup"), "2*");
  EXPECT_TRUE(exists("\\\\.\\LPT3"));
  EXPECT_EQ(bus_->unplug(a), STATUS_SUCCESS);
  EXPECT_EQ(bus_->unplug(b), STATUS_SUCCESS);
  // Once both are gone, location 1 gets 2 again. So the first number is preferred whenever it is
  // free.
  plug(printer(), "1", &a);
  EXPECT_EQ(parameter("Port-1", "LptSetup"), "2*");
  EXPECT_TRUE(exists("\\\\.\\LPT2"));
}

// A stored number that is free and valid is taken, even 1. Empty, non-numeric, negative, zero and
// overflowing values fall back to 2. Every case is written back with a "*".
TEST_F(LptbridgeTest, StoredPreferencesAreHonouredWhenFreeAndValid) {
  struct Case {
    const char* stored;
    const char* lpt;       // the port the printer gets
    const char* written;   // LptSetup and OrigSetup afterwards
  } cases[] = {
      {"5", "LPT5", "5*"},   {"1", "LPT1", "1*"}, {"", "LPT2", "2*"},
      {"abc", "LPT2", "2*"}, {"-3", "LPT2", "2*"}, {"0", "LPT2", "2*"}, {"99999999999", "LPT2", "2*"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own location 9.n, so no key carries over. Each case unplugs at its end,
    // which frees the number for the next one.
    const std::string location = "9." + std::to_string(n++);
    setParameter("Port-" + location, "LptSetup", c.stored);
    uint32_t id;
    plug(printer(), location, &id);
    EXPECT_TRUE(exists(std::string("\\\\.\\") + c.lpt)) << c.stored;
    EXPECT_EQ(parameter("Port-" + location, "LptSetup"), c.written) << c.stored;
    EXPECT_EQ(parameter("Port-" + location, "OrigSetup"), c.written) << c.stored;
    EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  }
}

// Location 1 already holds LPT2, so location 2's stored "2" is in use and it gets 3, the lowest
// free number. OrigSetup records 3 as well.
TEST_F(LptbridgeTest, PreferenceInUseFallsBackToTheLowestFreeNumber) {
  plug(printer(), "1");  // LPT2
  setParameter("Port-2", "LptSetup", "2");
  plug(printer(), "2");
  EXPECT_EQ(parameter("Port-2", "LptSetup"), "3*");
  EXPECT_EQ(parameter("Port-2", "OrigSetup"), "3*");
}

// A user-set EasyName survives the plug, but SerialNumber is still written with the port identity.
TEST_F(LptbridgeTest, EasyNameChangedByTheUserIsKept) {
  setParameter("Port-4", "EasyName", "Kitchen printer");
  plug(printer(), "4");
  EXPECT_EQ(parameter("Port-4", "EasyName"), "Kitchen printer");
  EXPECT_EQ(parameter("Port-4", "SerialNumber"), "Port-4");
}

// Two plugs run at once on separate threads. They must end with distinct numbers 2 and 3, and both
// devices must be started.
TEST_F(LptbridgeTest, TwoPrintersStartingTogetherTakeDifferentNumbers) {
  std::thread other([&] { plug(printer(), "7.1"); });
  plug(printer(), "7.2");
  other.join();
  EXPECT_TRUE(exists("\\\\.\\LPT2"));
  EXPECT_TRUE(exists("\\\\.\\LPT3"));
  for (const auto& d : bus_->devices()) EXPECT_TRUE(d.started) << d.location;
}

// The over-long 300-character value sits in the same key, ahead of the entry that claims LPT2.
// That claim still holds, so the printer gets 3.
TEST_F(LptbridgeTest, AnOtherDriversDeviceMapEntryHoldsItsNumberEvenAfterAnOverlongValue) {
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                            "HARDWARE\\DEVICEMAP\\PARALLEL_PORTS", &key), 0u);
  ASSERT_EQ(key.setString("\\Device\\Aaa", std::string(300, 'x')), 0u);
  ASSERT_EQ(key.setString("\\Device\\Bbb", "LPT2"), 0u);
  plug(printer(), "1");
  EXPECT_FALSE(exists("\\\\.\\LPT2"));
  EXPECT_TRUE(exists("\\\\.\\LPT3"));
}

// ---- identity ------------------------------------------------------------------------------

class BySerialNumber : public LptbridgeTest {
  // A DWORD 0 for ComMappingBasedOnUSBPort, written before the entry, makes the serial number the
  // identity.
  void beforeStart() override {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\TolvePar", &key), 0u);
    ASSERT_EQ(key.setDword("ComMappingBasedOnUSBPort", 0), 0u);
  }
};

// Trace: ABC123 at location 1 gets 2 and is unplugged. A serial-less printer at location 1 then
// takes 2 by port. ABC123 at location 5 finds its own key, sees its OrigSetup of 2 in use, and
// gets 3.
TEST_F(BySerialNumber, SerialNumberIsTheIdentityInAnyPort) {
  uint32_t id;
  plug(printer("ABC123"), "1", &id);
  EXPECT_EQ(parameter("ABC123", "LptSetup"), "2*");
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  plug(printer(), "1");  // another printer, no serial: by port, takes LPT2
  plug(printer("ABC123"), "5");
  EXPECT_EQ(parameter("ABC123", "LptSetup"), "3*");
  EXPECT_EQ(parameter("ABC123", "OrigSetup"), "2*");
}

// An empty serial number falls back to the port identity. The 100-character one gets its own key.
// Backslash and percent are escaped as %5C and %25, and SerialNumber stores the escaped form.
TEST_F(BySerialNumber, EmptyLongAndUnusualSerialNumbersMakeSoundKeys) {
  const std::string longSerial(100, 'S');  // a path of well over 128 characters
  plug(printer(""), "3");
  plug(printer(longSerial), "4");
  plug(printer("A\\B%"), "5");
  EXPECT_EQ(parameter("Port-3", "LptSetup"), "2*") << "an empty serial number identifies by port";
  EXPECT_FALSE(parameter("", "LptSetup")) << "nothing in the Parameters key itself";
  EXPECT_EQ(parameter(longSerial, "LptSetup"), "3*");
  EXPECT_EQ(parameter(longSerial, "SerialNumber"), longSerial);
  EXPECT_EQ(parameter("A%5CB%25", "SerialNumber"), "A%5CB%25") << "a backslash would make a subkey";
}

// Under the default mapping by port, the unreadable serial number is never needed.
TEST_F(LptbridgeTest, UnreadableSerialNumberDoesNotStopAPrinterIdentifiedByPort) {
  auto d = printer("LOST");
  d.serialUnreadable = true;
  plug(d, "6");
  EXPECT_EQ(parameter("Port-6", "LptSetup"), "2*");
}

// Under serial-number mapping, an unreadable serial number fails the start with
// STATUS_UNSUCCESSFUL, and no port is made.
TEST_F(BySerialNumber, UnreadableSerialNumberStopsTheStart) {
  auto d = printer("LOST");
  d.serialUnreadable = true;
  plug(d, "6", nullptr, STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(exists("\\\\.\\LPT2"));
}

// The same switch is written as a string instead of a DWORD. The test below shows the driver keeps
// mapping by port.
class MappingSwitchOfAnotherType : public LptbridgeTest {
  void beforeStart() override {
    platform::registry::Key key;
    ASSERT_EQ(platform::registry::Key::create(platform::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\TolvePar", &key), 0u);
    ASSERT_EQ(key.setString("ComMappingBasedOnUSBPort", "0"), 0u);
  }
};

TEST_F(MappingSwitchOfAnotherType, IsIgnoredAndPrintersMapByPort) {
  plug(printer("ABC123"), "1");
  EXPECT_EQ(parameter("Port-1", "LptSetup"), "2*");
  EXPECT_FALSE(parameter("ABC123", "LptSetup"));
}

// ---- parking -------------------------------------------------------------------------------

TEST_F(LptbridgeTest, OpenPortIsParkedAndHandedBackToTheSamePrinter) {
  // Same serial number, same location. The first printer object keeps only "before" and the
  // reconnected one takes "after".
  uint32_t id;
  auto first = plug(printer("X1"), "1", &id);
  auto port = open("\\\\.\\LPT2");
  ASSERT_TRUE(port);
  EXPECT_EQ(write(*port, "before").status, STATUS_SUCCESS);
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  // Unplugged with a handle open, the port stays along with its device-map value, while the
  // printer device goes. Writes, reads and device controls on the parked port then get
  // STATUS_INVALID_DEVICE_REQUEST.
  EXPECT_TRUE(exists("\\\\.\\LPT2")) << "parked";
  EXPECT_EQ(deviceMap("\\Device\\TolvePar002"), "\\DosDevices\\LPT2");
  EXPECT_FALSE(exists("\\Device\\USBPARALLEL001"));
  EXPECT_EQ(write(*port, "lost").status, STATUS_INVALID_DEVICE_REQUEST);
  char b[4];
  EXPECT_EQ(port->readSync(b, sizeof b).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(port->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, b, 1).status,
            STATUS_INVALID_DEVICE_REQUEST);

  setParameter("Port-1", "LptSetup", "7");  // the registry choice is not consulted on reconnect
  // The returning printer X1 gets the parked LPT2 back, and the stored "7" is never taken.
  auto again = plug(printer("X1"), "1", &id);
  EXPECT_FALSE(exists("\\\\.\\LPT7"));
  EXPECT_EQ(write(*port, "after").status, STATUS_SUCCESS);
  EXPECT_EQ(again->received(), bytes("after"));
  EXPECT_EQ(first->received(), bytes("before"));
  // Once the handle is closed, the next unplug removes the port.
  EXPECT_EQ(port->close(), STATUS_SUCCESS);
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_FALSE(exists("\\\\.\\LPT2"));
}

// A different serial number and product id at the same location do not match the parked port. The
// new printer gets LPT3, and the parked port keeps refusing writes.
TEST_F(LptbridgeTest, DifferentPrinterInTheSamePortDoesNotTakeAParkedPort) {
  uint32_t id;
  plug(printer("FIRST"), "1", &id);
  auto port = open("\\\\.\\LPT2");
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  auto other = printer("SECOND");
  other.productId = 0x0311;
  auto second = plug(other, "1", &id);
  EXPECT_TRUE(exists("\\\\.\\LPT3")) << "a port of its own";
  EXPECT_EQ(write(*port, "x").status, STATUS_INVALID_DEVICE_REQUEST) << "the parked port stays parked";
  EXPECT_TRUE(second->received().empty());
  // Closing the parked port removes it with its link and device-map value.
  EXPECT_EQ(port->close(), STATUS_SUCCESS);
  EXPECT_FALSE(exists("\\\\.\\LPT2"));
  EXPECT_FALSE(deviceMap("\\Device\\TolvePar002"));
}

// ---- transfers -----------------------------------------------------------------------------

TEST_F(LptbridgeTest, QueuedWritesReachThePrinterInOrder) {
  // In Nak mode the printer refuses data, so all eight writes stay pending. After the switch to
  // Take they finish in order, each with 7 bytes ("chunk0;" is 5+1+1 characters).
  auto d = printer();
  d.dataMode = usbstack::DataMode::Nak;
  auto p = plug(d, "1");
  auto port = open("\\\\.\\LPT2");
  std::vector<std::unique_ptr<kernel::Request>> writes;
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string chunk = "chunk" + std::to_string(i) + ";";
    expected += chunk;
    writes.push_back(port->write(chunk.data(), (uint32_t)chunk.size()));
  }
  for (auto& w : writes) EXPECT_FALSE(w->done());
  p->setDataMode(usbstack::DataMode::Take);
  for (auto& w : writes) {
    auto r = w->wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 7u);
  }
  EXPECT_EQ(p->received(), bytes(expected));
}

// The fifth field sets the write total time-out constant to 10000 ms. At 9999 ms the write is
// still pending. At 10000 ms it ends with zero bytes and the status the table pairs with the port
// status byte.
TEST_F(LptbridgeTest, WriteTimeoutStatusComesFromThePortStatus) {
  struct Case {
    uint8_t portStatus;
    NTSTATUS expected;
  } cases[] = {{0x30, STATUS_DEVICE_PAPER_EMPTY}, {0x18, STATUS_DEVICE_BUSY}, {0x00, STATUS_DEVICE_OFF_LINE}};
  auto d = printer();
  d.dataMode = usbstack::DataMode::Nak;
  auto p = plug(d, "1");
  auto port = open("\\\\.\\LPT2");
  ASSERT_EQ(setTimeouts(*port, {0, 0, 0, 0, 10000}).status, STATUS_SUCCESS);
  for (const auto& c : cases) {
    p->setPortStatus(c.portStatus);
    auto w = port->write("data", 4);
    kernel::clock::advance(9999ms);
    kernel::settle();
    EXPECT_FALSE(w->done()) << "not before the write time-out";
    kernel::clock::advance(1ms);
    kernel::settle();
    auto r = w->wait();
    EXPECT_EQ(r.status, c.expected) << std::hex << int(c.portStatus);
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_TRUE(p->received().empty());
  // A new handle starts with the five-minute write time-out again.
  port.reset();
  port = open("\\\\.\\LPT2");
  SERIAL_TIMEOUTS t{};
  ASSERT_EQ(port->deviceControlSync(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t).status, STATUS_SUCCESS);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 300000u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
}

// A new handle's read time-out constant is 0, yet an empty read ends with STATUS_TIMEOUT after
// 1000 ms. Once data is queued, a read returns it.
TEST_F(LptbridgeTest, ReadWithNothingToReadTimesOutAfterASecond) {
  auto p = plug(printer(), "1");
  auto port = open("\\\\.\\LPT2");
  auto r = port->read(16);
  kernel::clock::advance(999ms);
  kernel::settle();
  EXPECT_FALSE(r->done());
  kernel::clock::advance(1ms);
  auto result = r->wait();
  EXPECT_EQ(result.status, STATUS_TIMEOUT);
  EXPECT_EQ(result.information, 0u);
  p->addReadData(bytes("status"));
  char b[16];
  auto read = port->readSync(b, sizeof b);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(b, read.information), "status");
}

// A 65536-byte write completes as one request, and every byte is counted and received.
TEST_F(LptbridgeTest, LongWriteIsOneTransfer) {
  auto p = plug(printer(), "1");
  auto port = open("\\\\.\\LPT2");
  std::string block(65536, 'w');
  auto r = write(*port, block);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, block.size());
  EXPECT_EQ(p->received().size(), block.size());
}

// A zero-length write on the port is refused, and so is any write on the printer device handle.
TEST_F(LptbridgeTest, RefusedTransfers) {
  plug(printer(), "1");
  auto port = open("\\\\.\\LPT2");
  EXPECT_EQ(port->writeSync("", 0).status, STATUS_INVALID_DEVICE_REQUEST) << "length 0";
  auto device = open("\\\\.\\USBPARALLEL001");
  EXPECT_EQ(device->writeSync("x", 1).status, STATUS_INVALID_DEVICE_REQUEST) << "printer device";
}

// Cancelling the middle of three pending writes ends only that one. The other two deliver "1" then
// "3".
TEST_F(LptbridgeTest, CancellingAWaitingWriteEndsOnlyThatOne) {
  auto d = printer();
  d.dataMode = usbstack::DataMode::Nak;
  auto p = plug(d, "1");
  auto port = open("\\\\.\\LPT2");
  auto first = port->write("1", 1);
  auto second = port->write("2", 1);
  auto third = port->write("3", 1);
  second->cancel();
  EXPECT_EQ(second->wait().status, STATUS_CANCELLED);
  p->setDataMode(usbstack::DataMode::Take);
  EXPECT_EQ(first->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(third->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(p->received(), bytes("13"));
}

// Cleanup cancels all four writes, including the one already on the bus, so the printer receives
// nothing. A close after the cleanup still succeeds.
TEST_F(LptbridgeTest, CleanupCancelsWaitingWritesAndTheOneOnTheBus) {
  auto d = printer();
  d.dataMode = usbstack::DataMode::Nak;
  auto p = plug(d, "1");
  auto port = open("\\\\.\\LPT2");
  std::vector<std::unique_ptr<kernel::Request>> writes;
  for (int i = 0; i < 4; ++i) writes.push_back(port->write("abc", 3));
  EXPECT_EQ(port->cleanup(), STATUS_SUCCESS);
  for (auto& w : writes) EXPECT_EQ(w->wait().status, STATUS_CANCELLED);
  EXPECT_TRUE(p->received().empty());
  EXPECT_EQ(port->close(), STATUS_SUCCESS);
}

// The write already on the bus ends with STATUS_DEVICE_NOT_CONNECTED and the queued ones with
// STATUS_CANCELLED. The port stays, parked.
TEST_F(LptbridgeTest, UnplugWithWritesWaitingCancelsThemAndParksThePort) {
  auto d = printer();
  d.dataMode = usbstack::DataMode::Nak;
  uint32_t id;
  plug(d, "1", &id);
  auto port = open("\\\\.\\LPT2");
  auto onBus = port->write("a", 1);
  std::vector<std::unique_ptr<kernel::Request>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(port->write("b", 1));
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_EQ(onBus->wait().status, STATUS_DEVICE_NOT_CONNECTED);
  for (auto& w : waiting) EXPECT_EQ(w->wait().status, STATUS_CANCELLED);
  EXPECT_TRUE(exists("\\\\.\\LPT2"));
}

// ---- device controls -----------------------------------------------------------------------

TEST_F(LptbridgeTest, ParallelStatusByteFromThePortStatus) {
  auto p = plug(printer(), "1");
  auto port = open("\\\\.\\LPT2");
  // Each pair gives a port status byte and the answer expected for it. The answer is filled with
  // 0xFF first, so a byte that was never written would show up.
  for (auto [portStatus, expected] : std::vector<std::pair<uint8_t, uint8_t>>{{0x18, 0x80}, {0x30, 0x8C}, {0x00, 0x08}}) {
    p->setPortStatus(portStatus);
    uint8_t answer = 0xFF;
    auto r = port->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, &answer, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(answer, expected) << std::hex << int(portStatus);
  }
  uint8_t init = PARALLEL_INIT, other = 2;
  // Set-information takes only PARALLEL_INIT. Another value is an invalid parameter, and an empty
  // input is too small.
  EXPECT_EQ(port->deviceControlSync(IOCTL_PAR_SET_INFORMATION, &init, 1, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(port->deviceControlSync(IOCTL_PAR_SET_INFORMATION, &other, 1, nullptr, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port->deviceControlSync(IOCTL_PAR_SET_INFORMATION, nullptr, 0, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
  // A control code the port does not handle is refused as an invalid parameter.
  EXPECT_EQ(port->deviceControlSync(0x00160040, nullptr, 0, nullptr, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(p->softResets(), 0) << "nothing is sent for PARALLEL_INIT";
}

TEST_F(LptbridgeTest, DeviceIdAndItsSize) {
  struct Case {
    std::vector<uint8_t> reply;
    NTSTATUS sizeStatus;
    uint32_t n;
  };
  // The reply starts with a two-byte length and the text follows. Here the text is 19 bytes, so
  // normal[0] is 0, normal[1] is 21, and the reported size is 21.
  std::string id = "MFG:Tolve;MDL:K310;";
  // Built by index: g++ 12 at -O2 takes an insert here for an overflow (-Warray-bounds).
  std::vector<uint8_t> normal(id.size() + 2);
  normal[1] = (uint8_t)(id.size() + 2);
  std::memcpy(normal.data() + 2, id.data(), id.size());
  std::vector<uint8_t> overstated = {0xFF, 0xFF, 'A', 'B'};
  Case cases[] = {
      {normal, STATUS_SUCCESS, (uint32_t)id.size() + 2},
      {overstated, STATUS_SUCCESS, 998},  // kept within the reply buffer
      {{0, 5}, STATUS_UNSUCCESSFUL, 0},   // two bytes or fewer
  };
  int location = 0;
  for (const auto& c : cases) {
    auto d = printer();
    d.deviceIdReply = c.reply;
    uint32_t busId;
    // Each case uses a new location and ends by unplugging, so every printer comes up as LPT2.
    plug(d, std::to_string(++location), &busId);
    auto port = open("\\\\.\\LPT2");
    uint32_t n = 0;
    auto r = port->deviceControlSync(IOCTL_PAR_QUERY_DEVICE_ID_SIZE, nullptr, 0, &n, 4);
    EXPECT_EQ(r.status, c.sizeStatus);
    if (r.status == STATUS_SUCCESS) {
      EXPECT_EQ(n, c.n);
      // The output is filled with 0xEE first. After the query, the bytes from reply byte 2 onward
      // sit at the start of out and out[n-1] is zero. For normal, the 19 text bytes fill
      // out[0..18] and out[20] reads as 0.
      std::vector<uint8_t> out(c.n, 0xEE);
      r = port->deviceControlSync(IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, out.data(), c.n);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.information, c.n);
      EXPECT_TRUE(std::equal(c.reply.begin() + 2, c.reply.end(), out.begin())) << "the text from byte 2 on";
      EXPECT_EQ(out[c.n - 1], 0) << "bytes past what the printer sent read as zero";
      // A buffer one byte short gets STATUS_BUFFER_TOO_SMALL with nothing written.
      r = port->deviceControlSync(IOCTL_PAR_QUERY_DEVICE_ID, nullptr, 0, out.data(), c.n - 1);
      EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(r.information, 0u);
    }
    port.reset();
    EXPECT_EQ(bus_->unplug(busId), STATUS_SUCCESS);
  }
}

TEST_F(LptbridgeTest, TimeoutSettings) {
  plug(printer(), "1");
  auto port = open("\\\\.\\LPT2");
  // This combination of read values is refused as an invalid parameter.
  EXPECT_EQ(setTimeouts(*port, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 5}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port->deviceControlSync(IOCTL_SERIAL_SET_TIMEOUTS, "short", 5, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(setTimeouts(*port, {1, 2, 3, 4, 5}).status, STATUS_SUCCESS);
  SERIAL_TIMEOUTS t{};
  // The struct is 20 bytes, so a 19-byte output is too small. The full query returns 20 bytes with
  // the values set before.
  EXPECT_EQ(port->deviceControlSync(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, 19).status, STATUS_BUFFER_TOO_SMALL);
  auto r = port->deviceControlSync(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t);
  EXPECT_EQ(r.information, 20u);
  EXPECT_EQ(t.ReadIntervalTimeout, 1u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 5u);
}

// The block is 34 bytes: two header bytes, then 16 UTF-16 units (2+32). The units hold "AB", "C"
// and "Port-7", each ended by a NUL, followed by zero padding. out[0] reads 7 here, and 33 bytes
// are too few.
TEST_F(LptbridgeTest, DeviceStringsBlock) {
  auto d = printer();
  d.manufacturer = "AB";
  d.product = "C";
  plug(d, "7");
  auto device = open("\\\\.\\USBPARALLEL001");
  std::vector<uint8_t> out(64);
  auto r = device->deviceControlSync(IOCTL_USBPAR_GET_DEVICE_STRINGS, nullptr, 0, out.data(), (uint32_t)out.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 34u);
  std::u16string text(reinterpret_cast<const char16_t*>(out.data() + 2), 16);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(text, std::u16string(u"AB\0C\0Port-7\0\0\0\0", 16));
  EXPECT_EQ(device->deviceControlSync(IOCTL_USBPAR_GET_DEVICE_STRINGS, nullptr, 0, out.data(), 33).status,
            STATUS_BUFFER_TOO_SMALL);

  auto bare = printer();
  bare.manufacturer.reset();
  bare.product.reset();
  plug(bare, "8");
  auto second = open("\\\\.\\USBPARALLEL002");
  r = second->deviceControlSync(IOCTL_USBPAR_GET_DEVICE_STRINGS, nullptr, 0, out.data(), (uint32_t)out.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Without manufacturer and product strings, two empty NUL-terminated strings come before the
  // location name.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 2), 3), std::u16string(u"\0\0P", 3));
}

// An open printer device handle vetoes removal and rebalance with STATUS_DEVICE_BUSY, while an
// open port vetoes neither. Once the printer is unplugged, controls on the device handle get
// STATUS_DELETE_PENDING.
TEST_F(LptbridgeTest, PrinterDeviceHandleVetoesQueriesAndSeesRemoval) {
  uint32_t id;
  plug(printer(), "1", &id);
  {
    auto device = open("\\\\.\\USBPARALLEL001");
    EXPECT_EQ(bus_->remove(id), STATUS_DEVICE_BUSY);
    EXPECT_EQ(bus_->rebalance(id), STATUS_DEVICE_BUSY);
    uint8_t answer;
    EXPECT_EQ(device->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, &answer, 1).status, STATUS_SUCCESS);
  }
  {
    auto port = open("\\\\.\\LPT2");
    EXPECT_EQ(bus_->rebalance(id), STATUS_SUCCESS) << "an open port does not veto";
    EXPECT_EQ(write(*port, "still").status, STATUS_SUCCESS);
  }
  auto device = open("\\\\.\\USBPARALLEL001");
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  uint8_t answer;
  EXPECT_EQ(device->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, &answer, 1).status,
            STATUS_DELETE_PENDING);
}

// ---- information and system control ------------------------------------------------------

// The answers of an information query, on any handle that takes them.
void ExpectInformationAnswers(kernel::File& file) {
  // Standard information needs 24 bytes and position information 8. A larger buffer still gets
  // just 24, and a shorter one gets STATUS_BUFFER_TOO_SMALL with nothing written. Class 4 and
  // end-of-file queries are refused.
  struct Case {
    FILE_INFORMATION_CLASS infoClass;
    uint32_t length;
    NTSTATUS status;
    uint32_t information;  // bytes written as zeros
  } cases[] = {
      {FileStandardInformation, 24, STATUS_SUCCESS, 24},
      {FileStandardInformation, 40, STATUS_SUCCESS, 24},
      {FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
      {FileStandardInformation, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {FilePositionInformation, 8, STATUS_SUCCESS, 8},
      {FilePositionInformation, 7, STATUS_BUFFER_TOO_SMALL, 0},
      {static_cast<FILE_INFORMATION_CLASS>(4), 40, STATUS_INVALID_PARAMETER, 0},  // basic
      {FileEndOfFileInformation, 8, STATUS_INVALID_PARAMETER, 0},                 // settable only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "class " << c.infoClass << ", " << c.length << " bytes");
    auto request = file.queryInformation(c.infoClass, c.length);
    auto r = request->wait();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    // Every answered query is all zeros, exactly information bytes long.
    EXPECT_EQ(request->output(), std::vector<uint8_t>(c.information, 0));
  }
}

TEST_F(LptbridgeTest, InformationRequestsOnAPort) {
  uint32_t id;
  auto p = plug(printer("INFO"), "1", &id);
  auto port = open("\\\\.\\LPT2");
  ExpectInformationAnswers(*port);
  uint8_t eof[8] = {};
  // Setting allocation or end of file succeeds, while setting position or standard information is
  // refused. None of them reaches the printer.
  EXPECT_EQ(port->setInformation(FileAllocationInformation, eof, sizeof eof)->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(port->setInformation(FileEndOfFileInformation, eof, sizeof eof)->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(port->setInformation(FilePositionInformation, eof, sizeof eof)->wait().status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port->setInformation(FileStandardInformation, eof, sizeof eof)->wait().status, STATUS_INVALID_PARAMETER);
  // None of them is a transfer, and the port still writes.
  EXPECT_TRUE(p->received().empty());
  EXPECT_EQ(write(*port, "after").status, STATUS_SUCCESS);
  EXPECT_EQ(p->received(), bytes("after"));

  // A parked port refuses them all; handed back, it answers again.
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_EQ(port->queryInformation(FileStandardInformation, 24)->wait().status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(port->setInformation(FileEndOfFileInformation, eof, sizeof eof)->wait().status,
            STATUS_INVALID_DEVICE_REQUEST);
  plug(printer("INFO"), "1", &id);
  ExpectInformationAnswers(*port);
}

// The printer device answers the same queries but refuses setting end of file. Its handle keeps
// vetoing removal until it is reset.
TEST_F(LptbridgeTest, InformationRequestsOnThePrinterDevice) {
  uint32_t id;
  plug(printer(), "1", &id);
  auto device = open("\\\\.\\USBPARALLEL001");
  ExpectInformationAnswers(*device);
  uint8_t eof[8] = {};
  EXPECT_EQ(device->setInformation(FileEndOfFileInformation, eof, sizeof eof)->wait().status,
            STATUS_INVALID_DEVICE_REQUEST);
  // The handle is still open: its device controls are answered and it vetoes removal.
  uint8_t answer = 0;
  EXPECT_EQ(device->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, &answer, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(answer, PARALLEL_SELECTED);
  EXPECT_EQ(bus_->remove(id), STATUS_DEVICE_BUSY);
  device.reset();
  EXPECT_EQ(bus_->remove(id), STATUS_SUCCESS);
}

// The port forwards a system control with success, while the printer device returns
// STATUS_NOT_SUPPORTED; both raise the bus's count. A parked port refuses it with nothing reaching
// the bus, and after the reconnect the new id counts 1.
TEST_F(LptbridgeTest, SystemControlGoesDownThePrintersStack) {
  uint32_t id;
  plug(printer("WMI"), "1", &id);
  // The port passes it down with its status reset to success, the printer device as it came.
  auto port = open("\\\\.\\LPT2");
  EXPECT_EQ(port->systemControl(0)->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(bus_->systemControls(id), 1);
  {
    auto device = open("\\\\.\\USBPARALLEL001");
    EXPECT_EQ(device->systemControl(0)->wait().status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bus_->systemControls(id), 2);
    uint8_t answer = 0;
    EXPECT_EQ(device->deviceControlSync(IOCTL_PAR_QUERY_INFORMATION, nullptr, 0, &answer, 1).status, STATUS_SUCCESS)
        << "the handle stays open";
    EXPECT_EQ(bus_->remove(id), STATUS_DEVICE_BUSY);
  }
  // Parked, the port keeps it: nothing reaches a bus.
  EXPECT_EQ(bus_->unplug(id), STATUS_SUCCESS);
  EXPECT_EQ(port->systemControl(0)->wait().status, STATUS_INVALID_DEVICE_REQUEST);
  uint32_t again;
  plug(printer("WMI"), "1", &again);
  EXPECT_EQ(port->systemControl(0)->wait().status, STATUS_SUCCESS);
  EXPECT_EQ(bus_->systemControls(again), 1);
}

// A configuration whose only interface is printerInterface(1) fails to start with
// STATUS_UNSUCCESSFUL.
TEST_F(LptbridgeTest, PrinterWithOnlyAUnidirectionalInterfaceDoesNotStart) {
  auto d = printer();
  d.configurations = {usbstack::Configuration{1, {usbstack::PrinterDescription::printerInterface(1)}}};
  plug(d, "1", nullptr, STATUS_UNSUCCESSFUL);
}

TEST_F(LptbridgeTest, LaterBulkInEndpointIsUsed) {
  auto d = printer();
  auto itf = usbstack::PrinterDescription::printerInterface(2);
  // One OUT endpoint and two IN endpoints are listed. The test checks only that the port starts
  // and a write succeeds.
  itf.endpoints = {{0x01, 2}, {0x82, 2}, {0x83, 2}};
  d.configurations = {usbstack::Configuration{1, {itf}}};
  auto p = plug(d, "1");
  auto port = open("\\\\.\\LPT2");
  EXPECT_EQ(write(*port, "ok").status, STATUS_SUCCESS);
}

}  // namespace
