// CUPS backend "veltrane": hands the jobs of a CUPS queue to the Spooler service of a machine
// root, for the port named in the queue's device URI (veltrane:/LPT1:), so that the language
// monitor of that port takes them exactly as it takes the local spooler's jobs.
//
// The machine root comes from VELTRANE_ROOT (set for backends with SetEnv in cups-files.conf).
// Exit codes, STATE: and ERROR: lines are those CUPS expects of a backend.
#include <cups/backend.h>
#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace {

namespace sp = platform::spooler;

constexpr std::size_t kMaxJobBytes = 16u << 20;
// How long a job waits for a Spooler service that does not answer before CUPS is asked to run
// it again at once (VELTRANE_BACKEND_WAIT seconds overrides it).
constexpr int kDefaultServiceWaitSeconds = 30;
// How long a job waits for receipt paper to be loaded before it fails (VELTRANE_BACKEND_PAPER_WAIT
// seconds overrides it; 0 fails it at once).
constexpr int kDefaultPaperWaitSeconds = 3600;
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr unsigned kPaperExhausted = 0x08;

// Device discovery: one line per port of the machine root's printers; the bare scheme when
// there is none (or the service does not answer), so that a URI can still be typed in.
int listDevices() {
  std::vector<sp::PrinterInfo2> printers;
  std::vector<std::string> seen;
  if (sp::enumPrinters(&printers)) {
    for (const auto& p : printers) {
      bool known = false;
      for (const auto& port : seen) known = known || port == p.portName;
      if (known) continue;
      seen.push_back(p.portName);
      std::printf("direct %s \"%s\" \"%s on %s (printer %s)\" \"\" \"\"\n",
                  sp::cupsDeviceUriOfPort(p.portName).c_str(), p.driverName.c_str(),
                  p.driverName.c_str(), p.portName.c_str(), p.printerName.c_str());
    }
  }
  if (seen.empty())
    std::puts("direct veltrane \"K310\" \"K310 through the Veltrane Spooler service\"");
  return CUPS_BACKEND_OK;
}

bool readAll(std::istream& in, std::vector<uint8_t>* data) {
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data->insert(data->end(), buffer, buffer + in.gcount());
    if (data->size() > kMaxJobBytes) return false;
  }
  return true;
}

// The language monitor of the printer that takes the port's jobs (the first on the port, as
// submitPortJob chooses), or empty.
std::string monitorOfPort(const std::string& port) {
  std::vector<sp::PrinterInfo2> printers;
  std::vector<sp::DriverInfo3> drivers;
  if (!sp::enumPrinters(&printers) || !sp::enumPrinterDrivers(sp::kEnvironment, &drivers))
    return {};
  for (const auto& p : printers) {
    if (strcasecmp(p.portName.c_str(), port.c_str()) != 0) continue;
    for (const auto& d : drivers) {
      if (strcasecmp(d.name.c_str(), p.driverName.c_str()) == 0) return d.monitorName;
    }
    return {};
  }
  return {};
}

// The printer status byte as the port's monitor knows it, when it can tell.
std::optional<unsigned> printerStatus(const std::string& port) {
  const std::string monitor = monitorOfPort(port);
  std::string answer;
  if (monitor.empty() ||
      !sp::monitorControl(monitor, "--port " + port + " printer-status", &answer)) {
    return std::nullopt;
  }
  unsigned value = 0;
  if (std::sscanf(answer.c_str(), "printer-status 0x%2x", &value) != 1) return std::nullopt;
  return value;
}

// The printer-state-reasons the backend sets and clears, with the status bit behind each.
struct Reason {
  const char* keyword;
  unsigned bit;
};
constexpr Reason kReasons[] = {
    {"media-empty-error", 0x08}, {"media-low-report", 0x04}, {"door-open-error", 0x10},
    {"offline-report", 0x01},    {"other-error", 0x02},
};

// STATE: lines for CUPS: the reasons the status byte shows are added, the others removed. Without
// the byte, only what the job's failure code says is added.
void reportState(const std::optional<unsigned>& status, uint32_t failure) {
  std::string add, remove;
  for (const Reason& r : kReasons) {
    bool set = false;
    if (status) {
      set = (*status & r.bit) != 0;
    } else {
      set = (failure == platform::err::kOutOfPaper && r.bit == 0x08) ||
            (failure == platform::err::kNotReady && r.bit == 0x01);
      if (!set) continue;  // unknown: leave it as it is
    }
    std::string& list = set ? add : remove;
    list += (list.empty() ? "" : ",") + std::string(r.keyword);
  }
  // A job the printer did not print for want of a slip shows no bit of the byte: paper it needs.
  if (status) {
    std::string& list = failure == platform::err::kOutOfPaper && !(*status & 0x08) ? add : remove;
    list += (list.empty() ? "" : ",") + std::string("media-needed-error");
  }
  if (!add.empty()) std::fprintf(stderr, "STATE: +%s\n", add.c_str());
  if (!remove.empty()) std::fprintf(stderr, "STATE: -%s\n", remove.c_str());
}

// Seconds from the environment (0 to 3600), else the default.
int waitSeconds(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return *end == '\0' && v >= 0 && v <= 3600 ? static_cast<int>(v) : fallback;
}

