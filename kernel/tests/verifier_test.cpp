// The verifier: one case per rule, each a small misuse, each reported once with the position of
// the misusing call.
#include <functional>
#include <thread>

#include "kernel_test.h"

namespace {

using kernel::verifier::Rule;

// A tiny driver whose device controls commit misuses inside its dispatch routine.
enum Misuse : ULONG { kCompleteTwice = 1, kPendForever, kLeaveCancelRoutine, kPendForDelete };

// The request pended by MisuseDispatch, kept so a case can complete it later; VerifierTest::SetUp
// clears it.
PIRP gHeld = nullptr;

// Does nothing but release the cancel spin lock, at the IRQL the IRP recorded.
void CancelNothing(PDEVICE_OBJECT, PIRP irp) { IoReleaseCancelSpinLock(irp->CancelIrql); }

NTSTATUS MisuseDispatch(PDEVICE_OBJECT, PIRP irp) {
  // Bits 2 to 13 of the control code are the CTL_CODE function field, which send() fills with a
  // Misuse value; for example, kPendForever gives 2.
  ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode >> 2 & 0xFFF;
  irp->IoStatus.Status = STATUS_SUCCESS;
  switch (code) {
    case kCompleteTwice:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      // The second completion is the misuse; its report must point into this file.
      IoCompleteRequest(irp, IO_NO_INCREMENT);  // line of the report
      return STATUS_SUCCESS;
    case kPendForever:
    case kPendForDelete:
      // Marked pending and returned as STATUS_PENDING, so the request stays outstanding until a
      // case completes it through gHeld.
      IoMarkIrpPending(irp);
      gHeld = irp;
      return STATUS_PENDING;
    case kLeaveCancelRoutine:
      // The cancel routine is still set when the IRP is completed, which is the misuse.
      IoSetCancelRoutine(irp, CancelNothing);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    // Code 0, sent by the clean test, and any other code complete normally.
    default:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
  }
}

// Set by MisuseEntry and cleared by deleteDevice; the loops restart the driver when it is null.
PDEVICE_OBJECT gDevice = nullptr;

NTSTATUS MisuseEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MisuseDispatch;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Misuse0");
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
  // Clearing DO_DEVICE_INITIALIZING lets the device accept requests.
  if (NT_SUCCESS(status)) gDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

void send(ULONG misuse) {
  static IO_STATUS_BLOCK iosb;  // a pended request writes it when it ends, after send() returned
  // METHOD_NEITHER with no buffers; the status from IoCallDriver is ignored, and the cases judge
  // only by the violations reported.
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, misuse, METHOD_NEITHER, FILE_ANY_ACCESS),
                                           gDevice, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
  IoCallDriver(gDevice, irp);
}

class VerifierTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    gHeld = nullptr;
    // Each test starts with a fresh kernel and a loaded misuse driver.
    ASSERT_EQ(kernel::Driver::start(MisuseEntry, "Misuse", &driver_), STATUS_SUCCESS);
  }

 public:
  using KernelTest::unloadDriver;
  // Nulls gDevice as well, so a later delete does not reach the same object and the loop knows to
  // start the driver again.
  void deleteDevice() {
    if (gDevice) IoDeleteDevice(gDevice);
    gDevice = nullptr;
  }
};

struct Case {
  const char* name;
  Rule rule;
  std::function<void(VerifierTest*)> misuse;
  const char* file;  // where the report must point
};

