// The Spooler service under faults and greedy clients: a damaged registry stops its start (the
// file kept), a damaged job history is moved aside and printing goes on, one client cannot
// hold more than its share of the service's memory, and the job history stays bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "fork_child.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/spooler.h"
#include "testsupport/refused_registry_change.h"
#include "testsupport/test_machine.h"

namespace {

namespace err = platform::err;
namespace spooler = platform::spooler;
namespace fs = std::filesystem;
using platform::registry::Key;
using platform::registry::Root;
using Refused = testsupport::RefusedRegistryChange;

constexpr const char* kMonitor = "Test Monitor";
constexpr std::size_t kMiB = 1u << 20;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Ways a database file gets damaged, each applied to a file that was whole.
struct Damage {
  const char* what;
  std::function<std::string(const std::string&)> apply;
};
const Damage kDamages[] = {
    {"not a database at all", [](const std::string&) { return std::string(8192, 'x'); }},
    {"its header kept, the first page overwritten",
     [](const std::string& whole) {
       std::string damaged = whole;
       for (std::size_t i = 100; i < std::min<std::size_t>(damaged.size(), 4096); ++i) {
         damaged[i] = static_cast<char>(0xA5);
       }
       return damaged;
     }},
    {"cut off in its middle",
     [](const std::string& whole) { return whole.substr(0, whole.size() / 2); }},
    {"emptied", [](const std::string&) { return std::string(); }},
};

class SpoolerFailures : public ::testing::Test {
 protected:
  fs::path run() const { return machine_.root() / "run"; }

  void installTestPrinter() {
    fs::path dll = platform::hostPath(platform::systemDirectory() + "\\TESTMON.DLL");
    fs::create_directories(dll.parent_path());
    fs::copy_file(testsupport::buildDirectory() / "lib" / "TESTMON.DLL", dll,
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}))
        << platform::lastError();
    spooler::DriverInfo3 d;
    d.name = "Receipt Driver";
    d.environment = std::string(spooler::kEnvironment);
    d.driverPath = "RASDD.DLL";
    d.dataFile = "K310.DLL";
    d.configFile = "RASDDUI.DLL";
    d.monitorName = kMonitor;
    ASSERT_TRUE(spooler::addPrinterDriver(d)) << platform::lastError();
    ASSERT_TRUE(spooler::addPrinter({"Receipt", "LPT1:", "Receipt Driver", "winprint", "RAW", 1, 1}))
        << platform::lastError();
  }

  // Moves what the write-ahead log holds into the database file and empties the log.
  static void checkpoint(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  static uint32_t printJob(const std::string& data) {
    spooler::Printer p;
    uint32_t job = 0, written = 0;
    EXPECT_TRUE(spooler::openPrinter("Receipt", &p)) << platform::lastError();
    EXPECT_TRUE(spooler::startDocPrinter(p, {"Doc", std::nullopt, "RAW"}, &job));
    EXPECT_TRUE(spooler::writePrinter(
        p, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, &written));
    EXPECT_TRUE(spooler::endDocPrinter(p)) << platform::lastError();
    EXPECT_TRUE(spooler::closePrinter(p));
    return job;
  }

  static std::vector<uint32_t> recordedIds() {
    std::vector<spooler::JobRecord> records;
    EXPECT_TRUE(spooler::enumJobRecords(&records)) << platform::lastError();
    std::vector<uint32_t> ids;
    for (const auto& r : records) ids.push_back(r.jobId);
    return ids;
  }

  testsupport::TestMachine machine_;
};

TEST_F(SpoolerFailures, ADamagedRegistryStopsTheServiceFromStartingAndIsKept) {
  int round = 0;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    const std::string port = "DAMAGE" + std::to_string(++round) + ":";
    machine_.startSpooler();
    ASSERT_TRUE(spooler::addPort(port));
    machine_.stopSpooler();
    // Everything into the file itself, then the file is damaged.
    const fs::path registry = machine_.root() / "registry.db";
    checkpoint(registry);
    const std::string whole = readFile(registry);
    ASSERT_GT(whole.size(), 3 * 4096u);
    const std::string damaged = damage.apply(whole);
    writeFile(registry, damaged);
    fs::remove(run() / "spoolerd.log");

    EXPECT_FALSE(platform::services::startService("Spooler"));
    EXPECT_EQ(platform::lastError(), err::kBadDb);
    platform::services::State state{};
    ASSERT_TRUE(platform::services::queryServiceState("Spooler", &state));
    EXPECT_EQ(state, platform::services::State::Stopped);
    const std::string said = readFile(run() / "spoolerd.log");
    EXPECT_NE(said.find(registry.string()), std::string::npos) << said;
    EXPECT_NE(said.find("damaged"), std::string::npos) << said;
    EXPECT_EQ(readFile(registry), damaged) << "the damaged file is kept for recovery";

    // The person restores the file; the service runs again with its records.
    writeFile(registry, whole);
    machine_.startSpooler();
    std::vector<std::string> ports;
    ASSERT_TRUE(spooler::enumPorts(&ports));
    EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end());
    machine_.stopSpooler();
  }
}

