// CUPS backend "veltrane": hands the jobs of a CUPS queue to the Spooler service of a machine
// root, for the port named in the queue's device URI (veltrane:/LPT1:), so that the language
// monitor of that port takes them exactly as it takes the local spooler's jobs.
//
// The machine root comes from VELTRANE_ROOT (set for backends with SetEnv in cupsd.conf).
// Exit codes are those CUPS expects of a backend.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <cups/backend.h>

#include "platform/errors.h"
#include "platform/spooler.h"

namespace {

constexpr int kBackendOk = CUPS_BACKEND_OK;
constexpr int kBackendFailed = CUPS_BACKEND_FAILED;
constexpr int kBackendRetry = CUPS_BACKEND_RETRY;  // the service may come back

constexpr std::size_t kMaxJobBytes = 16u << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "veltrane:/LPT1:" or "veltrane://LPT1%3A" -> "LPT1:". Empty when the URI is not ours.
std::string portFromUri(const std::string& uri) {
  static const std::string scheme = "veltrane:";
  if (uri.compare(0, scheme.size(), scheme) != 0) return {};
  std::size_t pos = scheme.size();
  while (pos < uri.size() && uri[pos] == '/') ++pos;
  std::string port;
  for (; pos < uri.size(); ++pos) {
    if (uri[pos] == '%' && pos + 2 < uri.size() && hexValue(uri[pos + 1]) >= 0 &&
        hexValue(uri[pos + 2]) >= 0) {
      port += static_cast<char>(hexValue(uri[pos + 1]) * 16 + hexValue(uri[pos + 2]));
      pos += 2;
    } else {
      port += uri[pos];
    }
  }
  return port;
}

bool readAll(std::istream& in, std::vector<uint8_t>* data) {
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data->insert(data->end(), buffer, buffer + in.gcount());
    if (data->size() > kMaxJobBytes) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: %s                                    list the device (CUPS discovery)\n"
                "       %s job-id user title copies options [file]  print a job (run by CUPS)\n"
                "The queue's device URI (DEVICE_URI, veltrane:/PORT) names the port; VELTRANE_ROOT\n"
                "the machine root. Exit codes are those CUPS expects of a backend.\n",
                argv[0], argv[0]);
    return kBackendOk;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("veltrane CUPS backend (K310 kit) %s\n", KIT_VERSION);
    return kBackendOk;
  }
  if (argc == 1) {
    // Device discovery: offer the scheme; queues name their port in the URI.
    std::puts("direct veltrane \"K310\" \"K310 through the Veltrane Spooler service\"");
    return kBackendOk;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }
  const char* uriEnv = std::getenv("DEVICE_URI");
  const std::string port = portFromUri(uriEnv ? uriEnv : argv[0]);
  if (port.empty()) {
    std::fprintf(stderr, "ERROR: the device URI names no port (veltrane:/PORT)\n");
    return kBackendFailed;
  }

  std::vector<uint8_t> data;
  bool complete = false;
  if (argc == 7) {
    std::ifstream file(argv[6], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "ERROR: cannot open the job file %s\n", argv[6]);
      return kBackendFailed;
    }
    complete = readAll(file, &data);
  } else {
    complete = readAll(std::cin, &data);
  }
  if (!complete) {
    std::fprintf(stderr, "ERROR: the job is larger than %zu bytes\n", kMaxJobBytes);
    return kBackendFailed;
  }

  platform::spooler::DocInfo1 doc;
  doc.documentName = argv[3];
  doc.datatype = "RAW";
  uint32_t jobId = 0;
  if (!platform::spooler::submitPortJob(port, doc, data, &jobId)) {
    const uint32_t code = platform::lastError();
    // A printer that could not print: its state goes to CUPS, which shows it with the queue.
    if (code == platform::err::kOutOfPaper) {
      std::fputs("STATE: +media-empty-error\n", stderr);
    } else if (code == platform::err::kNotReady) {
      std::fputs("STATE: +offline-report\n", stderr);
    }
    std::fprintf(stderr, "ERROR: the job for %s was not printed: %s\n", port.c_str(),
                 platform::systemErrorText(code).c_str());
    return code == platform::err::kRpcServerUnavailable ? kBackendRetry : kBackendFailed;
  }
  std::fputs("STATE: -media-empty-error,offline-report\n", stderr);
  std::fprintf(stderr, "INFO: handed to the Spooler service for %s as job %u\n", port.c_str(), jobId);
  return kBackendOk;
}
