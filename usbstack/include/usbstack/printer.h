// An emulated USB printer-class device: its descriptors, its IEEE 1284 device ID and port
// status, and what it does with data (take it, stall, NAK for a while) and gives to reads. It
// keeps every byte it took, in order, for tests and for usbplug.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_safety.h"

namespace usbstack {

struct Endpoint {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 2;  // 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 64;
  uint8_t interval = 0;
};

struct Interface {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 7;  // printer
  uint8_t subClass = 1;
  uint8_t protocol = 2;  // 1 unidirectional, 2 bidirectional
  std::vector<Endpoint> endpoints;
};

struct Configuration {
  uint8_t value = 1;
  std::vector<Interface> interfaces;
};

enum class DataMode { Take, Stall, Nak };

struct PrinterDescription {
  uint16_t vendorId = 0x0F0F;
  uint16_t productId = 0x0310;
  uint16_t release = 0x0100;
  std::optional<std::string> manufacturer = "Tolve";
  std::optional<std::string> product = "K310";
  std::optional<std::string> serialNumber;
  bool serialUnreadable = false;  // the serial number's index is announced, but its string stalls
  std::vector<Configuration> configurations;
  std::string deviceId = "MFG:Tolve;CMD:MVL;MDL:K310;CLS:PRINTER;";
  // The whole GET_DEVICE_ID reply when given (length bytes included, as malformed as wanted).
  std::optional<std::vector<uint8_t>> deviceIdReply;
  uint8_t portStatus = 0x18;  // selected, no error
  DataMode dataMode = DataMode::Take;
  std::chrono::milliseconds nakFor{
      0};                         // with Nak: how long before data is taken (0: until changed)
  std::vector<uint8_t> readData;  // waiting for bulk IN transfers
  // False: what the printer receives is counted, none of it kept (long runs, measurements).
  bool keepReceived = true;

  // One configuration with one bidirectional printer interface: bulk OUT 0x01, bulk IN 0x82.
  static PrinterDescription bidirectional();
  static Interface printerInterface(uint8_t protocol, uint8_t number = 0, uint8_t alternate = 0);
};

// Parses the text form used by usbplug description files: "key = value" lines, '#' comments.
// Keys: vendor, product-id, manufacturer, product, serial (a value "none" leaves a string
// out), device-id, device-id-hex, port-status, mode (take|stall|nak), nak-ms, read-data,
// keep-received (yes|no), interface (number,alternate,class,subclass,protocol,endpoint...;
// endpoints as 0x82:bulk).
// False with *error set on a bad line.
bool parseDescription(const std::string& text, PrinterDescription* out, std::string* error);

class EmulatedPrinter {
 public:
  explicit EmulatedPrinter(PrinterDescription description);

  // Descriptors as the device sends them (whole; the stack cuts them to the request).
  std::vector<uint8_t> deviceDescriptor() const;
  std::optional<std::vector<uint8_t>> configurationDescriptor(uint8_t index) const;
  std::optional<std::vector<uint8_t>> stringDescriptor(uint8_t index, uint16_t language) const;
  std::vector<uint8_t> deviceIdReply() const;
  const PrinterDescription& description() const { return description_; }

  uint8_t portStatus() const;
  void setPortStatus(uint8_t status);
  DataMode dataMode() const;
  void setDataMode(DataMode mode, std::chrono::milliseconds nakFor = std::chrono::milliseconds(0));
  std::chrono::milliseconds nakFor() const;
  // What the printer holds for the host to read, as a real printer's buffer is bounded.
  static constexpr size_t kReadBufferSize = 64 * 1024;
  // Queues data for bulk IN transfers; false, and nothing taken, when it would not fit.
  bool addReadData(const std::vector<uint8_t>& data);

  // Bytes taken on the OUT pipe, in order, and their number; soft resets and class requests seen.
  std::vector<uint8_t> received() const;
  size_t receivedSize() const;
  int softResets() const;

  // Used by the stack: takes OUT data, gives IN data.
  void take(const uint8_t* data, size_t length);
  size_t give(uint8_t* data, size_t length);
  size_t readable() const;
  void softReset();

  // The stack's hook, called whenever something changes that may let a transfer go on.
  void setChangeHook(std::function<void()> hook);

 private:
  void changed();
  PrinterDescription description_;
  mutable platform::sync::Mutex lock_;
  // What was taken, in blocks that are filled and never moved: keeping data costs one copy of it.
  std::vector<std::vector<uint8_t>> received_ VT_GUARDED_BY(lock_);
  size_t receivedSize_ VT_GUARDED_BY(lock_) = 0;
  std::vector<uint8_t> readData_ VT_GUARDED_BY(lock_);
  uint8_t portStatus_ VT_GUARDED_BY(lock_);
  DataMode mode_ VT_GUARDED_BY(lock_);
  std::chrono::milliseconds nakFor_ VT_GUARDED_BY(lock_);
  int softResets_ VT_GUARDED_BY(lock_) = 0;
  std::function<void()> hook_ VT_GUARDED_BY(lock_);
};

}  // namespace usbstack
