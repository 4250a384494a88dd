// Jobs through the Spooler service: a RAW job reaches the printer's language monitor (a test
// plug-in loaded by the service) and is recorded; the job calls' order and codes; jobs without
// a monitor; a client that goes away mid-job; concurrent clients; malformed requests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "platform/internal/spooler_wire.h"
#include "platform/machine_root.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace {

namespace err = platform::err;
namespace spooler = platform::spooler;
namespace fs = std::filesystem;

// The name the test monitor is registered under; the Receipt driver names it, control() addresses
// it, and job records that went through it carry it.
constexpr const char* kMonitor = "Test Monitor";

// Views the string's characters as bytes without copying, so the span is only good while the
// string it came from lives.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SpoolerJobs : public ::testing::Test {
 protected:
  // The service is started first because every spooler call below goes through it, and the DLL is
  // copied into the machine's system directory before addMonitor names it.
  void SetUp() override {
    machine_.startSpooler();
    fs::path dll = platform::hostPath(platform::systemDirectory() + "\\TESTMON.DLL");
    fs::create_directories(dll.parent_path());
    fs::copy_file(testsupport::buildDirectory() / "lib" / "TESTMON.DLL", dll);
    ASSERT_TRUE(spooler::addMonitor({kMonitor, std::nullopt, "TESTMON.DLL"}))
        << platform::lastError();
    // Two drivers with the same files: one bound to the test monitor, one with an empty monitor
    // name for the tests that print without a monitor.
    addDriver("Receipt Driver", kMonitor);
    addDriver("Plain Driver", "");
    ASSERT_TRUE(spooler::addPrinter(
        {"Receipt", "LPT1:", "Receipt Driver", "winprint", "RAW", 1, 1}));
  }

  // An ASSERT failing here returns only from addDriver, not from SetUp; the failure is still
  // recorded and ends the test.
  static void addDriver(const std::string& name, const std::string& monitor) {
    spooler::DriverInfo3 d;
    d.name = name;
    d.environment = std::string(spooler::kEnvironment);
    d.driverPath = "RASDD.DLL";
    d.dataFile = "K310.DLL";
    d.configFile = "RASDDUI.DLL";
    d.monitorName = monitor;
    ASSERT_TRUE(spooler::addPrinterDriver(d)) << platform::lastError();
  }

  // Sends a text request to the test monitor and returns its answer; on failure the answer stays
  // empty, so the caller's comparison fails too, beside the logged error code.
  static std::string control(const std::string& request) {
    std::string answer;
    EXPECT_TRUE(spooler::monitorControl(kMonitor, request, &answer)) << platform::lastError();
    return answer;
  }

  // The client calls of a whole RAW job, as the library's initialisation job makes them.
  static uint32_t printJob(const std::string& printer, const std::string& data,
                           std::optional<std::string> outputFile = std::nullopt) {
    spooler::Printer p;
    EXPECT_TRUE(spooler::openPrinter(printer, &p)) << platform::lastError();
    uint32_t job = 0;
    EXPECT_TRUE(spooler::startDocPrinter(p, {"My Document", outputFile, "RAW"}, &job))
        << platform::lastError();
    EXPECT_TRUE(spooler::startPagePrinter(p));
    uint32_t written = 0;
    EXPECT_TRUE(spooler::writePrinter(p, bytes(data), &written));
    // A write is expected to take the whole buffer in one call.
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(spooler::endPagePrinter(p));
    EXPECT_TRUE(spooler::endDocPrinter(p)) << platform::lastError();
    EXPECT_TRUE(spooler::closePrinter(p));
    // The id startDocPrinter gave, or 0 if it failed; callers check it is not 0.
    return job;
  }

  // Scans every listed record for the id; nullopt when it is not there yet, which the mid-job test
  // uses to poll.
  static std::optional<spooler::JobRecord> record(uint32_t jobId) {
    std::vector<spooler::JobRecord> records;
    EXPECT_TRUE(spooler::enumJobRecords(&records));
    for (auto& r : records) {
      if (r.jobId == jobId) return r;
    }
    return std::nullopt;
  }

  testsupport::TestMachine machine_;
};

