// The device-file wire between an application and the driver host (drvhost) of its machine
// root. See docs/device-files.md.
//
// A frame is a 32-bit little-endian payload length, then the payload. A connection is one
// handle: its first request is Create; requests go one at a time, each answered by one reply
// (status, information, data). Control requests (the bus of emulated devices) need no Create.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace devicefile::wire {

enum class Op : uint8_t {
  Create = 1,         // name (UTF-8, "\\.\LPT1")
  Read = 2,           // u32 length
  Write = 3,          // data
  DeviceControl = 4,  // u32 code, u32 output length, input data
  Cleanup = 5,
  Close = 6,  // cleans up first when not done; the connection ends after the reply
  // The host's bus of emulated devices (usbplug).
  Plug = 16,           // u8 location length, location, description text
  Unplug = 17,         // u32 id
  List = 18,           // reply data: one line per device
  Received = 19,       // u32 id; reply data: the bytes the device took
  SetPortStatus = 20,  // u32 id, u8 status
  SetDataMode = 21,    // u32 id, u8 mode (0 take, 1 stall, 2 nak), u32 nak milliseconds
  AddReadData = 22,    // u32 id, data
};

inline constexpr uint32_t kMaxPayload = 1024 * 1024 + 64;
// The largest read, write or device-control buffer a request may carry.
inline constexpr uint32_t kMaxTransfer = 1024 * 1024;

// NT status values the wire itself gives.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
inline constexpr int32_t kStatusAccessDenied =
    static_cast<int32_t>(0xC0000022);  // a host that refuses the client's user
inline constexpr int32_t kStatusObjectNameNotFound = static_cast<int32_t>(0xC0000034);
inline constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
inline constexpr int32_t kStatusPipeBroken = static_cast<int32_t>(0xC000014B);

// <root>/run/drvhost: one socket per driver host, "<service>.sock" (service in lower case).
std::filesystem::path socketDirectory();
std::filesystem::path socketPath(std::string_view service);

class Writer {
 public:
  Writer& u8(uint8_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& bytes(const void* data, size_t length);
  Writer& text(std::string_view s) { return bytes(s.data(), s.size()); }
  const std::vector<uint8_t>& buffer() const { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}
  bool u8(uint8_t* v);
  bool u32(uint32_t* v);
  bool u64(uint64_t* v);
  bool bytes(size_t length, std::vector<uint8_t>* out);
  std::vector<uint8_t> rest();
  size_t remaining() const { return data_.size() - pos_; }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

// Whole frames over a stream socket; false on a closed or broken connection or an oversized frame.
bool sendFrame(int fd, const std::vector<uint8_t>& payload);
bool recvFrame(int fd, std::vector<uint8_t>* payload);
// The same for a server: the wait for a frame's first byte is unbounded (a handle may stay idle),
// but once it has begun the whole frame must arrive within `deadline`, else false with *late set.
// The payload grows as its bytes arrive, never to the size a frame only announces.
bool recvFrame(int fd, std::vector<uint8_t>* payload, std::chrono::milliseconds deadline,
               bool* late);
int connectTo(const std::filesystem::path& socket);

}  // namespace devicefile::wire
