#include "job_store.h"

#include <mutex>

#include "sqlite_db.h"

namespace spoolerd {

using platform::sqlite::Database;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  printer TEXT NOT NULL,
  port TEXT NOT NULL,
  document TEXT NOT NULL,
  datatype TEXT NOT NULL,
  monitor TEXT NOT NULL DEFAULT '',
  data BLOB NOT NULL DEFAULT x'',
  size INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'spooling',
  submitted TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
)sql";

JobState stateFromName(const std::string& name) {
  if (name == "printed") return JobState::Printed;
  if (name == "failed") return JobState::Failed;
  if (name == "aborted") return JobState::Aborted;
  return JobState::Spooling;
}

}  // namespace

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::Spooling: return "spooling";
    case JobState::Printed: return "printed";
    case JobState::Failed: return "failed";
    case JobState::Aborted: return "aborted";
  }
  return "spooling";
}

JobStore::JobStore(const std::filesystem::path& file)
    : db_(std::make_unique<Database>(file, kSchema)) {}

JobStore::~JobStore() = default;

uint32_t JobStore::begin(const std::string& printer, const std::string& port,
                         const std::string& document, const std::string& datatype) {
  std::lock_guard lock(db_->mutex());
  auto st = db_->prepare(
      "INSERT INTO jobs(printer, port, document, datatype) VALUES(?1, ?2, ?3, ?4)");
  st.bind(1, printer).bind(2, port).bind(3, document).bind(4, datatype);
  st.run();
  return static_cast<uint32_t>(db_->lastInsertRowid());
}

void JobStore::finish(uint32_t jobId, const std::string& port, const std::string& monitor,
                      const std::vector<uint8_t>& data, uint32_t status, JobState state) {
  std::lock_guard lock(db_->mutex());
  auto st = db_->prepare(
      "UPDATE jobs SET port = ?2, monitor = ?3, data = ?4, size = ?5, status = ?6, state = ?7"
      " WHERE id = ?1");
  st.bind(1, static_cast<int64_t>(jobId)).bind(2, port).bind(3, monitor).bindBlob(4, data);
  st.bind(5, static_cast<int64_t>(data.size())).bind(6, static_cast<int64_t>(status));
  st.bind(7, jobStateName(state));
  st.run();
}

void JobStore::abandonUnfinished(uint32_t status) {
  std::lock_guard lock(db_->mutex());
  auto st = db_->prepare("UPDATE jobs SET state = 'aborted', status = ?1 WHERE state = 'spooling'");
  st.bind(1, static_cast<int64_t>(status)).run();
}

std::vector<StoredJob> JobStore::finished(uint32_t afterId, std::size_t budget, bool* more) {
  std::lock_guard lock(db_->mutex());
  auto st = db_->prepare(
      "SELECT id, printer, port, document, datatype, monitor, data, status, state, submitted"
      " FROM jobs WHERE id > ?1 AND state <> 'spooling' ORDER BY id");
  st.bind(1, static_cast<int64_t>(afterId));
  std::vector<StoredJob> out;
  std::size_t used = 0;
  *more = false;
  while (st.step()) {
    StoredJob job;
    auto& r = job.record;
    r.jobId = static_cast<uint32_t>(st.integer(0));
    r.printerName = st.text(1);
    r.portName = st.text(2);
    r.documentName = st.text(3);
    r.datatype = st.text(4);
    r.monitorName = st.text(5);
    r.data = st.blob(6);
    r.status = static_cast<uint32_t>(st.integer(7));
    job.state = stateFromName(st.text(8));
    job.submitted = st.text(9);
    std::size_t size = r.data.size() + r.printerName.size() + r.portName.size() +
                       r.documentName.size() + r.datatype.size() + r.monitorName.size() + 64;
    if (!out.empty() && used + size > budget) {
      *more = true;
      break;
    }
    used += size;
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace spoolerd
