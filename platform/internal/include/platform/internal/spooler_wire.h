// The wire format between the spooler client calls and the Spooler service (docs/spooler.md).
//
// A frame is a 32-bit little-endian length followed by that many bytes. A request starts with
// a 16-bit operation code; a reply starts with a 32-bit Win32 code, followed by the reply's
// fields only when the code is 0. Fields are little-endian integers and texts (32-bit length,
// then the bytes, no terminator); an optional text is a byte 0/1 followed by the text.
// Every size is bounded; a reader that runs past its frame, or is left with unread bytes,
// marks the request malformed.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.h"

namespace platform::spooler::wire {

inline constexpr uint32_t kMaxFrame = 2u << 20;    // one request or reply
inline constexpr uint32_t kMaxText = 32u << 10;    // any one text field
inline constexpr uint32_t kMaxWrite = 256u << 10;  // data of one write request
inline constexpr uint32_t kMaxJob = 1u << 20;      // data of one job (kept whole in its record)
inline constexpr uint32_t kMaxListItems = 65536;   // entries of one list field

enum class Op : uint16_t {
  Ping = 1,  // -> u32 pid
  Stop = 2,
  OpenPrinter = 10,    // text name -> u32 handle
  StartDoc = 11,       // u32 handle, text document, opt text output file, text datatype -> u32 job
  StartPage = 12,      // u32 handle
  Write = 13,          // u32 handle, bytes -> u32 written
  EndPage = 14,        // u32 handle
  EndDoc = 15,         // u32 handle
  ClosePrinter = 16,   // u32 handle
  DeletePrinter = 17,  // u32 handle
  AddPrinter = 20,     // printer record
  EnumPrinters = 21,   // -> u32 n, n printer records
  GetPrinter = 22,     // text name -> printer record
  SetDefaultPrinter = 23,
  GetDefaultPrinter = 24,
  EnumPorts = 30,
  AddPort = 31,
  AddMonitor = 40,     // text name, opt text environment, text dll
  DeleteMonitor = 41,  // opt text environment, text name
  EnumMonitors = 42,
  MonitorControl = 43,  // text name, text request -> text answer
  AddDriver = 50,       // driver record
  DeleteDriver = 51,    // text environment, text name
  EnumDrivers = 52,     // text environment -> u32 n, n driver records
  GetDriverDirectory = 53,
  EnumJobs = 60,   // u32 after id -> u32 n, n job records, u8 more
  PurgeJobs = 61,  // u32 through id, u32 older than days -> u32 removed
};

class Writer {
 public:
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& text(std::string_view s);
  Writer& optText(const std::optional<std::string>& s);
  Writer& bytes(std::span<const uint8_t> data);
  Writer& texts(const std::vector<std::string>& list);
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  std::string text(uint32_t maxSize = kMaxText);
  std::optional<std::string> optText(uint32_t maxSize = kMaxText);
  std::vector<uint8_t> bytes(uint32_t maxSize);
  std::vector<std::string> texts();
  // True when every read so far stayed inside the data.
  bool ok() const { return ok_; }
  // True when ok() and nothing is left unread.
  bool finished() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n, const uint8_t** p);
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Blocking frame I/O on a stream socket. sendFrame never raises SIGPIPE. recvFrame fails on
// end of stream, on an error, and on a frame larger than maxSize.
[[nodiscard]] bool sendFrame(int fd, std::span<const uint8_t> payload);
[[nodiscard]] bool recvFrame(int fd, std::vector<uint8_t>* payload, uint32_t maxSize = kMaxFrame);

// The service's socket for the current machine root.
std::string socketPath();
// Connects to a Unix socket, also when its path is longer than a socket address can hold.
// Returns the descriptor or -1 (errno set).
int connectUnix(const std::string& path);

// The records as client and service both write and read them.
void writePrinterInfo(Writer& w, const PrinterInfo2& p);
PrinterInfo2 readPrinterInfo(Reader& r);
void writeDriverInfo(Writer& w, const DriverInfo3& d);
DriverInfo3 readDriverInfo(Reader& r);
void writeJobRecord(Writer& w, const JobRecord& j);
JobRecord readJobRecord(Reader& r);

}  // namespace platform::spooler::wire
