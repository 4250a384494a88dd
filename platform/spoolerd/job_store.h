// The record of every job the service handled, in SQLite (<root>/run/jobs.db). A job gets its
// row (and its id) when its document starts, and its outcome when it ends.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler.h"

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

class JobStore {
 public:
  explicit JobStore(const std::filesystem::path& file);
  ~JobStore();

  uint32_t begin(const std::string& printer, const std::string& port, const std::string& document,
                 const std::string& datatype);
  void finish(uint32_t jobId, const std::string& port, const std::string& monitor,
              const std::vector<uint8_t>& data, uint32_t status, JobState state);
  // Jobs still spooling when a service ended without ending them.
  void abandonUnfinished(uint32_t status);
  // Finished jobs after the given id, in id order, as many as fit about budget bytes (at
  // least one); *more tells whether any are left.
  std::vector<StoredJob> finished(uint32_t afterId, std::size_t budget, bool* more);

 private:
  std::unique_ptr<platform::sqlite::Database> db_;
};

}  // namespace spoolerd
