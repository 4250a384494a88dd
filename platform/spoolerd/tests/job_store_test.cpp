// The job history on its own: a damaged file, with and without leave to recover, and the bound
// on what is kept.
#include "job_store.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/errors.h"
#include "platform/internal/sqlite_db.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;
using spoolerd::JobHistoryBound;
using spoolerd::JobState;
using spoolerd::JobStore;

// Each test gets its own TestMachine root holding a jobs.db file, plus a list that collects every
// damage report the store makes.
class JobHistory : public ::testing::Test {
 protected:
  testsupport::TestMachine machine_;
  // Declared after machine_, so machine_ is already constructed when root() is called here;
  // swapping the two members would break this.
  fs::path file_ = machine_.root() / "jobs.db";
  std::vector<std::string> reports_;
  // Handing this callable to JobStore is what permits recovery: without it, damage is thrown
  // (first test). Each report is appended to reports_ so tests can count them and read the moved
  // file's path.
  JobStore::DamageReport report() {
    return [this](const std::string& what) { reports_.push_back(what); };
  }
  // Begins a job on printer "P", port "LPT1:", then finishes it with one byte of data and state
  // Printed. Returns the id that begin assigned, so tests can compare ids.
  static uint32_t printed(JobStore& store, const std::string& document) {
    const uint32_t id = store.begin("P", "LPT1:", document, "RAW");
    const uint8_t data[] = {'x'};
    store.finish({id, "P", "LPT1:", document, "RAW", "", data, 0, JobState::Printed});
    return id;
  }
  // The bound of 1u << 20 (1048576) is far above the few jobs any test makes, so one call lists
  // them all and more is not checked.
  static std::vector<uint32_t> ids(JobStore& store) {
    bool more = false;
    std::vector<uint32_t> out;
    for (const auto& job : store.finished(0, 1u << 20, &more)) out.push_back(job.record.jobId);
    return out;
  }
  // A prefix test via rfind(…, 0). Names containing "-wal" or "-shm" are skipped so a moved
  // database counts once even when its SQLite side files were moved with it.
  std::vector<fs::path> movedAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(machine_.root())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("jobs.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(JobHistory, ADamagedFileIsMovedAsideOnlyWhenTheStoreMayRecover) {
  // 8192 bytes of 'x' are not a SQLite database, so opening the file has to detect damage.
  std::ofstream(file_, std::ios::binary) << std::string(8192, 'x');
  // Listing (no report): the damage is an error, and the file stays where it is.
  try {
    // Constructed with no report callback, the store has to throw a damaged() error naming the
    // file, and leave the file where it is.
    JobStore reader(file_);
    ADD_FAILURE() << "a damaged file opened";
  } catch (const platform::sqlite::Error& e) {
    EXPECT_TRUE(e.damaged()) << e.what();
    EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(movedAside().empty());

  // The service: moved aside, said, and a new history works.
  JobStore store(file_, report());
  // With the callback, the same file is moved aside exactly once and reported once, and the report
  // names the moved copy's path.
  ASSERT_EQ(movedAside().size(), 1u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(movedAside()[0].string()), std::string::npos) << reports_[0];
  const uint32_t id = printed(store, "after");
  EXPECT_EQ(ids(store), std::vector<uint32_t>{id});
}

TEST_F(JobHistory, DamageMetWhileInUseKeepsTheJobsBeingWrittenAndTheirIds) {
  JobStore store(file_, report());
  for (int i = 0; i < 3; ++i) printed(store, "before");
  // Begun but not finished: the test checks that this in-progress job survives the recovery.
  const uint32_t writing = store.begin("P", "LPT1:", "being written", "RAW");
  // Another writer fills the file with pages this store has never read; then they are damaged.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // 40 rows of 3000 zero bytes each add about 120000 bytes, on pages the store never read, so the
  // damage is met only on a later read.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO jobs(printer, port, document, datatype, data, state)"
                           " VALUES('P', 'LPT1:', 'filler', 'RAW', zeroblob(3000), 'printed')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // TRUNCATE copies the write-ahead log into the main file, so the overwrite below hits the rows
  // rather than a log beside it.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    // Keeps the first 3 * 4096 = 12288 bytes and overwrites everything after them with one fill
    // byte, up to the file's current size.
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 4096);
    const std::string garbage(static_cast<std::size_t>(fs::file_size(file_)) - 3 * 4096, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  bool more = false;
  // The first read after the damage recovers in place: an empty new history, one report and one
  // moved copy.
  EXPECT_TRUE(store.finished(0, 1u << 20, &more).empty()) << "the new history is empty";
  ASSERT_EQ(reports_.size(), 1u);
  ASSERT_EQ(movedAside().size(), 1u);

  // The job begun before the damage is recorded whole when it ends, and ids go on.
  store.finish({writing, "P", "LPT1:", "being written", "RAW", "", {}, 0, JobState::Printed});
  const uint32_t next = printed(store, "after");
  EXPECT_EQ(next, writing + 1);
  const auto kept = store.finished(0, 1u << 20, &more);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].record.jobId, writing);
  EXPECT_EQ(kept[0].record.documentName, "being written");
  EXPECT_EQ(kept[0].record.printerName, "P");
  EXPECT_EQ(kept[1].record.jobId, next);
}

