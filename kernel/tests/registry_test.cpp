// The registry calls of a driver over the platform's registry.
#include "platform/registry.h"

#include "kernel_test.h"

namespace {

using platform::registry::Key;
using platform::registry::Root;

// Fixture whose helper opens keys through the Zw calls a driver uses, so a test can write a value
// with platform::registry::Key and check what ZwQueryValueKey or ZwEnumerateValueKey report for
// it.
class RegistryCallsTest : public KernelTest {
 protected:
  // Returns the handle as ZwOpenKey left it and hands the status back separately, so callers must
  // check status before using the handle and close it with ZwClose.
  static HANDLE openKey(const char16_t* path, NTSTATUS* status) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    // OBJ_CASE_INSENSITIVE is what lets the tests spell one key as "\registry\MACHINE\System" or
    // "\Registry\Machine\System" while Key created it as "SYSTEM\...".
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    *status = ZwOpenKey(&h, KEY_READ, &oa);
    return h;
  }
};

TEST_F(RegistryCallsTest, QueryValueGivesPartialInformationAndTheSizesOnShortBuffers) {
  Key key;
  // Key writes under Root::LocalMachine and the open below reaches the same key as
  // \registry\MACHINE, so the two roots must name one place.
  ASSERT_EQ(Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TolvePar", &key), 0u);
  ASSERT_EQ(key.setDword("ComMappingBasedOnUSBPort", 0), 0u);
  ASSERT_EQ(key.setString("Name", "Ab"), 0u);
  NTSTATUS status;
  HANDLE h = openKey(u"\\registry\\MACHINE\\System\\CurrentControlSet\\Services\\TolvePar", &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // A 12-byte partial-information header precedes the data, so the DWORD needs 12+4 = 16 bytes.
  // Offered 13, the header fits but the data does not (overflow, Type filled). Offered 8, not even
  // the header fits (too small, so Type is not checked). Either way 16 comes back as the size
  // needed.
  struct Case {
    const char16_t* value;
    ULONG bufferLength;
    NTSTATUS expected;
    ULONG resultLength;
    ULONG type;
  } cases[] = {
      {u"ComMappingBasedOnUSBPort", 64, STATUS_SUCCESS, 16, REG_DWORD},
      {u"commappingbasedonusbport", 16, STATUS_SUCCESS, 16, REG_DWORD},
      {u"ComMappingBasedOnUSBPort", 13, STATUS_BUFFER_OVERFLOW, 16, REG_DWORD},
      {u"ComMappingBasedOnUSBPort", 8, STATUS_BUFFER_TOO_SMALL, 16, 0},
      {u"Name", 64, STATUS_SUCCESS, 12 + 6, REG_SZ},  // UTF-16 with its terminator
      {u"Missing", 64, STATUS_OBJECT_NAME_NOT_FOUND, 0, 0},
  };
  for (const auto& c : cases) {
    // Zeroed and 8-aligned for each case, so the cast below is aligned and no case reads what the
    // previous one wrote.
    alignas(8) UCHAR buffer[64] = {};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.value);
    // Starts at 0, so the Missing case's expected 0 holds whether the call writes 0 or leaves it
    // alone.
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, c.bufferLength, &result), c.expected);
    EXPECT_EQ(result, c.resultLength);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (c.expected == STATUS_SUCCESS || c.expected == STATUS_BUFFER_OVERFLOW) {
      EXPECT_EQ(info->Type, c.type);
    }
    // The data is "Ab" plus its terminator, 3 units of 2 bytes, so 6; only the 2 visible units are
    // compared.
    if (c.expected == STATUS_SUCCESS && c.type == REG_SZ) {
      EXPECT_EQ(info->DataLength, 6u);
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(info->Data), 2), u"Ab");
    }
  }
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // Only the status matters here; the handle of a failed open is neither used nor closed.
  openKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Nothing", &status);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryCallsTest, EnumerateValuesInOrderUntilNoMoreEntries) {
  Key key;
  ASSERT_EQ(Key::create(Root::LocalMachine, "HARDWARE\\DEVICEMAP\\PARALLEL_PORTS", &key), 0u);
  ASSERT_EQ(key.setString("\\Device\\Parallel0", "\\DosDevices\\LPT1"), 0u);
  ASSERT_EQ(key.setString("\\Device\\Parallel1", "\\DosDevices\\LPT22"), 0u);
  NTSTATUS status;
  HANDLE h = openKey(u"\\registry\\Machine\\Hardware\\DeviceMap\\PARALLEL_PORTS", &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  std::vector<std::u16string> data;
  for (ULONG i = 0;; ++i) {
    // 80 bytes hold the 12-byte header plus the longer string, "\DosDevices\LPT22": 17 units and a
    // terminator, 36 bytes.
    alignas(8) UCHAR buffer[80] = {};
    ULONG result;
    status = ZwEnumerateValueKey(h, i, KeyValuePartialInformation, buffer, sizeof buffer, &result);
    if (!NT_SUCCESS(status)) break;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    // DataLength / 2 - 1 drops the terminator: 36 / 2 - 1 = 17 units.
    data.emplace_back(reinterpret_cast<char16_t*>(info->Data), info->DataLength / 2 - 1);
  }
  // The loop stops on any failure, so this is where an error other than the end of the list shows.
  EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(data[1] == u"\\DosDevices\\LPT22");
  // A value too long for the buffer: overflow with the size needed.
  alignas(8) UCHAR small[20];
  ULONG result = 0;
  // 20 bytes hold the header but not the 34 bytes of "\DosDevices\LPT1" (16 units and a
  // terminator), so the size reported is 12 + 34.
  EXPECT_EQ(ZwEnumerateValueKey(h, 0, KeyValuePartialInformation, small, sizeof small, &result), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result, 12u + 34u);  // "\\DosDevices\\LPT1" and its terminator
  alignas(8) UCHAR full[200];
  ASSERT_EQ(ZwEnumerateValueKey(h, 1, KeyValueFullInformation, full, sizeof full, &result), STATUS_SUCCESS);
  auto* f = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(full);
  EXPECT_EQ(std::u16string(f->Name, f->NameLength / 2), u"\\Device\\Parallel1");
  // The full-information header is five ULONGs, 20 bytes. The data must start right after the
  // name, with no padding: 20 + 34 = 54 for "\Device\Parallel1".
  EXPECT_EQ(f->DataOffset, 20u + f->NameLength);
  ZwClose(h);
}