// Emptied under the running service, the registry is damage as well: the service's next change
// is refused with its code, and the service does not start again on it (the file kept empty).
TEST_F(SpoolerFailures, ARegistryEmptiedUnderTheRunningServiceIsDamage) {
  machine_.startSpooler();
  ASSERT_TRUE(spooler::addPort("BEFORE:"));
  const fs::path registry = machine_.root() / "registry.db";
  fs::resize_file(registry, 0);
  EXPECT_FALSE(spooler::addPort("AFTER:"));
  EXPECT_EQ(platform::lastError(), err::kBadDb);
  machine_.stopSpooler();
  fs::remove(run() / "spoolerd.log");

  EXPECT_FALSE(platform::services::startService("Spooler"));
  EXPECT_EQ(platform::lastError(), err::kBadDb);
  const std::string said = readFile(run() / "spoolerd.log");
  EXPECT_NE(said.find("the registry database is damaged: " + registry.string() + ": the file is empty"),
            std::string::npos)
      << said;
  EXPECT_EQ(fs::file_size(registry), 0u);
}

// A registry that refuses the record keys stops the start with its code: a service running
// without them would lose every monitor and printer it is given.
TEST_F(SpoolerFailures, ARegistryThatRefusesTheRecordKeysStopsTheStartWithItsCode) {
  constexpr const char* kMonitors = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
  machine_.startSpooler();
  ASSERT_EQ(platform::registry::deleteTree(Root::LocalMachine, kMonitors), err::kSuccess);
  machine_.stopSpooler();
  fs::remove(run() / "spoolerd.log");
  {
    Refused refused(Refused::Change::AddKey, "Monitors");
    EXPECT_FALSE(platform::services::startService("Spooler"));
    EXPECT_EQ(platform::lastError(), err::kCantWrite);
    platform::services::State state{};
    ASSERT_TRUE(platform::services::queryServiceState("Spooler", &state));
    EXPECT_EQ(state, platform::services::State::Stopped);
    const std::string said = readFile(run() / "spoolerd.log");
    EXPECT_NE(said.find("cannot write the printer records"), std::string::npos) << said;
  }
  machine_.startSpooler();
  Key monitors;
  EXPECT_EQ(Key::open(Root::LocalMachine, kMonitors, &monitors), err::kSuccess);
  machine_.stopSpooler();
}

// A driver whose old record cannot be removed is not replaced: the old record stays whole
// instead of taking the new driver's values over its own.
TEST_F(SpoolerFailures, ADriverRecordThatCannotBeRemovedIsNotReplaced) {
  machine_.startSpooler();
  installTestPrinter();
  std::vector<spooler::DriverInfo3> before;
  ASSERT_TRUE(spooler::enumPrinterDrivers(spooler::kEnvironment, &before));
  ASSERT_EQ(before.size(), 1u);
  spooler::DriverInfo3 update = before[0];
  update.helpFile = "UPDATED.HLP";
  update.dependentFiles = {"UPDATED.DLL"};
  {
    Refused refused(Refused::Change::RemoveKey, update.name);
    EXPECT_FALSE(spooler::addPrinterDriver(update));
    EXPECT_EQ(platform::lastError(), err::kCantWrite);
  }
  std::vector<spooler::DriverInfo3> after;
  ASSERT_TRUE(spooler::enumPrinterDrivers(spooler::kEnvironment, &after));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].helpFile, before[0].helpFile);
  EXPECT_EQ(after[0].dependentFiles, before[0].dependentFiles);
  // Once the registry takes the change again the update goes through.
  ASSERT_TRUE(spooler::addPrinterDriver(update)) << platform::lastError();
  ASSERT_TRUE(spooler::enumPrinterDrivers(spooler::kEnvironment, &after));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].helpFile, "UPDATED.HLP");
  machine_.stopSpooler();
}