// The cases run in order on one store, each starting from what the previous case left. {4, 0}
// takes the six down to four (2 removed), {4, 30} removes nothing more, and {1, 0} removes 3 more,
// leaving done[5].
TEST_F(JobHistory, PruningKeepsTheNewestAndNeverAJobBeingWritten) {
  JobStore store(file_, report());
  std::vector<uint32_t> done;
  for (int i = 0; i < 6; ++i) done.push_back(printed(store, "d"));
  const uint32_t writing = store.begin("P", "LPT1:", "still writing", "RAW");
  struct Case {
    JobHistoryBound bound;
    int removed;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {{0, 0}, 0, done},
      {{4, 0}, 2, {done[2], done[3], done[4], done[5]}},
      {{4, 30}, 0, {done[2], done[3], done[4], done[5]}},
      {{1, 0}, 3, {done[5]}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.prune(c.bound), c.removed);
    EXPECT_EQ(ids(store), c.kept);
  }
  store.finish({writing, "P", "LPT1:", "still writing", "RAW", "", {}, 0, JobState::Printed});
  // Pruning down to one job left the job being written untouched: once finished, it is listed
  // after done[5].
  EXPECT_EQ(ids(store), (std::vector<uint32_t>{done[5], writing}));
}

// Purging by id and by age: only finished jobs go, a job being written stays whatever it asks.
TEST_F(JobHistory, PurgeRemovesFinishedJobsUpToAnIdAndOlderThanAnAge) {
  // The cases below run in order on one store and need both limits at once. {all, 20}: nothing is
  // that old, so 0 go. {done[0], 5}: 1 goes. {done[3], 5}: only done[1] is both old and in range.
  // {done[3], 0}: age 0 takes the new done[2] and done[3]. {0, 0}: no id is at or below 0. {all,
  // 0}: the last two go.
  JobStore store(file_, report());
  std::vector<uint32_t> done;
  for (int i = 0; i < 6; ++i) done.push_back(printed(store, "d"));
  const uint32_t writing = store.begin("P", "LPT1:", "still writing", "RAW");
  {
    // The first two were submitted ten days ago.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Rewrites the rows directly: done[0] and done[1] move ten days back, and the unfinished job's
    // state is set to 'spooling'.
    const std::string age = "UPDATE jobs SET submitted = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 days')"
                            " WHERE id IN (" + std::to_string(done[0]) + "," + std::to_string(done[1]) + ")";
    EXPECT_EQ(sqlite3_exec(db, age.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("UPDATE jobs SET state = 'spooling' WHERE id = " + std::to_string(writing)).c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  bool more = false;
  const auto listed = store.finished(0, 1u << 20, &more);
  // Six rows: the spooling job is not among the finished ones.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].record.state, "printed");
  EXPECT_EQ(listed[0].record.submitted, listed[0].submitted);
  // The format "%Y-%m-%dT%H:%M:%fZ" is 4+1+2+1+2+1+2+1+2+1+6+1 = 24 characters, since %f writes
  // seconds with three decimals.
  EXPECT_EQ(listed[0].record.submitted.size(), 24u) << listed[0].record.submitted;  // ...T08:00:00.000Z
  // Same-width timestamps compare as text in time order, so the backdated done[0] sorts before
  // done[2].
  EXPECT_LT(listed[0].record.submitted, listed[2].record.submitted);

  // The largest uint32_t, so every id is at or below it.
  const uint32_t all = 0xFFFFFFFFu;
  struct Case {
    uint32_t throughId;
    uint32_t olderThanDays;
    int removed;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {all, 20, 0, done},
      {done[0], 5, 1, {done[1], done[2], done[3], done[4], done[5]}},
      {done[3], 5, 1, {done[2], done[3], done[4], done[5]}},
      {done[3], 0, 2, {done[4], done[5]}},
      {0, 0, 0, {done[4], done[5]}},
      {all, 0, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("through " + std::to_string(c.throughId) + ", older than " + std::to_string(c.olderThanDays));
    EXPECT_EQ(store.purge(c.throughId, c.olderThanDays), c.removed);
    EXPECT_EQ(ids(store), c.kept);
  }
  // After every purge, including the one with no limits, the spooling job is still there; once
  // finished as Failed it is the only row and reads "failed".
  store.finish({writing, "P", "LPT1:", "still writing", "RAW", "", {}, 28, JobState::Failed});
  const auto last = store.finished(0, 1u << 20, &more);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].record.jobId, writing);
  EXPECT_EQ(last[0].record.state, "failed");
}

}  // namespace
