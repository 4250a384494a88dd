// The job history on its own: a damaged file, with and without leave to recover, and the bound
// on what is kept.
#include "job_store.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "sqlite_db.h"
#include "testsupport/test_machine.h"

namespace {

namespace fs = std::filesystem;
using spoolerd::JobHistoryBound;
using spoolerd::JobState;
using spoolerd::JobStore;

class JobHistory : public ::testing::Test {
 protected:
  testsupport::TestMachine machine_;
  fs::path file_ = machine_.root() / "jobs.db";
  std::vector<std::string> reports_;
  JobStore::DamageReport report() {
    return [this](const std::string& what) { reports_.push_back(what); };
  }
  static uint32_t printed(JobStore& store, const std::string& document) {
    const uint32_t id = store.begin("P", "LPT1:", document, "RAW");
    store.finish(id, "LPT1:", "", {'x'}, 0, JobState::Printed);
    return id;
  }
  static std::vector<uint32_t> ids(JobStore& store) {
    bool more = false;
    std::vector<uint32_t> out;
    for (const auto& job : store.finished(0, 1u << 20, &more)) out.push_back(job.record.jobId);
    return out;
  }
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
  std::ofstream(file_, std::ios::binary) << std::string(8192, 'x');
  // Listing (no report): the damage is an error, and the file stays where it is.
  try {
    JobStore reader(file_);
    ADD_FAILURE() << "a damaged file opened";
  } catch (const platform::sqlite::Error& e) {
    EXPECT_TRUE(e.damaged()) << e.what();
    EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos) << e.what();
  }
  EXPECT_TRUE(movedAside().empty());

  // The service: moved aside, said, and a new history works.
  JobStore store(file_, report());
  ASSERT_EQ(movedAside().size(), 1u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(movedAside()[0].string()), std::string::npos) << reports_[0];
  const uint32_t id = printed(store, "after");
  EXPECT_EQ(ids(store), std::vector<uint32_t>{id});
}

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
  store.finish(writing, "LPT1:", "", {}, 0, JobState::Printed);
  EXPECT_EQ(ids(store), (std::vector<uint32_t>{done[5], writing}));
}

}  // namespace
