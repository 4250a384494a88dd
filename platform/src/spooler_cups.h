// Printers whose RAW jobs go through a CUPS queue. The printer's record names the queue
// ("CUPS Queue") and, when it is not the default server, the server ("CUPS Server": a host or
// a socket path). The queue's device is the kit's CUPS backend, which hands each job back to the
// Spooler service for the printer's port, so the same language monitor receives it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/spooler.h"

namespace platform::spooler::cups {

struct Route {
  std::string queue;
  std::string server;  // empty: the client's default server
};

// The printer's CUPS route, read from its record; none for a printer of the local spooler only.
std::optional<Route> routeOf(std::string_view printerName);

// One job submitted to a CUPS queue with the raw format. Failing calls leave a Win32 code in
// platform::lastError(). A job destroyed before finish() is cancelled.
class Job {
 public:
  static std::unique_ptr<Job> start(const Route& route, const DocInfo1& doc, uint32_t* jobId);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  [[nodiscard]] bool write(std::span<const uint8_t> data);
  [[nodiscard]] bool finish();

  struct State;

 private:
  explicit Job(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::spooler::cups