TEST_F(SpoolerJobs, RawJobReachesTheMonitorAndIsRecorded) {
  const std::string text = "  1234567@MVL System System Initialize LPT1: K160 4242\f";
  uint32_t job = printJob("receipt", text);  // printer names ignore case
  ASSERT_NE(job, 0u);

  // "count" is how many jobs the monitor has received since the service started.
  EXPECT_EQ(control("count"), "1");
  // The fields are tab-separated: port, the printer's stored name (Receipt, though the job asked
  // for receipt), job id, document name, datatype, then the data as sent.
  EXPECT_EQ(control("last"),
            "LPT1:\tReceipt\t" + std::to_string(job) + "\tMy Document\tRAW\t" + text);

  auto r = record(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->printerName, "Receipt");
  EXPECT_EQ(r->portName, "LPT1:");
  EXPECT_EQ(r->documentName, "My Document");
  EXPECT_EQ(r->datatype, "RAW");
  EXPECT_EQ(r->monitorName, kMonitor);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), text);
  // A status of 0 marks a job that ended without error.
  EXPECT_EQ(r->status, 0u);
}

TEST_F(SpoolerJobs, JobCallsOutOfOrderFailWithTheirCodes) {
  spooler::Printer p;
  EXPECT_FALSE(spooler::openPrinter("Nobody", &p));
  EXPECT_EQ(platform::lastError(), err::kInvalidPrinterName);
  ASSERT_TRUE(spooler::openPrinter("Receipt", &p));
  // Starts at 99 so the check below shows a refused write sets it to 0 rather than leaving it
  // alone.
  uint32_t written = 99;

  struct Case {
    const char* what;
    std::function<bool()> call;
    uint32_t code;
  };
  // Each call that needs an open document fails before startDocPrinter; a datatype other than RAW
  // is refused at startDocPrinter itself.
  const Case beforeDoc[] = {
      {"write", [&] { return spooler::writePrinter(p, bytes("x"), &written); }, err::kSplNoStartDoc},
      {"start page", [&] { return spooler::startPagePrinter(p); }, err::kSplNoStartDoc},
      {"end page", [&] { return spooler::endPagePrinter(p); }, err::kSplNoStartDoc},
      {"end doc", [&] { return spooler::endDocPrinter(p); }, err::kSplNoStartDoc},
      {"other datatype",
       [&] { return spooler::startDocPrinter(p, {"d", std::nullopt, "NT EMF 1.003"}); },
       err::kInvalidDatatype},
  };
  for (const auto& c : beforeDoc) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(platform::lastError(), c.code) << c.what;
  }
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(spooler::startDocPrinter(p, {"d", std::nullopt, ""}));  // the printer's datatype
  // A second document on a handle whose document is still open is refused.
  EXPECT_FALSE(spooler::startDocPrinter(p, {"d", std::nullopt, "RAW"}));
  EXPECT_EQ(platform::lastError(), err::kInvalidPrinterState);
  EXPECT_TRUE(spooler::endDocPrinter(p));
  EXPECT_TRUE(spooler::closePrinter(p));
  // After closePrinter the handle is no longer open, and calls on it fail with kInvalidHandle.
  EXPECT_FALSE(p.isOpen());
  EXPECT_FALSE(spooler::startPagePrinter(p));
  EXPECT_EQ(platform::lastError(), err::kInvalidHandle);
}

TEST_F(SpoolerJobs, ClosingAPrinterEndsItsDocument) {
  uint32_t job = 0;
  {
    spooler::Printer p;
    ASSERT_TRUE(spooler::openPrinter("Receipt", &p));
    ASSERT_TRUE(spooler::startDocPrinter(p, {"Left open", std::nullopt, "RAW"}, &job));
    uint32_t written = 0;
    ASSERT_TRUE(spooler::writePrinter(p, bytes("abc"), &written));
  }  // the destructor closes it
  // The monitor got the job and its three bytes even though endDocPrinter was never called.
  EXPECT_EQ(control("count"), "1");
  auto r = record(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0u);
  EXPECT_EQ(r->data.size(), 3u);
}

