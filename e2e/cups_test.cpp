// A printer that is also a CUPS queue: the library's initialisation job goes through a private
// CUPS server and the kit's backend to the Spooler service, and the monitor answers as ever; jobs
// printed with lp reach the emulated printer, and lpstat shows what the backend told CUPS.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Veltrane310.h"
#include "platform/errors.h"
#include "platform/message_window.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "testsupport/cups_server.h"
#include "testsupport/test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

namespace fs = std::filesystem;
namespace sp = platform::spooler;

constexpr const char* kMonitor = "MVL Language Monitor";

// The output of a CUPS client run against `cups`; a failing run fails the test.
std::string client(const testsupport::CupsServer& cups, const std::vector<std::string>& argv) {
  std::string output;
  EXPECT_EQ(cups.runClient(argv, &output), 0) << argv[0] << ": " << output << "\nCUPS log:\n" << cups.errorLog();
  return output;
}

// Prints `data` as a raw job with lp; returns the job's name ("K310-1").
std::string lp(const testsupport::CupsServer& cups, const fs::path& file, const std::string& data,
               const std::string& title) {
  std::ofstream(file, std::ios::binary) << data;
  const std::string said = client(cups, {"/usr/bin/lp", "-d", "K310", "-o", "raw", "-t", title, file.string()});
  std::smatch match;
  if (!std::regex_search(said, match, std::regex("request id is (K310-[0-9]+)"))) {
    ADD_FAILURE() << "lp said: " << said;
    return "no job";
  }
  return match[1];
}

// Polls lpstat until `seen` holds for its output (never longer than the deadline); the last
// output goes to `last`.
template <typename Seen>
bool waitForLpstat(const testsupport::CupsServer& cups, const std::vector<std::string>& args, Seen&& seen,
                   std::string* last) {
  std::vector<std::string> argv{"/usr/bin/lpstat"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    cups.runClient(argv, last);
    if (seen(*last)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool holdsWord(const std::string& text, const std::string& word) {
  return std::regex_search(text, std::regex("(^|[^-a-z0-9])" + word + "([^-a-z0-9]|$)"));
}

bool completed(const testsupport::CupsServer& cups, const std::string& job, std::string* last) {
  return waitForLpstat(cups, {"-W", "completed", "-o", "K310"},
                       [&](const std::string& out) { return holdsWord(out, job); }, last);
}

// The text files of the receipts and slips the emulated printer finished, in order.
std::vector<std::string> printedTexts() {
  std::string answer;
  if (!sp::monitorControl(kMonitor, "printed", &answer)) return {};
  std::vector<std::string> texts;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string number, kind, size, image, text;
    if (!(words >> number >> kind >> size >> image >> text)) continue;
    std::ifstream in(text);
    std::stringstream content;
    content << in.rdbuf();
    texts.push_back(content.str());
  }
  return texts;
}

std::string control(const std::string& request) {
  std::string answer;
  EXPECT_TRUE(sp::monitorControl(kMonitor, request, &answer)) << request;
  return answer;
}

// A receipt in the printer's page language: initialise, the text, the cut.
std::string receipt(const std::string& text) { return "\x1b@" + text + "\n\x1dV" + std::string(1, '\0'); }

std::vector<sp::JobRecord> jobRecords() {
  std::vector<sp::JobRecord> records;
  EXPECT_TRUE(sp::enumJobRecords(&records));
  return records;
}

std::string dataOf(const sp::JobRecord& record) { return std::string(record.data.begin(), record.data.end()); }

void routeThroughCups(const std::string& printer, const std::string& queue, const std::string& server) {
  platform::registry::Key key;
  ASSERT_EQ(platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer,
                                          &key),
            0u);
  ASSERT_EQ(key.setString("CUPS Queue", queue), 0u);
  ASSERT_EQ(key.setString("CUPS Server", server), 0u);
}

TEST(CupsPath, InitialisationJobReachesTheMonitorThroughCupsAndTheConnectionWorks) {
  testsupport::TestMachine machine;
  machine.installK310();
  testsupport::CupsServer cups(machine.root());
  cups.addQueue("K310", "LPT1:");
  routeThroughCups("K310", "K310", cups.socketPath());

  const VT_HWND window = VtCreateMessageWindow();
  ASSERT_NE(window, 0u);
  int handle = -1;
  ASSERT_EQ(MVLSystem_Initialize(&handle, "K310", "K310", "LPT1:", nullptr), MVL_OK);

  // The monitor's identification answer shows that it took the job and opened the connection.
  ASSERT_TRUE(waitUntil([&] { return MVL_STAT_GetModelID(handle) > 0; }, 30s))
      << "CUPS log:\n" << cups.errorLog();

  // It came the CUPS way: CUPS ran the job, and the service recorded the same bytes.
  std::vector<platform::spooler::JobRecord> jobs;
  ASSERT_TRUE(platform::spooler::enumJobRecords(&jobs));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].documentName, "My Document");
  EXPECT_EQ(jobs[0].datatype, "RAW");
  EXPECT_EQ(jobs[0].monitorName, "MVL Language Monitor");
  const std::string data(jobs[0].data.begin(), jobs[0].data.end());
  EXPECT_THAT(data, StartsWith("  1234567@MVL System System Initialize LPT1: K160 "));
  EXPECT_THAT(cups.errorLog(), HasSubstr("[Job 1]"));

  // Commands and status on the connection it made.
  ASSERT_EQ(MVL_CMD_OpenCashDrawer(handle), MVL_OK);
  int drawer = 0;
  EXPECT_TRUE(waitUntil(
      [&] { return MVL_STAT_GetCashDrawerStatus(handle, &drawer) == MVL_OK && drawer == 1; }, 10s));

  MVL_REQUEST block{};
  block.message = 0x8001;
  block.window = window;
  ASSERT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("135"), &block), MVL_OK);
  VT_MSG msg{};
  ASSERT_EQ(VtGetMessage(window, &msg, 10000), 1);
  EXPECT_EQ(msg.lParam, reinterpret_cast<intptr_t>(&block));
  EXPECT_EQ(block.pending, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data), "0");

  EXPECT_EQ(MVLSystem_Shutdown(handle), MVL_OK);
  VtDestroyWindow(window);
}