TEST_F(RegistryCallsTest, RtlCallsWriteDeleteAndCreateRelativeToTheirRoots) {
  ULONG dword = 7;
  // sizeof text counts the terminator: 17 units, 34 bytes, so the stored string is terminated.
  const char16_t text[] = u"\\DosDevices\\LPT3";
  // The device map exists after boot; the key below it is made by the write.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", u"\\Device\\TolvePar003", REG_SZ,
                                  const_cast<char16_t*>(text), sizeof text),
            STATUS_SUCCESS);
  Key key;
  ASSERT_EQ(Key::open(Root::LocalMachine, "HARDWARE\\DEVICEMAP\\PARALLEL PORTS", &key), 0u);
  EXPECT_EQ(key.getString("\\Device\\TolvePar003"), "\\DosDevices\\LPT3") << "stored as the platform's text";
  // The second delete of the same value must fail with not found.
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", u"\\Device\\TolvePar003"), STATUS_SUCCESS);
  EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", u"\\Device\\TolvePar003"),
            STATUS_OBJECT_NAME_NOT_FOUND);

  // Writable arrays, because RtlCreateRegistryKey takes a non-const path.
  WCHAR parameters[] = u"Lptbridge\\Parameters";
  WCHAR printer[] = u"Lptbridge\\Parameters\\Port-1.2";
  // Neither Lptbridge nor Parameters exists yet, so the keys are then created one level at a time.
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, printer), STATUS_OBJECT_NAME_NOT_FOUND)
      << "only the last part of a path is created";
  WCHAR service[] = u"Lptbridge";
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, service), STATUS_SUCCESS);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, parameters), STATUS_SUCCESS);
  EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, printer), STATUS_SUCCESS);
  EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, printer), STATUS_SUCCESS);
  // The absolute path reaches the key created relative to RTL_REGISTRY_SERVICES, so that root must
  // be \registry\Machine\System\CurrentControlSet\Services.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                                  u"\\registry\\Machine\\System\\CurrentControlSet\\Services\\Lptbridge\\Parameters\\Port-1.2",
                                  u"Count", REG_DWORD, &dword, sizeof dword),
            STATUS_SUCCESS);
  ASSERT_EQ(Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Lptbridge\\Parameters\\Port-1.2", &key), 0u);
  EXPECT_EQ(key.getDword("Count"), 7u);
  // A RelativeTo value the write does not accept is refused before any path is looked at.
  EXPECT_EQ(RtlWriteRegistryValue(9, u"x", u"y", REG_DWORD, &dword, 4), STATUS_INVALID_PARAMETER);
  // A path outside \registry is refused as not found.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Elsewhere\\x", u"y", REG_DWORD, &dword, 4),
            STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