TEST_F(SpoolerJobs, AClientThatGoesAwayMidJobHasItsJobDiscarded) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The child opens a document and leaves, so the service sees its connection drop with the
  // document still open.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    spooler::Printer p;
    uint32_t job = 0, written = 0;
    bool ok = spooler::openPrinter("Receipt", &p) &&
              spooler::startDocPrinter(p, {"Orphan", std::nullopt, "RAW"}, &job) &&
              spooler::writePrinter(p, bytes("half a job"), &written);
    if (!ok) job = 0;
    (void)!::write(pipeFds[1], &job, sizeof job);
    // _exit skips the Printer destructor, which would otherwise close the printer and end the
    // document as in the test above.
    _exit(0);  // no end of document, no close
  }
  ::close(pipeFds[1]);
  uint32_t job = 0;
  // The child's write end was closed in the parent, so this read returns what the child wrote.
  ASSERT_EQ(::read(pipeFds[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_NE(job, 0u);

  // The service notices the closed connection on its own time.
  std::optional<spooler::JobRecord> r;
  // Up to 1000 tries 5 ms apart, about 5 s, for the record to appear.
  for (int i = 0; i < 1000 && !(r = record(job)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(r);
  // The record keeps the bytes written but is marked aborted, and the monitor count of 0 shows the
  // monitor never received it.
  EXPECT_EQ(r->status, err::kOperationAborted);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "half a job");
  EXPECT_EQ(control("count"), "0");
}

TEST_F(SpoolerJobs, WithoutAMonitorTheJobGoesToThePortOrTheOutputFile) {
  ASSERT_TRUE(spooler::addPrinter({"Plain", "LPT2:", "Plain Driver", "winprint", "RAW", 1, 1}));
  uint32_t toPort = printJob("Plain", "first ");
  printJob("Plain", "second");
  // The port's output lands in a file under the run directory, the colon of LPT2: written as %3A;
  // both jobs are appended in order.
  std::ifstream port(platform::runDirectory() / "ports" / "LPT2%3A");
  std::stringstream portText;
  portText << port.rdbuf();
  EXPECT_EQ(portText.str(), "first second");
  EXPECT_EQ(record(toPort)->monitorName, "");

  // A named output file takes the job instead of the printer's port (and monitor).
  const fs::path out = machine_.root() / "out.prn";
  // Receipt has a monitor, yet with an output file named the monitor's count stays 0.
  printJob("Receipt", "to a file", out.string());
  std::ifstream file(out);
  std::stringstream fileText;
  fileText << file.rdbuf();
  EXPECT_EQ(fileText.str(), "to a file");
  EXPECT_EQ(control("count"), "0");
}

TEST_F(SpoolerJobs, AFailingMonitorFailsTheJobAndItsRecordSaysWhy) {
  // Makes the test monitor refuse to open; the refusal surfaces only at endDocPrinter, after start
  // and write have succeeded.
  control("refuse-open on");
  spooler::Printer p;
  ASSERT_TRUE(spooler::openPrinter("Receipt", &p));
  uint32_t job = 0, written = 0;
  ASSERT_TRUE(spooler::startDocPrinter(p, {"Refused", std::nullopt, "RAW"}, &job));
  ASSERT_TRUE(spooler::writePrinter(p, bytes("data"), &written));
  EXPECT_FALSE(spooler::endDocPrinter(p));
  EXPECT_EQ(platform::lastError(), err::kGenFailure);
  EXPECT_EQ(record(job)->status, err::kGenFailure);
}

TEST_F(SpoolerJobs, ConcurrentClientsAllReachTheMonitor) {
  constexpr int kThreads = 4, kJobs = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread prints five jobs with data of its own (t*10+j); printJob keeps no state in the
    // fixture, so the threads share nothing there.
    threads.emplace_back([t] {
      for (int j = 0; j < kJobs; ++j) printJob("Receipt", "job " + std::to_string(t * 10 + j));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(control("count"), std::to_string(kThreads * kJobs));
  std::vector<spooler::JobRecord> records;
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kJobs));
  for (const auto& r : records) EXPECT_EQ(r.status, 0u);
}

TEST_F(SpoolerJobs, JobRecordsTellTheirStateAndAreListedUntilPurged) {
  const uint32_t first = printJob("Receipt", "one");
  const uint32_t second = printJob("Receipt", "two");
  const uint32_t third = printJob("Receipt", "three");
  std::vector<spooler::JobRecord> records;
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.state, "printed");
    // Submission times are UTC, ending in Z.
    EXPECT_EQ(r.submitted.back(), 'Z') << r.submitted;
  }
  uint32_t removed = 99;
  // Every id up to the maximum, but only records at least a day old: none of these qualify, so 0
  // is removed.
  ASSERT_TRUE(spooler::purgeJobRecords(0xFFFFFFFFu, 1, &removed)) << platform::lastError();
  EXPECT_EQ(removed, 0u) << "none is a day old";
  // With 0 days there is no age condition, and the id bound is inclusive: first and second go,
  // third stays.
  ASSERT_TRUE(spooler::purgeJobRecords(second, 0, &removed)) << platform::lastError();
  EXPECT_EQ(removed, 2u);
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].jobId, third);
  ASSERT_TRUE(spooler::purgeJobRecords(0xFFFFFFFFu, 0));
  ASSERT_TRUE(spooler::enumJobRecords(&records));
  EXPECT_TRUE(records.empty());
  // Ids go on after a purge: a job never takes the id of a purged one.
  EXPECT_GT(printJob("Receipt", "four"), third);
  // first is otherwise unused; it only has to be a real job.
  EXPECT_NE(first, 0u);
}

