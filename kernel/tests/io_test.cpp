// Device objects, names and links, device stacks and requests from applications through the
// tests' driver: completion routines and pending, cancellation with and without a cancel
// routine, timers and DPCs, work items and waits inside a driver.
#include <cstring>
#include <thread>

#include "kernel_test.h"
#include "test_driver.h"

using namespace std::chrono_literals;

namespace {

class IoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Each test starts the driver through DriverEntry and stops at once if it fails.
    ASSERT_EQ(kernel::Driver::start(DriverEntry, "TestDrv", &driver_), STATUS_SUCCESS);
  }

  // The default name is the link to the upper device, so requests pass its completion routine on
  // the way to the lower device.
  std::unique_ptr<kernel::File> open(const char* name = "\\\\.\\TESTDEV0") {
    std::unique_ptr<kernel::File> file;
    EXPECT_EQ(kernel::File::open(name, &file), STATUS_SUCCESS) << name;
    return file;
  }

  // The upper device answers IOCTL_TEST_COUNTERS without forwarding it, so reading the counters
  // does not change them.
  TESTDRV_COUNTERS counters(kernel::File& file) {
    TESTDRV_COUNTERS c{};
    auto r = file.deviceControlSync(IOCTL_TEST_COUNTERS, nullptr, 0, &c, sizeof c);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return c;
  }

  static kernel::IoResult ioctl(kernel::File& file, ULONG code, ULONG value) {
    // Sends value as a 4-byte input, the form the ms-taking controls expect, with no output.
    return file.deviceControlSync(code, &value, sizeof value, nullptr, 0);
  }
};

TEST_F(IoTest, NamesResolveThroughLinksWhateverTheSpellingAndCase) {
  PDEVICE_OBJECT upper = kernel::findDevice("\\Device\\TestUpper0");
  ASSERT_NE(upper, nullptr);
  for (const char* name : {"\\\\.\\TESTDEV0", "\\??\\testdev0", "\\DosDevices\\TestDev0", "\\device\\testupper0"}) {
    EXPECT_EQ(kernel::findDevice(name), upper) << name;
  }
  EXPECT_EQ(kernel::findDevice("\\??\\TESTDEV1"), nullptr);
  auto links = kernel::symbolicLinks();
  EXPECT_NE(std::find(links.begin(), links.end(), "\\??\\TESTDEV0"), links.end());
}

TEST_F(IoTest, CreateDeviceRefusesATakenNameAndLinksCollideToo) {
  UNICODE_STRING name, link, target;
  // The lower device's name in another case still collides.
  RtlInitUnicodeString(&name, u"\\DEVICE\\testlower0");
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  EXPECT_EQ(IoCreateDevice(driver_->object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_OBJECT_NAME_COLLISION);
  RtlInitUnicodeString(&link, u"\\??\\TESTDEV0");
  RtlInitUnicodeString(&target, u"\\Device\\TestLower0");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION) << "\\DosDevices is \\??";
  RtlInitUnicodeString(&link, u"\\DosDevices\\NOSUCH");
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE handle;
  OBJECT_ATTRIBUTES oa;
  RtlInitUnicodeString(&link, u"\\??\\TESTDEV0");
  InitializeObjectAttributes(&oa, &link, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &oa), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  // oa still points at link, so changing link changes the name being opened.
  RtlInitUnicodeString(&link, u"\\??\\TESTDEV9");
  EXPECT_EQ(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, StackOfTwoDevicesHasTheRightSizesAndDetachUnlinksIt) {
  PDEVICE_OBJECT upper = kernel::findDevice("\\Device\\TestUpper0");
  PDEVICE_OBJECT lower = kernel::findDevice("\\Device\\TestLower0");
  EXPECT_EQ(lower->AttachedDevice, upper);
  EXPECT_EQ(IoGetAttachedDevice(lower), upper);
  EXPECT_EQ(lower->StackSize, 1);
  EXPECT_EQ(upper->StackSize, 2);
  // A third device on top lands above the upper one, whichever device it is attached to.
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\TestFilter0");
  PDEVICE_OBJECT filter;
  ASSERT_EQ(IoCreateDevice(driver_->object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter), STATUS_SUCCESS);
  // Attaching to the lower device returns the current top of its stack, the upper device, and puts
  // the filter above it.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, lower), upper);
  EXPECT_EQ(filter->StackSize, 3);
  EXPECT_EQ(IoGetAttachedDevice(lower), filter);
  // This detaches whatever is attached to upper, which is the filter, so upper becomes the top
  // again.
  IoDetachDevice(upper);
  EXPECT_EQ(IoGetAttachedDevice(lower), upper);
  IoDeleteDevice(filter);
  EXPECT_EQ(kernel::findDevice("\\Device\\TestFilter0"), nullptr);
}

TEST_F(IoTest, ExclusiveDeviceTakesOneHandleAtATime) {
  auto first = open();
  std::unique_ptr<kernel::File> second;
  // Refused because the upper device is exclusive while first is open.
  EXPECT_EQ(kernel::File::open("\\\\.\\TESTDEV0", &second), STATUS_ACCESS_DENIED);
  // The lower device is not exclusive.
  auto a = open("\\Device\\TestLower0");
  auto b = open("\\Device\\TestLower0");
  EXPECT_EQ(first->close(), STATUS_SUCCESS);
  EXPECT_EQ(kernel::File::open("\\\\.\\TESTDEV0", &second), STATUS_SUCCESS);
  EXPECT_EQ(kernel::File::open("\\\\.\\NOSUCH", &second), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, WrittenBytesComeBackToReadsInOrder) {
  auto file = open();
  const char text[] = "first-second";
  auto w = file->writeSync(text, 6);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, 6u);
  EXPECT_EQ(file->writeSync(text + 6, 6).information, 6u);
  char buffer[16] = {};
  // 12 bytes are stored and 8 are read: the first 8 come back and 4 stay. The next read returns
  // only those 4, although it asks for 16.
  auto r = file->readSync(buffer, 8);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 8u);
  EXPECT_EQ(std::string(buffer, 8), "first-se");
  r = file->readSync(buffer, 16);
  EXPECT_EQ(std::string(buffer, r.information), "cond");
  // Each request passed the upper device's completion routine, with the upper device.
  auto c = counters(*file);
  // Two writes and two reads make 4. The create was not forwarded and the counters control is
  // answered at the upper device, so neither counts.
  EXPECT_EQ(c.CompletionCalls, 4);
  EXPECT_EQ(c.CompletionSawUpper, 4);
}

