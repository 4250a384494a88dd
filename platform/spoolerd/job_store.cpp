/*
 * Keeps the spooler's job history in one SQLite file through the shared Database wrapper, with
 * every public method running its statements under mutex_ by way of guarded. When a damaged file
 * is reported and a report callback exists, moveAside renames the file and its companions to a
 * stamped name, reports it, and open starts a fresh history whose ids go on after lastId_. Jobs
 * enter as 'spooling' rows from begin and are completed by the upsert in finish. Finished rows are
 * read in budgeted pages, and removed by prune or purge.
 */
#include "job_store.h"

#include <ctime>
#include <mutex>

#include "platform/internal/sqlite_db.h"

namespace spoolerd {

using platform::sqlite::Database;

namespace {

// AUTOINCREMENT keeps a sqlite_sequence row, so ids of deleted jobs are not given out again;
// submitted is UTC text with fractional seconds, which compares in time order against the strftime
// bounds in prune and purge.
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

// Any name not listed, 'spooling' or unexpected text alike, reads as Spooling.
JobState stateFromName(const std::string& name) {
  if (name == "printed") return JobState::Printed;
  if (name == "failed") return JobState::Failed;
  if (name == "aborted") return JobState::Aborted;
  return JobState::Spooling;
}

}  // namespace

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::Spooling:
      return "spooling";
    case JobState::Printed:
      return "printed";
    case JobState::Failed:
      return "failed";
    case JobState::Aborted:
      return "aborted";
  }
  return "spooling";
}

JobStore::JobStore(const std::filesystem::path& file, DamageReport report)
    : file_(file), report_(std::move(report)) {
  platform::sync::LockGuard lock(mutex_);
  try {
    open();
  } catch (const platform::sqlite::Error& e) {
    // Damage on the first open is handled as guarded handles it; without a callback, or for other
    // errors, the exception reaches the caller.
    if (!report_ || !e.damaged()) throw;
    moveAside(e.what());
  }
}

JobStore::~JobStore() = default;

void JobStore::open() {
  // The old connection is closed before a new one opens the same file.
  db_.reset();
  db_ = std::make_unique<Database>(file_, kSchema, platform::sqlite::Journal::Rollback);
  // quick_check finds a damaged file now, at open, so its Error can lead to moveAside rather than
  // fail a later request.
  db_->verify();
  // A new history goes on with the ids after the last one given out.
  if (lastId_ > 0) {
    // Only a new file lacks the 'jobs' sequence row: with lastId_ = 41 the next begin there gets
    // id 42, not 1.
    auto st = db_->prepare(
        "INSERT INTO sqlite_sequence(name, seq) SELECT 'jobs', ?1"
        " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'jobs')");
    st.bind(1, static_cast<int64_t>(lastId_)).run();
  }
}

void JobStore::moveAside(const std::string& why) {
  db_.reset();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = file_.string() + ".damaged-" + stamp;
  std::error_code ec;
  // A taken name gets -2, -3 and so on until a free one is found.
  for (int n = 2; std::filesystem::exists(aside, ec); ++n) {
    aside = file_.string() + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  std::filesystem::rename(file_, aside, ec);
  const std::string moved =
      ec ? "could not be moved aside (" + ec.message() + ")" : "moved to " + aside;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    if (!ec) std::filesystem::rename(file_.string() + suffix, aside + suffix, ignored);
  }
  // The file could not be renamed, so it is removed, letting open make a new one; its companions
  // stay where they are.
  if (ec) std::filesystem::remove(file_, ec);
  report_("job history " + file_.string() + " is damaged (" + why + "); " + moved +
          ", a new history begins");
  open();
}

// Runs body; a damaged file is moved aside and body runs once more on the new one.
template <typename Body>
auto JobStore::guarded(Body&& body) -> decltype(body()) {
  platform::sync::LockGuard lock(mutex_);
  try {
    return body();
  } catch (const platform::sqlite::Error& e) {
    if (!report_ || !e.damaged()) throw;
    moveAside(e.what());
  }
  // The retry sits outside the try, so damage on the fresh file reaches the caller rather than
  // moving files aside again.
  return body();
}

