// What the Spooler service does for its clients: the records (printers, ports, monitors,
// drivers), the jobs on open printers, and the hand-over of each job to the printer's language
// monitor or port.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job_store.h"
#include "monitors.h"
#include "platform/log_file.h"
#include "spool_budget.h"

namespace spoolerd {

// A job being written on an open printer; its data counts against its client's budget.
struct Job {
  Job(SpoolBudget& budget, uint32_t client) : held(budget, client) {}
  SpoolBudget::Hold held;
  uint32_t id = 0;
  std::string printer;
  std::string port;
  std::string driver;
  std::string document;
  std::string datatype;
  std::optional<std::string> outputFile;
  std::vector<uint8_t> data;
  bool inPage = false;
};

struct OpenPrinter {
  std::string name;
  std::unique_ptr<Job> job;  // while a document is started
};

// The printer handles of one client connection; they end with it.
struct Session {
  std::map<uint32_t, OpenPrinter> printers;
  uint32_t nextHandle = 1;
  uint32_t client = 0;  // the client's process id: its documents share one budget
  // The service's own user or the superuser: may stop the service (the root's group may use it,
  // not stop it under the others).
  bool administers = false;
};

class SpoolerService {
 public:
  SpoolerService(platform::LogFile& log, JobStore& jobs);
  ~SpoolerService();

  // Creates the record keys; on a root's first start also the local ports. The code of the
  // first step that failed, kSuccess when all are there.
  [[nodiscard]] uint32_t seed();
  // Loads every installed monitor (failures are logged, the monitor stays installed).
  void loadMonitors();

  // Handles one request frame and returns the reply frame. *stop is set for a stop request.
  std::vector<uint8_t> handle(Session& session, std::span<const uint8_t> request, bool* stop);
  // The client went away: what it left unfinished is discarded.
  void endSession(Session& session);
  // Unloads the monitors (after every session has ended).
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace spoolerd