TEST_F(IoTest, PendingReadIsCompletedByALaterWriteAndPendingIsPropagated) {
  auto file = open();
  // Nothing is stored yet, so the read waits on the lower device's list.
  auto read = file->read(5);
  EXPECT_FALSE(read->done());
  EXPECT_EQ(file->writeSync("hello", 5).status, STATUS_SUCCESS);
  auto r = read->wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(read->output().begin(), read->output().end()), "hello");
  // Only the read went pending; the write completed inside its own dispatch.
  EXPECT_EQ(counters(*file).PendingPropagated, 1);
}

TEST_F(IoTest, CancelWithACancelRoutineEndsTheRequestCancelled) {
  auto file = open();
  for (ULONG code : {0u, IOCTL_TEST_PEND_CANCELABLE}) {
    // Code 0 selects a read, which is cancelled through CancelRead. The control is cancelled
    // through CancelPending.
    auto request = code ? file->deviceControl(code, nullptr, 0, 0) : file->read(4);
    EXPECT_FALSE(request->done());
    request->cancel();
    auto r = request->wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
  }
}

TEST_F(IoTest, CancelWithoutACancelRoutineWaitsForTheDriver) {
  auto file = open();
  ULONG ms = 5000;
  // COMPLETE_LATER pends with no cancel routine, so only its 5000 ms timer ends it.
  auto request = file->deviceControl(IOCTL_TEST_COMPLETE_LATER, &ms, sizeof ms, 0);
  request->cancel();
  EXPECT_FALSE(request->done()) << "no cancel routine: the request stays with the driver";
  kernel::clock::advance(4999ms);
  EXPECT_FALSE(request->done());
  // The last millisecond fires the timer, and its DPC completes the request with success despite
  // the cancel.
  kernel::clock::advance(1ms);
  EXPECT_EQ(request->wait().status, STATUS_SUCCESS);
}

TEST_F(IoTest, CleanupCompletesTheWaitingReads) {
  auto file = open();
  auto a = file->read(4);
  auto b = file->read(4);
  // Both reads were sent on this handle, so the cleanup for its file object ends both.
  EXPECT_EQ(file->cleanup(), STATUS_SUCCESS);
  EXPECT_EQ(a->wait().status, STATUS_CANCELLED);
  EXPECT_EQ(b->wait().status, STATUS_CANCELLED);
}

