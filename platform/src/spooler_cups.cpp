/*
 * Sends documents to a CUPS queue for printers whose registry entry names one, and turns CUPS
 * failures into Win32 codes left in lastError. routeOf reads the queue and server from the
 * printer's key. Job::start connects, creates the job and opens one raw document; write then
 * streams data into it and finish closes it. A Job destroyed before finish succeeds cancels its
 * CUPS job.
 */
#include "spooler_cups.h"

#include <cups/cups.h>

#include "platform/errors.h"
#include "platform/registry.h"

namespace platform::spooler::cups {
namespace {

constexpr std::string_view kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";

bool failWith(uint32_t code) {
  setLastError(code);
  return false;
}

// CUPS answers in IPP terms; the kit's callers read Win32 codes.
uint32_t win32Code(ipp_status_t status) {
  // Any status not listed, success codes included, becomes kGenFailure; for example
  // IPP_STATUS_ERROR_NOT_FOUND gives kInvalidPrinterName.
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return err::kInvalidPrinterName;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      return err::kAccessDenied;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
      return err::kInvalidPrinterState;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      return err::kRpcServerUnavailable;
    default:
      return err::kGenFailure;
  }
}

}  // namespace

std::optional<Route> routeOf(std::string_view printerName) {
  registry::Key key;
  // A printer named "P" is looked up under kPrintersKey followed by "P"; a key that cannot be
  // opened, or a missing or empty "CUPS Queue", means the printer takes the local spooler's path.
  if (registry::Key::open(registry::Root::LocalMachine,
                          std::string(kPrintersKey) + std::string(printerName), &key) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> queue = key.getString("CUPS Queue");
  if (!queue || queue->empty()) return std::nullopt;
  // An absent "CUPS Server" gives an empty server, which start replaces with cupsServer().
  return Route{*queue, key.getString("CUPS Server").value_or("")};
}

struct Job::State {
  http_t* http = nullptr;
  std::string queue;
  int id = 0;
  bool documentOpen = false;
  bool finished = false;
};

Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}

Job::~Job() {
  // An id above zero means the job was created, so start failing after cupsCreateJob, or finish
  // failing, ends in cancellation; an open document is finished first.
  if (!state_->finished && state_->id > 0) {
    if (state_->documentOpen) cupsFinishDocument(state_->http, state_->queue.c_str());
    cupsCancelJob2(state_->http, state_->queue.c_str(), state_->id, 0);
  }
  if (state_->http) httpClose(state_->http);
}

std::unique_ptr<Job> Job::start(const Route& route, const DocInfo1& doc, uint32_t* jobId) {
  auto state = std::make_unique<State>();
  state->queue = route.queue;
  const std::string server = route.server.empty() ? cupsServer() : route.server;
  // A server given as a socket path is reached through it; ippPort() is then ignored.
  state->http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             30000, nullptr);
  if (!state->http) {
    failWith(err::kGenFailure);
    return nullptr;
  }
  // From here the Job owns the connection, so every early return below closes it, and cancels a
  // created job, through the destructor.
  std::unique_ptr<Job> job(new Job(std::move(state)));
  State& s = *job->state_;
  s.id = cupsCreateJob(s.http, s.queue.c_str(), doc.documentName.c_str(), 0, nullptr);
  if (s.id <= 0) {
    failWith(win32Code(cupsLastError()));
    return nullptr;
  }
  if (cupsStartDocument(s.http, s.queue.c_str(), s.id, doc.documentName.c_str(), CUPS_FORMAT_RAW,
                        1) != HTTP_STATUS_CONTINUE) {
    failWith(win32Code(cupsLastError()));
    return nullptr;
  }
  s.documentOpen = true;
  if (jobId) *jobId = static_cast<uint32_t>(s.id);
  setLastError(err::kSuccess);
  return job;
}

bool Job::write(std::span<const uint8_t> data) {
  State& s = *state_;
  if (!s.documentOpen) return failWith(err::kSplNoStartDoc);
  // Empty data sends nothing and succeeds.
  if (!data.empty() && cupsWriteRequestData(s.http, reinterpret_cast<const char*>(data.data()),
                                            data.size()) != HTTP_STATUS_CONTINUE) {
    return failWith(win32Code(cupsLastError()));
  }
  setLastError(err::kSuccess);
  return true;
}

bool Job::finish() {
  State& s = *state_;
  if (!s.documentOpen) return failWith(err::kSplNoStartDoc);
  // Cleared before the call, so a failed finish leaves the job unfinished and the destructor
  // cancels it.
  s.documentOpen = false;
  const ipp_status_t status = cupsFinishDocument(s.http, s.queue.c_str());
  // Statuses above IPP_STATUS_OK_EVENTS_COMPLETE lie past the successful range.
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return failWith(win32Code(status));
  s.finished = true;
  setLastError(err::kSuccess);
  return true;
}

}  // namespace platform::spooler::cups
