// The local spooler: client calls of the Spooler service of the machine root. Every call is a
// request to the service (spoolerd) over its socket <root>/run/spooler.sock; while the service is
// stopped, calls fail with kRpcServerUnavailable (1722).
//
// The service keeps its records in the registry the way the Windows spooler does, under
// HKLM "SYSTEM\CurrentControlSet\Control\Print" (docs/spooler.md):
//   Printers\<printer>                                  Name, Port, Printer Driver, ...
//   Monitors\<monitor>                                  Driver = the DLL name
//   Environments\Windows NT x86\Drivers\Version-2\<driver>   Driver, Data File, Monitor, ...
//   Ports\<port>                                        the local ports
//
// A printer whose record holds "CUPS Queue" (and, for another server than the default, "CUPS
// Server") is also a CUPS queue: its documents go through libcups to that queue, whose device is
// the kit's CUPS backend (docs/cups.md).
//
// Failing calls return false and leave a Win32 code in platform::lastError().
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform::spooler {

inline constexpr std::string_view kEnvironment = "Windows NT x86";

struct DocInfo1 {
  std::string documentName;
  std::optional<std::string> outputFile;
  std::string datatype;  // "RAW"
};

struct MonitorInfo2 {
  std::string name;
  std::optional<std::string> environment;
  std::string dllName;  // loaded from the system directory
};

struct DriverInfo3 {
  uint32_t version = 2;
  std::string name;
  std::string environment;
  std::string driverPath;
  std::string dataFile;
  std::string configFile;
  std::string helpFile;
  std::vector<std::string> dependentFiles;
  std::string monitorName;
  std::string defaultDatatype;
};

struct PrinterInfo2 {
  std::string printerName;
  std::string portName;
  std::string driverName;
  std::string printProcessor;
  std::string datatype;
  uint32_t attributes = 0;
  uint32_t priority = 0;
};

// A job that the service handled, as it keeps it for a test or a person to list.
struct JobRecord {
  uint32_t jobId = 0;
  std::string printerName;
  std::string portName;
  std::string documentName;
  std::string datatype;
  std::string monitorName;  // empty when the job went to the port itself
  std::vector<uint8_t> data;
  uint32_t status = 0;    // 0 when the monitor or port took all of it, else a Win32 code
  std::string state;      // "printed", "failed" or "aborted"
  std::string submitted;  // when its document started, UTC, ISO 8601 ("2026-12-13T08:00:00.000Z")
};

// Hands a whole RAW job to the service for a port: it goes to the first printer on that port
// (in enumPrinters order) the way a job written to that printer does, but never through the
// printer's CUPS route. The kit's CUPS backend uses it. kUnknownPort when no printer uses the port.
[[nodiscard]] VT_PLATFORM_API bool submitPortJob(std::string_view portName, const DocInfo1& doc,
                                                 std::span<const uint8_t> data,
                                                 uint32_t* jobId = nullptr);

// An open printer. Closing (or destroying) it ends what was started on it.
class VT_PLATFORM_API Printer {
 public:
  Printer();
  ~Printer();
  Printer(Printer&&) noexcept;
  Printer& operator=(Printer&&) noexcept;
  bool isOpen() const;

  struct State;
  State* state() const { return state_; }

 private:
  friend bool openPrinter(std::string_view, Printer*);
  friend bool closePrinter(Printer&);
  friend bool submitPortJob(std::string_view, const DocInfo1&, std::span<const uint8_t>, uint32_t*);
  State* state_ = nullptr;
};

[[nodiscard]] VT_PLATFORM_API bool openPrinter(std::string_view printerName, Printer* out);
[[nodiscard]] VT_PLATFORM_API bool startDocPrinter(Printer& printer, const DocInfo1& doc,
                                                   uint32_t* jobId = nullptr);
[[nodiscard]] VT_PLATFORM_API bool startPagePrinter(Printer& printer);
[[nodiscard]] VT_PLATFORM_API bool writePrinter(Printer& printer, std::span<const uint8_t> data,
                                                uint32_t* written);
[[nodiscard]] VT_PLATFORM_API bool endPagePrinter(Printer& printer);
[[nodiscard]] VT_PLATFORM_API bool endDocPrinter(Printer& printer);
[[nodiscard]] VT_PLATFORM_API bool closePrinter(Printer& printer);
[[nodiscard]] VT_PLATFORM_API bool deletePrinter(Printer& printer);

// kPrinterAlreadyExists, kUnknownPort, kUnknownPrinterDriver
[[nodiscard]] VT_PLATFORM_API bool addPrinter(const PrinterInfo2& info);
[[nodiscard]] VT_PLATFORM_API bool enumPrinters(std::vector<PrinterInfo2>* out);
[[nodiscard]] VT_PLATFORM_API bool getPrinter(std::string_view printerName, PrinterInfo2* out);
[[nodiscard]] VT_PLATFORM_API bool setDefaultPrinter(std::string_view printerName);
// kFileNotFound when there is none
[[nodiscard]] VT_PLATFORM_API bool getDefaultPrinter(std::string* printerName);

[[nodiscard]] VT_PLATFORM_API bool enumPorts(
    std::vector<std::string>* out);                                     // level 1: the port names
[[nodiscard]] VT_PLATFORM_API bool addPort(std::string_view portName);  // kAlreadyExists

// kPrintMonitorAlreadyInstalled; kModNotFound
[[nodiscard]] VT_PLATFORM_API bool addMonitor(const MonitorInfo2& info);
[[nodiscard]] VT_PLATFORM_API bool deleteMonitor(std::optional<std::string_view> environment,
                                                 std::string_view name);
[[nodiscard]] VT_PLATFORM_API bool enumMonitors(std::vector<MonitorInfo2>* out);

[[nodiscard]] VT_PLATFORM_API bool addPrinterDriver(const DriverInfo3& info);
[[nodiscard]] VT_PLATFORM_API bool deletePrinterDriver(std::string_view environment,
                                                       std::string_view name);
[[nodiscard]] VT_PLATFORM_API bool enumPrinterDrivers(std::string_view environment,
                                                      std::vector<DriverInfo3>* out);
// The Windows form of the printer driver directory for the environment
// ("C:\WINNT\system32\spool\drivers\w32x86").
[[nodiscard]] VT_PLATFORM_API bool getPrinterDriverDirectory(std::string_view environment,
                                                             std::string* directory);

[[nodiscard]] VT_PLATFORM_API bool enumJobRecords(std::vector<JobRecord>* out);
// Removes the records of finished jobs whose id is at most throughJobId and, when olderThanDays
// is not 0, that were submitted more than that many days ago; jobs still spooling are kept.
// *removed (optional) tells how many went.
[[nodiscard]] VT_PLATFORM_API bool purgeJobRecords(uint32_t throughJobId, uint32_t olderThanDays,
                                                   uint32_t* removed = nullptr);

// The device URI of the kit's CUPS backend for a port: "veltrane:/" and the port, every byte other
// than an ASCII letter or digit or one of ":._-" percent-encoded ("veltrane:/LPT1:",
// "veltrane:/My%20Port").
VT_PLATFORM_API std::string cupsDeviceUriOfPort(std::string_view port);
// The port a device URI of the backend names, percent-decoded: the URI's path without the one
// slash that begins it ("veltrane:/LPT1:", "veltrane:///LPT1:"), or its host
// ("veltrane://LPT1%3A"). Empty for another scheme, a malformed URI or one that names no port.
VT_PLATFORM_API std::string portOfCupsDeviceUri(std::string_view uri);

// Sends a line of text to a loaded monitor's control handler and returns its answer
// (the emulator's scenario events go this way). kInvalidPrintMonitor for an unknown monitor.
[[nodiscard]] VT_PLATFORM_API bool monitorControl(std::string_view monitorName,
                                                  std::string_view request, std::string* answer);

}  // namespace platform::spooler