TEST_F(SpoolerJobs, MonitorControlOfAnUnknownMonitorFails) {
  std::string answer;
  EXPECT_FALSE(spooler::monitorControl("No Such Monitor", "count", &answer));
  EXPECT_EQ(platform::lastError(), err::kInvalidPrintMonitor);
}

TEST_F(SpoolerJobs, MalformedRequestsNeverBringTheServiceDown) {
  namespace wire = spooler::wire;
  // Builds a raw request body from the listed bytes, bypassing the library's encoding.
  auto frame = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
  const std::vector<uint8_t> requests[] = {
      {},                                         // no operation code
      frame({0xFF, 0xFF}),                        // unknown operation
      frame({10, 0, 0xFF, 0xFF, 0xFF, 0x7F}),     // open printer, text longer than the frame
      frame({10, 0, 1, 0, 0, 0, 'A', 'x'}),       // a byte left over
      frame({13, 0, 1, 0, 0, 0}),                 // write without its data
      frame({11, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}),  // start doc, bad optional flag
      frame({61, 0, 1, 0, 0, 0}),                 // purge jobs without its age
  };
  // Each malformed request goes on a connection of its own; the service answers each one rather
  // than dropping it.
  for (const auto& request : requests) {
    int fd = wire::connectUnix(wire::socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wire::sendFrame(fd, request));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(wire::recvFrame(fd, &reply));
    wire::Reader r(reply);
    // The reply's first field is a result code, not 0 for every request here.
    EXPECT_NE(r.u32(), 0u);
    ::close(fd);
  }
  // A frame above the bound ends that connection, not the service.
  int fd = wire::connectUnix(wire::socketPath());
  ASSERT_GE(fd, 0);
  const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::write(fd, huge, 4), 4);
  std::vector<uint8_t> reply;
  // The service closes the connection instead of waiting for that many bytes, so no reply frame
  // comes.
  EXPECT_FALSE(wire::recvFrame(fd, &reply));
  ::close(fd);

  // After all of these the service still prints a normal job.
  EXPECT_NE(printJob("Receipt", "still here"), 0u);
}

}  // namespace
