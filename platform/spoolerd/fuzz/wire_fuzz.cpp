// Feeds arbitrary bytes to the Spooler service as one client's stream: split into frames the
// way the service reads its socket (32-bit length, then that many bytes; a frame above the
// bound ends the stream), each handled as a request on one session, the session ended at the
// end. The service runs on a private machine root with its registry and job history.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "job_store.h"
#include "platform/errors.h"
#include "platform/log_file.h"
#include "platform/machine_root.h"
#include "spooler_service.h"
#include "platform/internal/spooler_wire.h"
#include "testsupport/temporary_root.h"

namespace {

namespace wire = platform::spooler::wire;

struct Service {
  std::unique_ptr<platform::LogFile> log;
  std::unique_ptr<spoolerd::JobStore> jobs;
  std::unique_ptr<spoolerd::SpoolerService> service;
};

Service& service() {
  static Service* s = [] {
    static testsupport::TemporaryRoot root{"vt-wire-fuzz"};
    // Relative output files land in the run directory, as for the service itself.
    if (::chdir(platform::runDirectory().c_str()) != 0) std::abort();
    auto* made = new Service;
    made->log = std::make_unique<platform::LogFile>(platform::runDirectory() / "spoolerd.log");
    made->jobs = std::make_unique<spoolerd::JobStore>(platform::runDirectory() / "jobs.db",
                                                      [](const std::string&) {});
    made->service = std::make_unique<spoolerd::SpoolerService>(*made->log, *made->jobs);
    if (made->service->seed() != platform::err::kSuccess) std::abort();
    return made;
  }();
  return *s;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A document's output file is written where it names: outside names are kept out of the run
// so that the fuzzer writes only under its own root.
bool writesOutsideTheRoot(std::span<const uint8_t> frame) {
  wire::Reader r(frame);
  if (static_cast<wire::Op>(r.u16()) != wire::Op::StartDoc) return false;
  r.u32();
  r.text();
  const auto file = r.optText();
  if (!file) return false;
  return file->find_first_of("/\\:") != std::string::npos || *file == "." || *file == "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Service& s = service();
  spoolerd::Session session;
  session.client = 1;
  std::size_t at = 0;
  while (size - at >= 4) {
    const uint32_t n = le32(data + at);
    at += 4;
    if (n > wire::kMaxFrame || n > size - at) break;  // the service closes the connection
    std::span<const uint8_t> frame(data + at, n);
    at += n;
    if (writesOutsideTheRoot(frame)) continue;
    bool stop = false;
    const std::vector<uint8_t> reply = s.service->handle(session, frame, &stop);
    if (reply.size() < 4 || reply.size() > wire::kMaxFrame) __builtin_trap();
  }
  s.service->endSession(session);
  return 0;
}