TEST(CupsPath, PortJobGoesToThePrinterOfThatPortOnly) {
  testsupport::TestMachine machine;
  machine.installK310();
  const std::vector<uint8_t> data{'x'};
  platform::spooler::DocInfo1 doc{"doc", std::nullopt, "RAW"};
  EXPECT_FALSE(platform::spooler::submitPortJob("LPT9:", doc, data));
  EXPECT_EQ(platform::lastError(), platform::err::kUnknownPort);
  EXPECT_TRUE(platform::spooler::submitPortJob("LPT1:", doc, data));
}

// lp hands a raw job to the queue; CUPS runs the kit's backend, the emulated printer prints the
// receipt, and lpstat lists the job as completed. The bytes arrive unchanged (the 0xB0 and the
// NUL of the cut included).
TEST(CupsServerQueue, JobPrintedWithLpReachesTheEmulatedPrinterUnchanged) {
  testsupport::TestMachine machine;
  machine.installK310();
  testsupport::CupsServer cups(machine.root());
  cups.addQueue("K310", "LPT1:");
  EXPECT_THAT(client(cups, {"/usr/bin/lpstat", "-v", "K310"}), HasSubstr("veltrane:/LPT1:"));

  const std::string data = receipt("Printed through CUPS \xb0");
  const std::string job = lp(cups, machine.root() / "receipt.bin", data, "cups receipt");
  std::string lpstat;
  ASSERT_TRUE(completed(cups, job, &lpstat)) << lpstat << "\nCUPS log:\n" << cups.errorLog();

  const auto records = jobRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].documentName, "cups receipt");
  EXPECT_EQ(records[0].portName, "LPT1:");
  EXPECT_EQ(records[0].state, "printed");
  EXPECT_EQ(dataOf(records[0]), data);
  const auto texts = printedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], HasSubstr("Printed through CUPS"));
}

