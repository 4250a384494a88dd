// The record of every job the service handled, in SQLite (<root>/run/jobs.db). A job gets its
// row (and its id) when its document starts, and its outcome when it ends. The history is
// kept bounded: finished jobs beyond a count, or older than an age, are removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.h"
#include "platform/thread_safety.h"

namespace platform::sqlite {
class Database;
}

namespace spoolerd {

enum class JobState { Spooling, Printed, Failed, Aborted };
const char* jobStateName(JobState state);

struct StoredJob {
  platform::spooler::JobRecord record;
  JobState state = JobState::Spooling;
  std::string submitted;  // UTC, ISO 8601
};

struct JobHistoryBound {
  uint32_t maxJobs = 1000;  // finished jobs kept; 0: no bound by count
  uint32_t maxDays = 30;    // days a finished job is kept; 0: no bound by age
};

class JobStore {
 public:
  // Called with what happened when a damaged file was moved aside.
  using DamageReport = std::function<void(const std::string&)>;

  // With a report, a damaged file (found on opening or by any later call) is renamed to
  // <file>.damaged-<UTC time> (its -wal and -shm files with it), reported, and a new history
  // begins; the call that met the damage is then retried once. Without one, damage throws.
  explicit JobStore(const std::filesystem::path& file, DamageReport report = {});
  ~JobStore();

  uint32_t begin(const std::string& printer, const std::string& port, const std::string& document,
                 const std::string& datatype);
  // The job's outcome. Its row is written whole, so a job begun in a history that was moved
  // aside since is still recorded.
  struct Outcome {
    uint32_t id = 0;
    std::string_view printer, port, document, datatype, monitor;
    std::span<const uint8_t> data;
    uint32_t status = 0;
    JobState state = JobState::Printed;
  };
  void finish(const Outcome& job);
  // Jobs still spooling when a service ended without ending them.
  void abandonUnfinished(uint32_t status);
  // Finished jobs after the given id, in id order, as many as fit about budget bytes (at
  // least one); *more tells whether any are left.
  std::vector<StoredJob> finished(uint32_t afterId, std::size_t budget, bool* more);
  // Removes the finished jobs beyond the bound; returns how many.
  int prune(const JobHistoryBound& bound);
  // Removes the finished jobs with an id up to throughId that, when olderThanDays is not 0,
  // were submitted more than that many days ago; returns how many.
  int purge(uint32_t throughId, uint32_t olderThanDays);

 private:
  void open() VT_REQUIRES(mutex_);
  void moveAside(const std::string& why) VT_REQUIRES(mutex_);
  // body runs with mutex_ held (its lambdas say VT_REQUIRES(mutex_)).
  template <typename Body>
  auto guarded(Body&& body) -> decltype(body());

  platform::sync::Mutex
      mutex_;  // one call at a time: a damaged file may be replaced under any of them
  std::filesystem::path file_;
  DamageReport report_;
  std::unique_ptr<platform::sqlite::Database> db_ VT_GUARDED_BY(mutex_);
  uint32_t lastId_ VT_GUARDED_BY(mutex_) = 0;
};

}  // namespace spoolerd