// Deleting the default printer when its default value cannot be cleared fails whole: the
// printer stays, still the default, rather than a default that names no printer.
TEST_F(SpoolerFailures, ADefaultThatCannotBeClearedKeepsItsPrinter) {
  machine_.startSpooler();
  installTestPrinter();
  std::string current;
  ASSERT_TRUE(spooler::getDefaultPrinter(&current)) << platform::lastError();
  ASSERT_EQ(current, "Receipt");
  spooler::Printer printer;
  ASSERT_TRUE(spooler::openPrinter("Receipt", &printer));
  {
    Refused refused(Refused::Change::RemoveValue, "DefaultPrinter");
    EXPECT_FALSE(spooler::deletePrinter(printer));
    EXPECT_EQ(platform::lastError(), err::kCantWrite);
  }
  spooler::PrinterInfo2 info;
  EXPECT_TRUE(spooler::getPrinter("Receipt", &info)) << platform::lastError();
  ASSERT_TRUE(spooler::getDefaultPrinter(&current)) << platform::lastError();
  EXPECT_EQ(current, "Receipt");

  EXPECT_TRUE(spooler::deletePrinter(printer)) << platform::lastError();
  EXPECT_TRUE(spooler::closePrinter(printer));
  EXPECT_FALSE(spooler::getDefaultPrinter(&current));
  EXPECT_EQ(platform::lastError(), err::kFileNotFound);
  machine_.stopSpooler();
}

TEST_F(SpoolerFailures, ADamagedJobHistoryIsMovedAsideAndPrintingGoesOn) {
  machine_.startSpooler();
  installTestPrinter();
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    for (int i = 0; i < 40; ++i) printJob("a job of the old history " + std::string(300, 'o'));
    machine_.stopSpooler();
    const fs::path jobs = run() / "jobs.db";
    for (const auto& entry : fs::directory_iterator(run())) {
      if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
        fs::remove(entry.path());
      }
    }
    checkpoint(jobs);
    const std::string damaged = damage.apply(readFile(jobs));
    writeFile(jobs, damaged);

    machine_.startSpooler();  // throws when the service does not start
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(run())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("jobs.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), damaged) << "kept as it was for recovery";
    const std::string log = readFile(run() / "spoolerd.log");
    EXPECT_NE(log.find("job history " + jobs.string() + " is damaged"), std::string::npos) << log;

    const uint32_t job = printJob("after the damage");
    ASSERT_NE(job, 0u);
    EXPECT_EQ(recordedIds(), std::vector<uint32_t>{job});
  }
}