TEST_F(VerifierTest, EachMisuseIsReportedOnceWithItsRuleAndPlace) {
  const Case cases[] = {
      {"complete twice", Rule::IrpCompletedTwice, [](VerifierTest*) { send(kCompleteTwice); }, "verifier_test.cpp"},
      {"never complete", Rule::IrpNeverCompleted, [](VerifierTest*) {
         send(kPendForever);
         // checkIdle runs while the request is still held, so it is reported as never completed.
         kernel::verifier::checkIdle();
         // The driver lets go of the request now, so the next cases start clean.
         gHeld->IoStatus.Status = STATUS_CANCELLED;
         IoCompleteRequest(gHeld, IO_NO_INCREMENT);
       }, "verifier_test.cpp"},
      {"wait at raised level", Rule::WaitAtRaisedLevel, [](VerifierTest*) {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         LARGE_INTEGER timeout;
         // Negative means relative, in 100 ns units: -10000 is 1 ms.
         timeout.QuadPart = -10000;
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // At DISPATCH_LEVEL the wait is refused with STATUS_UNSUCCESSFUL instead of blocking.
         EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_UNSUCCESSFUL);
         KeLowerIrql(old);
       }, "verifier_test.cpp"},
      {"spin locks out of order", Rule::SpinLockReleasedOutOfOrder, [](VerifierTest*) {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KIRQL ia, ib;
         KeAcquireSpinLock(&a, &ia);
         KeAcquireSpinLock(&b, &ib);
         // b was acquired last, so releasing a first breaks the order. The IRQLs are swapped so
         // the one saved first is restored last, leaving the thread at its original level.
         KeReleaseSpinLock(&a, ib);
         KeReleaseSpinLock(&b, ia);
       }, "verifier_test.cpp"},
      {"spin lock held across a wait", Rule::SpinLockHeldAcrossWait, [](VerifierTest*) {
         KSPIN_LOCK a;
         KeInitializeSpinLock(&a);
         KIRQL irql;
         KeAcquireSpinLock(&a, &irql);
         LARGE_INTEGER delay;
         // -100000 is 10 ms, relative, waited with a lock held.
         delay.QuadPart = -100000;
         KeDelayExecutionThread(KernelMode, FALSE, &delay);
         KeReleaseSpinLock(&a, irql);
       }, "verifier_test.cpp"},
      {"pool leaked at unload", Rule::PoolLeakedAtUnload, [](VerifierTest* t) {
         // Never freed; the device is deleted first, so the unload's pool check is what reports
         // the block.
         ExAllocatePoolWithTag(NonPagedPool, 48, PoolTag("Leak"));
         t->deleteDevice();
         t->unloadDriver();
       }, "verifier_test.cpp"},
      {"cancel routine on a completed IRP", Rule::CancelRoutineOnCompletedIrp,
       [](VerifierTest*) { send(kLeaveCancelRoutine); }, "verifier_test.cpp"},
      {"device deleted with requests in flight", Rule::DeviceDeletedWithRequestsInFlight, [](VerifierTest* t) {
         send(kPendForDelete);
         t->deleteDevice();
         // Completed after the device is gone, so no request stays pending into the next case; its
         // status is still the STATUS_SUCCESS set in dispatch.
         IoCompleteRequest(gHeld, IO_NO_INCREMENT);
       }, "verifier_test.cpp"},
  };
  for (const auto& c : cases) {
    // A case that deleted the device or unloaded the driver leaves gDevice null, so the driver is
    // started again. The leak case is excluded.
    if (!gDevice && c.rule != Rule::PoolLeakedAtUnload) {
      ASSERT_EQ(kernel::Driver::start(MisuseEntry, "Misuse", &driver_), STATUS_SUCCESS);
    }
    c.misuse(this);
    auto seen = takeViolations();
    ASSERT_EQ(seen.size(), 1u) << c.name << ": " << describe(seen);
    EXPECT_EQ(seen[0].rule, c.rule) << c.name << ": " << describe(seen);
    EXPECT_NE(seen[0].where.find(c.file), std::string::npos) << c.name << ": " << seen[0].where;
    // Every misuse must leave the thread back at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.name;
  }
}

TEST_F(VerifierTest, LeakReportNamesTheTagAndTheSizes) {
  PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 40, PoolTag("Ddk "));
  ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("Ddk "));
  ExFreePool(kept);
  deleteDevice();
  unloadDriver();
  auto seen = takeViolations();
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  // One of the two 'Ddk ' blocks is freed, so the report sums only what remains: 1 block of 24
  // bytes.
  EXPECT_NE(seen[0].what.find("'Ddk ': 1 block(s), 24 bytes"), std::string::npos) << seen[0].what;
}