// Hands the job to the Spooler service, waiting for a service that does not answer (stopped,
// restarting) so that the job keeps its place. false with *code the failure
// (kRpcServerUnavailable when the service never answered).
bool submit(const std::string& port, const sp::DocInfo1& doc, const std::vector<uint8_t>& data,
            uint32_t* jobId, uint32_t* code) {
  const auto giveUp =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(waitSeconds("VELTRANE_BACKEND_WAIT", kDefaultServiceWaitSeconds));
  bool waiting = false;
  bool submitted = false;
  for (;;) {
    submitted = sp::submitPortJob(port, doc, data, jobId);
    *code = submitted ? 0 : platform::lastError();
    if (submitted || *code != platform::err::kRpcServerUnavailable) break;
    if (!waiting) {
      std::fputs("STATE: +connecting-to-device\n", stderr);
      std::fprintf(stderr, "INFO: waiting for the Spooler service: %s\n",
                   platform::services::spoolerUnreachableReason().c_str());
      waiting = true;
    }
    if (std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (waiting) std::fputs("STATE: -connecting-to-device\n", stderr);
  return submitted;
}

// Polls the printer's status until the receipt paper is back or the time is up; the last status
// read (none when the monitor stopped answering).
std::optional<unsigned> waitForPaper(const std::string& port,
                                     std::chrono::steady_clock::time_point giveUp) {
  for (;;) {
    const std::optional<unsigned> status = printerStatus(port);
    if (!status || !(*status & kPaperExhausted) || std::chrono::steady_clock::now() >= giveUp)
      return status;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The job's bytes from its file (argument 7) or standard input; a CUPS exit code.
int readJob(int argc, char** argv, std::vector<uint8_t>* data) {
  bool complete = false;
  if (argc == 7) {
    std::ifstream file(argv[6], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "ERROR: cannot open the job file %s\n", argv[6]);
      return CUPS_BACKEND_FAILED;
    }
    complete = readAll(file, data);
  } else {
    complete = readAll(std::cin, data);
  }
  if (!complete) {
    std::fprintf(stderr, "ERROR: the job is larger than %zu bytes\n", kMaxJobBytes);
    return CUPS_BACKEND_FAILED;
  }
  return CUPS_BACKEND_OK;
}

// Hands the job to the Spooler service for the port, keeping it while the printer is out of
// paper, and tells CUPS how it went; a CUPS exit code.
int printJob(const std::string& port, const char* title, const std::vector<uint8_t>& data) {
  sp::DocInfo1 doc;
  doc.documentName = title;
  doc.datatype = "RAW";
  uint32_t jobId = 0;
  uint32_t code = 0;
  bool submitted = false;
  std::optional<unsigned> status;
  const auto paperGiveUp =
      std::chrono::steady_clock::now() +
      std::chrono::seconds(waitSeconds("VELTRANE_BACKEND_PAPER_WAIT", kDefaultPaperWaitSeconds));
  for (;;) {
    submitted = submit(port, doc, data, &jobId, &code);
    if (code == platform::err::kRpcServerUnavailable) {
      std::fprintf(stderr, "ERROR: the job for %s was not printed: %s\n", port.c_str(),
                   platform::services::failureText(code).c_str());
      // Run this job again now, ahead of later ones; the next run waits again.
      return CUPS_BACKEND_RETRY_CURRENT;
    }
    status = printerStatus(port);
    // Out of receipt paper: the job keeps its place while someone loads paper, and is handed
    // over again once the printer has it (CUPS would otherwise hold it for its retry interval).
    if (submitted || code != platform::err::kOutOfPaper || !status || !(*status & kPaperExhausted))
      break;
    reportState(status, code);
    std::fprintf(stderr,
                 "INFO: the printer on %s is out of paper; the job waits until paper is loaded\n",
                 port.c_str());
    status = waitForPaper(port, paperGiveUp);
    if (!status || (*status & kPaperExhausted)) break;
    reportState(status, platform::err::kSuccess);  // the reasons go while the job is sent again
    std::fprintf(stderr, "INFO: paper is back in the printer on %s; the job is sent again\n",
                 port.c_str());
  }
  reportState(status, code);
  if (!submitted) {
    std::fprintf(stderr, "ERROR: the job for %s was not printed: %s\n", port.c_str(),
                 platform::systemErrorText(code).c_str());
    return CUPS_BACKEND_FAILED;
  }
  std::fprintf(stderr, "INFO: handed to the Spooler service for %s as job %u\n", port.c_str(),
               jobId);
  return CUPS_BACKEND_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: %s                                    list the devices (CUPS discovery)\n"
        "       %s job-id user title copies options [file]  print a job (run by CUPS)\n"
        "The queue's device URI (DEVICE_URI, veltrane:/PORT) names the port; VELTRANE_ROOT\n"
        "the machine root. Exit codes are those CUPS expects of a backend.\n",
        argv[0], argv[0]);
    return CUPS_BACKEND_OK;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("veltrane CUPS backend (K310 kit) %s\n", KIT_VERSION);
    return CUPS_BACKEND_OK;
  }
  if (argc == 1) return listDevices();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  const char* uri = cupsBackendDeviceURI(argv);
  const std::string port = uri ? sp::portOfCupsDeviceUri(uri) : std::string();
  if (port.empty()) {
    std::fprintf(stderr, "ERROR: the device URI names no port (veltrane:/PORT)\n");
    return CUPS_BACKEND_STOP;  // every job of this queue would fail the same way
  }

  std::vector<uint8_t> data;
  if (const int rc = readJob(argc, argv, &data); rc != CUPS_BACKEND_OK) return rc;
  return printJob(port, argv[3], data);
}
