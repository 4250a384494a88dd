// What the hub service and the tray program share: the byte layouts of the node record, the
// shared-command block and the root hub query, the device-control codes of "\\.\USBHUBDRV",
// and the names of the named objects. docs/hubservice.md describes the exchange.
#pragma once
#include <cstddef>
#include <cstdint>

namespace hubwire {

#pragma pack(push, 1)

// One node of the USB tree as the service reports it; little-endian.
struct UsbNodeInfo {
  uint32_t nodeId;
  uint8_t type;  // kNodeHub, kNodeComposite, kNodeInterface; anything else an ordinary device
  uint8_t reserved1[3];
  uint32_t portNumber;  // on the parent hub; 0 for a root hub
  uint8_t reserved2[16];
  char name[64];  // zero-terminated; also the node's registry key name
  uint8_t count;  // ports of a hub, interfaces of a composite device
  uint8_t reserved3[3];
  uint32_t children[16];  // child node ids in port order; kNoNode (or 0) when nothing is there
};
static_assert(sizeof(UsbNodeInfo) == 160);
static_assert(offsetof(UsbNodeInfo, type) == 4);
static_assert(offsetof(UsbNodeInfo, portNumber) == 8);
static_assert(offsetof(UsbNodeInfo, name) == 28);
static_assert(offsetof(UsbNodeInfo, count) == 92);
static_assert(offsetof(UsbNodeInfo, children) == 96);

// Request and reply of the shared-command channel.
struct SharedCommandBlock {
  uint32_t command;          // kCommand...; the reply carries kCommandFailed when unanswered
  uint32_t controllerIndex;  // command 2 (a 16-bit value, zero-extended)
  uint32_t controllerCount;  // reply to command 1
  uint8_t data[160];         // command 2 reply: root hub id; command 3: node id in, record out
};
static_assert(sizeof(SharedCommandBlock) == 172);
static_assert(offsetof(SharedCommandBlock, controllerIndex) == 4);
static_assert(offsetof(SharedCommandBlock, controllerCount) == 8);
static_assert(offsetof(SharedCommandBlock, data) == 12);

// Request and reply of kIoctlGetRootHub.
struct RootHubQuery {
  uint8_t controllerIndex;
  uint8_t controllerCount;   // 255 at most: there may be more (controllerTotal)
  uint16_t controllerTotal;  // reply: every controller, so a client can say what it can't reach
  uint32_t rootHubId;
};
static_assert(sizeof(RootHubQuery) == 8);
static_assert(offsetof(RootHubQuery, controllerTotal) == 2);
static_assert(offsetof(RootHubQuery, rootHubId) == 4);

#pragma pack(pop)

inline constexpr uint8_t kNodeHub = 1;
inline constexpr uint8_t kNodeDevice = 2;
inline constexpr uint8_t kNodeComposite = 3;
inline constexpr uint8_t kNodeInterface = 4;  // made by the tray, never reported
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;
inline constexpr unsigned kMaxChildren = 16;

inline constexpr uint32_t kCommandRootHubCount = 1;
inline constexpr uint32_t kCommandRootHubId = 2;
inline constexpr uint32_t kCommandNodeInfo = 3;
inline constexpr uint32_t kCommandFailed = 0;

constexpr uint32_t controlCode(uint32_t deviceType, uint32_t function, uint32_t method,
                               uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr uint32_t kIoctlGetRootHub = controlCode(0x22, 0x801, 0, 0);
inline constexpr uint32_t kIoctlGetNodeInfo = controlCode(0x22, 0x802, 0, 0);
// The service's own controls: collect the tree again now, and ask the tray program to end.
inline constexpr uint32_t kIoctlRefreshNow = controlCode(0x22, 0x803, 0, 0);
inline constexpr uint32_t kIoctlSignalQuit = controlCode(0x22, 0x804, 0, 0);
static_assert(kIoctlGetRootHub == 0x222004 && kIoctlGetNodeInfo == 0x222008);

inline constexpr const char* kDeviceName = "\\\\.\\USBHUBDRV";
inline constexpr const char* kDeviceHostName = "usbhubdrv";  // its socket under run/drvhost
inline constexpr const char* kLibraryName = "hublink.dll";
inline constexpr const char* kSetEntry = "SetSharedCommandData";
inline constexpr const char* kGetEntry = "GetSharedCommandData";
inline constexpr const char* kRequestEvent = "RequestPendingEvent";
inline constexpr const char* kResponseEvent = "ResponsePendingEvent";
inline constexpr const char* kSuicideEvent = "TimeForSuicideEvent";
inline constexpr const char* kRefreshEvent = "ZTV_USB_TO_HUBSCOPE_REFRESH_EVENT";
inline constexpr const char* kQuitEvent = "ZTV_USB_TO_HUBSCOPE_QUIT_EVENT";
inline constexpr const char* kCommandSection = "HublinkSharedCommand";

inline constexpr const char* kControllerKeyBase =
    "SYSTEM\\CurrentControlSet\\Services\\USBD\\Parameters";
inline constexpr const char* kNodeKeyBase =
    "SYSTEM\\CurrentControlSet\\Services\\UsbHub\\Parameters";
inline constexpr const char* kServiceName = "HubService";
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\HubService";

using SharedCommandFn = int (*)(SharedCommandBlock*);

}  // namespace hubwire
