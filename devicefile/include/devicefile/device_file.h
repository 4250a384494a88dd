// Device files of other processes: "\\.\NAME" served by a driver host of the machine root,
// opened, read, written and controlled as CreateFile, ReadFile, WriteFile and DeviceIoControl
// would. Results carry the driver's NT status and information.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace devicefile {

struct Result {
  int32_t status = 0;        // NT status (0 success)
  uint64_t information = 0;  // bytes transferred or returned
};

class DeviceFile {
 public:
  // Asks each driver host of the root until one serves the name; the status of the host that
  // knows the name, else STATUS_OBJECT_NAME_NOT_FOUND.
  static int32_t open(std::string_view name, std::unique_ptr<DeviceFile>* out);
  ~DeviceFile();  // closes when not closed yet
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  Result read(void* buffer, uint32_t length);
  Result write(const void* data, uint32_t length);
  Result deviceControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength);
  int32_t cleanup();
  int32_t close();

 private:
  explicit DeviceFile(int fd) : fd_(fd) {}
  Result call(const std::vector<uint8_t>& request, std::vector<uint8_t>* data);
  int fd_;
};

// The bus of emulated devices of a driver host (what usbplug uses).
class HostControl {
 public:
  // The host of `service`, or the only host of the root when service is empty.
  static bool connect(std::string_view service, std::unique_ptr<HostControl>* out,
                      std::string* error);
  ~HostControl();
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  Result plug(const std::string& location, const std::string& description,
              std::string* message);  // information: id
  Result unplug(uint32_t id);
  Result list(std::string* text);
  Result received(uint32_t id, std::vector<uint8_t>* bytes);
  Result setPortStatus(uint32_t id, uint8_t status);
  Result setDataMode(uint32_t id, uint8_t mode, uint32_t nakMs);
  Result addReadData(uint32_t id, const std::vector<uint8_t>& data);

 private:
  explicit HostControl(int fd) : fd_(fd) {}
  Result call(const std::vector<uint8_t>& request, std::vector<uint8_t>* data);
  int fd_;
};

}  // namespace devicefile