uint32_t JobStore::begin(const std::string& printer, const std::string& port,
                         const std::string& document, const std::string& datatype) {
  return guarded([&]() VT_REQUIRES(mutex_) {
    auto st =
        db_->prepare("INSERT INTO jobs(printer, port, document, datatype) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, printer).bind(2, port).bind(3, document).bind(4, datatype);
    st.run();
    // Kept so that a history started by moveAside continues the ids.
    lastId_ = static_cast<uint32_t>(db_->lastInsertRowid());
    return lastId_;
  });
}

void JobStore::finish(const Outcome& job) {
  guarded([&]() VT_REQUIRES(mutex_) {
    // A row made by begin keeps its printer, document, datatype and submitted time; if that row is
    // gone, as after moveAside, it is inserted whole with the given id.
    auto st = db_->prepare(
        "INSERT INTO jobs(id, printer, port, document, datatype, monitor, data, size, status, "
        "state)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
        " ON CONFLICT(id) DO UPDATE SET port = excluded.port, monitor = excluded.monitor,"
        " data = excluded.data, size = excluded.size, status = excluded.status,"
        " state = excluded.state");
    st.bind(1, static_cast<int64_t>(job.id)).bind(2, job.printer).bind(3, job.port);
    st.bind(4, job.document).bind(5, job.datatype).bind(6, job.monitor).bindBlob(7, job.data);
    st.bind(8, static_cast<int64_t>(job.data.size())).bind(9, static_cast<int64_t>(job.status));
    st.bind(10, jobStateName(job.state));
    st.run();
  });
}

void JobStore::abandonUnfinished(uint32_t status) {
  guarded([&]() VT_REQUIRES(mutex_) {
    // Every job still spooling becomes aborted with the given status.
    auto st =
        db_->prepare("UPDATE jobs SET state = 'aborted', status = ?1 WHERE state = 'spooling'");
    st.bind(1, static_cast<int64_t>(status)).run();
  });
}

int JobStore::prune(const JobHistoryBound& bound) {
  return guarded([&]() VT_REQUIRES(mutex_) {
    // Only finished rows go; ?1 keeps the newest maxJobs of them and ?2 drops those older than
    // maxDays, zero turning either off. With maxJobs = 100 and 130 finished rows, the 30 lowest
    // ids are deleted.
    auto st = db_->prepare(
        "DELETE FROM jobs WHERE state <> 'spooling' AND ("
        " (?1 > 0 AND id NOT IN (SELECT id FROM jobs WHERE state <> 'spooling'"
        "                        ORDER BY id DESC LIMIT ?1))"
        " OR (?2 > 0 AND submitted < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ?2 || ' "
        "days')))");
    st.bind(1, static_cast<int64_t>(bound.maxJobs)).bind(2, static_cast<int64_t>(bound.maxDays));
    st.run();
    return db_->changes();
  });
}

int JobStore::purge(uint32_t throughId, uint32_t olderThanDays) {
  return guarded([&]() VT_REQUIRES(mutex_) {
    auto st = db_->prepare(
        "DELETE FROM jobs WHERE state <> 'spooling' AND id <= ?1 AND"
        " (?2 = 0 OR submitted < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ?2 || ' days'))");
    st.bind(1, static_cast<int64_t>(throughId)).bind(2, static_cast<int64_t>(olderThanDays));
    st.run();
    return db_->changes();
  });
}

std::vector<StoredJob> JobStore::finished(uint32_t afterId, std::size_t budget, bool* more) {
  return guarded([&]() VT_REQUIRES(mutex_) {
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
      r.state = jobStateName(job.state);
      r.submitted = job.submitted;
      // Estimated reply size: data and text lengths plus 64 per record.
      std::size_t size = r.data.size() + r.printerName.size() + r.portName.size() +
                         r.documentName.size() + r.datatype.size() + r.monitorName.size() +
                         r.state.size() + r.submitted.size() + 64;
      // The first row is always taken even above budget, so each page advances: budget 1000 with
      // rows of 600 and 600 returns one row and sets more; the caller passes its id as afterId for
      // the next page.
      if (!out.empty() && used + size > budget) {
        *more = true;
        break;
      }
      used += size;
      out.push_back(std::move(job));
    }
    return out;
  });
}

}  // namespace spoolerd