// A client process that opens `documents` printers and writes `each` bytes to each, says how
// many documents took all their bytes (and the code of the first refusal), and holds them
// until told to go.
class Holder {
 public:
  Holder(int documents, std::size_t each) {
    if (::pipe(report_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = forkChild([&] {
      ::close(report_[0]);
      ::close(release_[1]);
      std::vector<spooler::Printer> printers(static_cast<std::size_t>(documents));
      const std::vector<uint8_t> data(each, 'd');
      uint32_t full = 0, refusal = 0;
      for (auto& p : printers) {
        uint32_t job = 0, written = 0;
        if (!spooler::openPrinter("Receipt", &p) ||
            !spooler::startDocPrinter(p, {"Held", std::nullopt, "RAW"}, &job)) {
          return 3;
        }
        if (spooler::writePrinter(p, data, &written) && written == each) {
          ++full;
        } else if (refusal == 0) {
          refusal = platform::lastError();
        }
      }
      const uint32_t out[2] = {full, refusal};
      if (::write(report_[1], out, sizeof out) != sizeof out) return 4;
      char c;
      return ::read(release_[0], &c, 1) == 1 ? 0 : 5;  // until the parent says so
    });
    ::close(report_[1]);
    ::close(release_[0]);
    // Children made later hold copies of these pipes: wait with a bound, release by a byte.
    uint32_t in[2] = {0, 0};
    pollfd ready{report_[0], POLLIN, 0};
    if (::poll(&ready, 1, 60000) == 1 && ::read(report_[0], in, sizeof in) == sizeof in) {
      full_ = in[0];
      refusal_ = in[1];
    }
    ::close(report_[0]);
  }
  ~Holder() { release(); }
  int release() {
    if (pid_ <= 0) return status_;
    (void)!::write(release_[1], "x", 1);
    ::close(release_[1]);
    status_ = exitCodeOf(pid_);
    pid_ = 0;
    return status_;
  }
  uint32_t full() const { return full_; }
  uint32_t refusal() const { return refusal_; }

 private:
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = 0;
  int status_ = -1;
  uint32_t full_ = 0, refusal_ = 0;
};

TEST_F(SpoolerFailures, OneClientCannotHoldMoreThanItsShareOfTheServicesMemory) {
  // The bounds a quarter of their default (16 MiB for one client, 64 MiB for all), and the
  // documents a quarter of 1 MiB: the same case in a quarter of the time.
  Key print;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Print", &print), 0u);
  ASSERT_EQ(print.setDword("ClientSpoolLimit", 4 * kMiB), 0u);
  ASSERT_EQ(print.setDword("TotalSpoolLimit", 16 * kMiB), 0u);
  const std::size_t kDocument = kMiB / 4;
  machine_.startSpooler();
  installTestPrinter();
  Holder greedy(20, kDocument);
  EXPECT_EQ(greedy.full(), 16u);
  EXPECT_EQ(greedy.refusal(), err::kNotEnoughMemory);

  // Other clients have their own share, up to what the service holds in all.
  Holder second(16, kDocument), third(16, kDocument), fourth(16, kDocument);
  EXPECT_EQ(second.full(), 16u);
  EXPECT_EQ(third.full(), 16u);
  EXPECT_EQ(fourth.full(), 16u);
  Holder late(1, 64u << 10);
  EXPECT_EQ(late.full(), 0u);
  EXPECT_EQ(late.refusal(), err::kNotEnoughMemory);
  EXPECT_EQ(late.release(), 0);

  // What a client that went away held is free again.
  EXPECT_EQ(greedy.release(), 0);
  Holder after(4, kDocument);
  EXPECT_EQ(after.full(), 4u);
  for (Holder* h : {&second, &third, &fourth, &after}) EXPECT_EQ(h->release(), 0);

  // A bound set below one whole document still lets one document through.
  machine_.stopSpooler();
  ASSERT_EQ(print.setDword("ClientSpoolLimit", 0), 0u);
  machine_.startSpooler();
  Holder one(2, kMiB);
  EXPECT_EQ(one.full(), 1u);
  EXPECT_EQ(one.refusal(), err::kNotEnoughMemory);
}

TEST_F(SpoolerFailures, TheJobHistoryIsBoundedByCountAndByAge) {
  machine_.startSpooler();
  installTestPrinter();
  Key print;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Print", &print), 0u);

  struct Case {
    const char* what;
    uint32_t count, days;
    int jobs;
    int aged;              // of the records kept so far, the oldest made 400 days old first
    std::size_t expected;  // records afterwards
  };
  const Case cases[] = {
      {"the newest five by count", 5, 0, 8, 0, 5},
      {"no bound keeps everything", 0, 0, 3, 0, 8},
      {"older than thirty days go", 0, 30, 1, 4, 5},
      {"both bounds: the count", 2, 30, 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(print.setDword("JobHistoryCount", c.count), 0u);
    ASSERT_EQ(print.setDword("JobHistoryDays", c.days), 0u);
    const std::vector<uint32_t> before = recordedIds();
    if (c.aged > 0) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((run() / "jobs.db").c_str(), &db), SQLITE_OK);
      sqlite3_busy_timeout(db, 5000);
      for (int i = 0; i < c.aged; ++i) {
        const std::string sql = "UPDATE jobs SET submitted = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
                                "'-400 days') WHERE id = " + std::to_string(before[static_cast<std::size_t>(i)]);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      }
      sqlite3_close(db);
    }
    std::vector<uint32_t> printed;
    for (int i = 0; i < c.jobs; ++i) printed.push_back(printJob("job"));
    const std::vector<uint32_t> after = recordedIds();
    ASSERT_EQ(after.size(), c.expected);
    // What is kept is always the newest.
    EXPECT_EQ(after.back(), printed.back());
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_LT(after[i - 1], after[i]);
    for (int i = 0; i < c.aged; ++i) {
      EXPECT_EQ(std::find(after.begin(), after.end(), before[static_cast<std::size_t>(i)]), after.end());
    }
  }
}

}  // namespace