TEST_F(IoTest, WorkItemDelaysOnTheDrivenClockAndCompletesAtPassiveLevel) {
  auto file = open();
  ULONG ms = 250;
  auto request = file->deviceControl(IOCTL_TEST_WORK_ITEM, &ms, sizeof ms, 0);
  // Waits until the work routine is blocked in its timed delay, so the advance below reaches it.
  ASSERT_TRUE(kernel::clock::waitForTimedWaiters(1));
  EXPECT_FALSE(request->done());
  kernel::clock::advance(250ms);
  auto r = request->wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 1u) << "completed at passive level";
}

TEST_F(IoTest, WaitInsideADriverTimesOutOrEndsOnTheEvent) {
  auto file = open();
  auto lower = open("\\Device\\TestLower0");
  struct Case {
    bool setEvent;
    NTSTATUS expected;
  } cases[] = {{false, STATUS_TIMEOUT}, {true, STATUS_SUCCESS}};
  // The timeout case runs first because the driver never resets TestEvent, so once set it would
  // end the later wait at once.
  for (const auto& c : cases) {
    // The dispatch routine waits in the caller's thread, as on NT.
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] { status = ioctl(*file, IOCTL_TEST_WAIT_EVENT, 1000).status; });
    // The caller is blocked in the driver's wait before the event is set or the clock moves.
    ASSERT_TRUE(kernel::clock::waitForTimedWaiters(1));
    if (c.setEvent) {
      EXPECT_EQ(ioctl(*lower, IOCTL_TEST_SET_EVENT, 0).status, STATUS_SUCCESS);
    } else {
      // 1s equals the 1000 ms passed as the timeout.
      kernel::clock::advance(1s);
    }
    caller.join();
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(IoTest, ForwardAndWaitTakesTheRequestBackWithMoreProcessingRequired) {
  auto file = open();
  // The upper device rewrites this request to IOCTL_TEST_SET_EVENT for the lower device, waits,
  // then completes it again with the lower device's status.
  auto r = file->deviceControlSync(IOCTL_TEST_FORWARD_AND_WAIT, nullptr, 0, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

TEST_F(IoTest, DeviceControlBuffersFollowTheBufferedMethod) {
  auto file = open();
  const char input[] = "0123456789";
  char output[32] = {};
  // Under the buffered method, input and output share one system buffer, so the echo returns the
  // 10 input bytes.
  auto r = file->deviceControlSync(IOCTL_TEST_ECHO, input, 10, output, sizeof output);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(output, r.information), "0123456789");
  r = file->deviceControlSync(IOCTL_TEST_ECHO, input, 10, output, 4);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  // An unknown function code reaches LowerDeviceControl's default case.
  r = file->deviceControlSync(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0,
                              nullptr, 0);
  EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoTest, MajorFunctionsWithoutAHandlerFailAsInvalidDeviceRequest) {
  PDRIVER_OBJECT bare = kernel::createBusDriver("Bare");
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Bare0");
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(bare, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  for (bool internal : {false, true}) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // Built once as a device control and once as an internal one. Both fail the same way, and each
    // still signals its event.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220000, device, nullptr, 0, nullptr, 0, internal, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
  }
  std::unique_ptr<kernel::File> file;
  // Create has no handler either, so the open fails.
  EXPECT_EQ(kernel::File::open("\\Device\\Bare0", &file), STATUS_INVALID_DEVICE_REQUEST)
      << "a create without a handler fails";
  IoDeleteDevice(device);
  kernel::deleteBusDriver(bare);
}

TEST_F(IoTest, BuiltRequestCopiesTheBufferedOutputBackAndSignalsItsEvent) {
  PDEVICE_OBJECT upper = kernel::findDevice("\\Device\\TestUpper0");
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  char input[] = "abc";
  char output[8] = {};
  // Sent straight to the upper device without a file. UpperDispatch forwards it to the lower
  // device's echo, and the 3 bytes are copied back to output on completion.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_TEST_ECHO, upper, input, 3, output, sizeof output, FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(std::string(output), "abc");
}

TEST_F(IoTest, DeviceTimeFollowsTheDrivenClock) {
  auto file = open();
  LARGE_INTEGER before[2], after[2];
  file->deviceControlSync(IOCTL_TEST_TIME, nullptr, 0, before, sizeof before);
  kernel::clock::advance(10s);
  file->deviceControlSync(IOCTL_TEST_TIME, nullptr, 0, after, sizeof after);
  // 10 s is 100,000,000 in 100 ns units, and 10,000 ms at 15.625 ms per tick is 640 ticks.
  EXPECT_EQ(after[1].QuadPart - before[1].QuadPart, 100000000);
  EXPECT_EQ(after[0].QuadPart - before[0].QuadPart, 640);  // 15.625 ms ticks
}

}  // namespace
