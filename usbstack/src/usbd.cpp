// The USBD helpers of function drivers.
#include "usbstack/usb.h"

namespace {

// Pool tag of the URBs built by USBD_CreateConfigurationRequestEx; StartDevice frees them with
// ExFreePool.
constexpr ULONG kUsbdTag = PoolTag("Usbd");

// -1 is the wildcard, and any other wanted value must equal the descriptor byte, so wanted 7
// matches only 7 while -1 matches 0 through 255.
bool matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID startPosition, LONG interfaceNumber,
    LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass, LONG interfaceProtocol) {
  if (!configuration) return nullptr;
  auto* base = reinterpret_cast<PUCHAR>(configuration);
  const PUCHAR end = base + configuration->wTotalLength;
  // With no start position the walk begins at the configuration header, which is not an interface
  // descriptor and is stepped over by its own length.
  auto* p = static_cast<PUCHAR>(startPosition ? startPosition : configuration);
  // A start before the buffer is refused, and one at or past the end skips the loop and yields
  // null.
  if (p < base) return nullptr;
  while (p + 2 <= end) {
    const UCHAR length = p[0];
    // A bLength of 0 would leave p in place forever, and one reaching past wTotalLength would be
    // read outside the buffer.
    if (length < 2 || p + length > end) return nullptr;  // a broken descriptor ends the walk
    // Interface descriptors shorter than the structure are passed over, so no field is read beyond
    // their bLength.
    if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
      if (matches(interfaceNumber, i->bInterfaceNumber) &&
          matches(alternateSetting, i->bAlternateSetting) &&
          matches(interfaceClass, i->bInterfaceClass) &&
          matches(interfaceSubClass, i->bInterfaceSubClass) &&
          matches(interfaceProtocol, i->bInterfaceProtocol)) {
        return i;
      }
    }
    p += length;
  }
  return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (!configuration || !interfaceList) return nullptr;
  size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  int count = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e, ++count) {
    const ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    // Each interface record already holds one pipe record, so n endpoints add n-1 more: 2
    // endpoints give the record plus one extra pipe, and 0 endpoints give just the record.
    size += sizeof(USBD_INTERFACE_INFORMATION) +
            (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
  }
  // An empty list still reserves one interface record.
  if (count == 0) size += sizeof(USBD_INTERFACE_INFORMATION);
  // UrbHeader.Length is a USHORT, so larger requests are refused.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (!urb) return nullptr;
  RtlZeroMemory(urb, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
  auto* info = &urb->UrbSelectConfiguration.Interface;
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor; ++e) {
    const ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) +
                                       (pipes ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // The caller's entries point into this URB and are valid only while it lives; StartDevice
    // reads the pipe handles through them after the request completes.
    e->Interface = info;
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                         info->Length);
  }
  return urb;
}