// A printer out of paper: the backend's STATE: lines reach CUPS, so lpstat shows media-empty-error
// on the queue while the backend keeps the job and polls the printer; the queue is not stopped,
// even with the error policy stop-printer. Once there is paper the same job prints by itself and
// the reason goes.
TEST(CupsServerQueue, PaperOutShowsInLpstatAndTheKeptJobPrintsOnceThereIsPaper) {
  testsupport::TestMachine machine;
  machine.installK310();
  testsupport::CupsServer cups(machine.root());
  cups.addQueue("K310", "LPT1:");
  client(cups, {"/usr/sbin/lpadmin", "-p", "K310", "-o", "printer-error-policy=stop-printer"});
  control("paper-exhausted on");

  const std::string data = receipt("After the paper came");
  const std::string job = lp(cups, machine.root() / "receipt.bin", data, "waits for paper");
  std::string printer;
  ASSERT_TRUE(waitForLpstat(
      cups, {"-l", "-p", "K310"},
      [](const std::string& out) { return holdsWord(out, "media-empty-error"); }, &printer))
      << printer << "\nCUPS log:\n" << cups.wholeErrorLog();
  EXPECT_THAT(printer, Not(HasSubstr("media-low-report")));
  EXPECT_FALSE(holdsWord(printer, "disabled")) << printer;
  std::string pending = client(cups, {"/usr/bin/lpstat", "-o", "K310"});
  EXPECT_TRUE(holdsWord(pending, job)) << pending;  // kept, not thrown away
  ASSERT_FALSE(jobRecords().empty());
  EXPECT_EQ(jobRecords().back().state, "failed");
  EXPECT_THAT(printedTexts(), Not(testing::Contains(HasSubstr("After the paper came"))));

  control("paper-exhausted off");
  control("paper-low on");
  std::string lpstat;
  ASSERT_TRUE(completed(cups, job, &lpstat)) << lpstat << "\nCUPS log:\n" << cups.errorLog();
  ASSERT_TRUE(waitForLpstat(
      cups, {"-l", "-p", "K310"},
      [](const std::string& out) { return !holdsWord(out, "media-empty-error") && holdsWord(out, "media-low-report"); },
      &printer))
      << printer;
  const auto records = jobRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().state, "printed");
  EXPECT_EQ(dataOf(records.back()), data);
  // Printed once: the cut of the failed run finished a receipt without the text.
  const auto texts = printedTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_THAT(texts.back(), HasSubstr("After the paper came"));
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("After the paper came") != std::string::npos; }),
            1);
}

// Jobs sent while the Spooler service is down: the backend waits, then asks CUPS to run the job
// again at once (exit 7), so once the service is back the first job prints first and once, and the
// later one after it.
TEST(CupsServerQueue, JobSentWhileTheServiceIsDownPrintsOnceItIsUpAheadOfLaterJobs) {
  testsupport::TestMachine machine;
  machine.installK310();
  testsupport::CupsServer cups(machine.root(), {"VELTRANE_BACKEND_WAIT=1"});
  cups.addQueue("K310", "LPT1:");
  machine.stopSpooler();

  const std::string first = receipt("First in the queue");
  const std::string second = receipt("Second in the queue");
  const std::string firstJob = lp(cups, machine.root() / "first.bin", first, "first");
  const std::string secondJob = lp(cups, machine.root() / "second.bin", second, "second");
  // The first job's backend gave up on the service and CUPS ran it again at once.
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string log = cups.wholeErrorLog();
        return std::regex_search(log, std::regex("\\[Job [0-9]+\\] .*stopped with status 7")) &&
               log.find("waiting for the Spooler service") != std::string::npos;
      },
      60s))
      << cups.errorLog();
  std::string printer = client(cups, {"/usr/bin/lpstat", "-p", "K310"});
  EXPECT_FALSE(holdsWord(printer, "disabled")) << printer;  // the queue goes on

  machine.startSpooler();
  std::string lpstat;
  ASSERT_TRUE(completed(cups, secondJob, &lpstat)) << lpstat << "\nCUPS log:\n" << cups.errorLog();
  EXPECT_TRUE(holdsWord(lpstat, firstJob)) << lpstat;
  const auto records = jobRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(dataOf(records[0]), first);
  EXPECT_EQ(dataOf(records[1]), second);
  for (const auto& r : records) EXPECT_EQ(r.state, "printed");
  const auto texts = printedTexts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("First in the queue"));
  EXPECT_THAT(texts[1], HasSubstr("Second in the queue"));
}

}  // namespace