TEST_F(VerifierTest, CleanDriverLeavesNothingToReport) {
  // Code 0 takes the default branch, which completes the request.
  for (int i = 0; i < 3; ++i) send(0);
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Ddk "));
  ExFreePoolWithTag(p, PoolTag("Ddk "));
  deleteDevice();
  unloadDriver();
  EXPECT_EQ(describe(takeViolations()), "(none)");
}

TEST_F(VerifierTest, FurtherMisusesAreRefusedAndReported) {
  const Case cases[] = {
      {"release of a lock not held", Rule::SpinLockNotHeld, [](VerifierTest*) {
         KSPIN_LOCK a;
         KeInitializeSpinLock(&a);
         // The lock was never acquired.
         KeReleaseSpinLock(&a, PASSIVE_LEVEL);
       }, "verifier_test.cpp"},
      {"free twice", Rule::PoolFreeInvalid, [](VerifierTest*) {
         PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Twce"));
         ExFreePool(p);
         ExFreePool(p);
       }, "verifier_test.cpp"},
      {"completed with STATUS_PENDING", Rule::CompletedWithPendingStatus, [](VerifierTest*) {
         IO_STATUS_BLOCK iosb;
         PIRP irp = IoBuildDeviceIoControlRequest(0, gDevice, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
         irp->IoStatus.Status = STATUS_PENDING;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         // The pending status is not passed on; the caller's block receives STATUS_UNSUCCESSFUL
         // instead.
         EXPECT_EQ(iosb.Status, STATUS_UNSUCCESSFUL);
       }, "verifier_test.cpp"},
      {"no stack location left", Rule::NoMoreStackLocations, [](VerifierTest*) {
         PIRP irp = IoAllocateIrp(0, FALSE);
         // An IRP with no stack locations leaves none for the driver, so the call is refused and
         // the caller still owns and frees the IRP.
         EXPECT_EQ(IoCallDriver(gDevice, irp), STATUS_INVALID_PARAMETER);
         IoFreeIrp(irp);
       }, "verifier_test.cpp"},
      {"work item queued twice", Rule::WorkItemQueuedTwice, [](VerifierTest*) {
         // Held back on the worker threads by a lock so that it is still queued.
         static KEVENT gate;
         KeInitializeEvent(&gate, NotificationEvent, FALSE);
         // Static because the worker threads use them after the lambda returns. The blockers stall
         // on the gate so that item is still queued when it is queued again. Setting the gate and
         // settling drains everything before the case ends.
         static WORK_QUEUE_ITEM blockers[3], item;
         for (auto& b : blockers) {
           ExInitializeWorkItem(&b, [](PVOID) { KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr); }, nullptr);
           ExQueueWorkItem(&b, DelayedWorkQueue);
         }
         ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
         ExQueueWorkItem(&item, DelayedWorkQueue);
         ExQueueWorkItem(&item, DelayedWorkQueue);
         KeSetEvent(&gate, 0, FALSE);
         kernel::settle();
       }, "verifier_test.cpp"},
      {"paged pool at dispatch level", Rule::PagedPoolAtRaisedLevel, [](VerifierTest*) {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         PVOID p = ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Page"));
         KeLowerIrql(old);
         ExFreePool(p);
       }, "verifier_test.cpp"},
      {"device deleted twice", Rule::DeviceDeletedTwice, [](VerifierTest* t) {
         // Kept because deleteDevice clears gDevice and the second delete must reach the same
         // object.
         PDEVICE_OBJECT d = gDevice;
         t->deleteDevice();
         IoDeleteDevice(d);
       }, "verifier_test.cpp"},
  };
  for (const auto& c : cases) {
    c.misuse(this);
    auto seen = takeViolations();
    ASSERT_EQ(seen.size(), 1u) << c.name << ": " << describe(seen);
    EXPECT_EQ(seen[0].rule, c.rule) << c.name << ": " << describe(seen);
    EXPECT_NE(seen[0].where.find(c.file), std::string::npos) << c.name << ": " << seen[0].where;
  }
}

}  // namespace
