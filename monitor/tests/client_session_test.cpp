// The connection server, driven in-process with a client of the exchange's own: every command
// taken and answered, answers to every connection of a port, MICR reads and claims, malformed
// texts, and every way a connection ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "answers.h"
#include "exchange/names.h"
#include "monitor.h"
#include "platform/machine_root.h"
#include "support/test_client.h"
#include "testsupport/test_machine.h"

namespace {

using namespace std::chrono_literals;
using mvltest::Record;
using mvltest::TestClient;
using mvltest::fakeThreadId;
namespace text = mvltest::text;
namespace code = mvlmon::code;

std::vector<uint8_t> codesOf(const std::vector<Record>& records) {
  std::vector<uint8_t> codes;
  for (const Record& r : records) codes.push_back(r.code);
  return codes;
}

template <typename Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds bound = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MonitorServer : public ::testing::Test {
 protected:
    // A short slow-reader bound: passing it must only be logged, never lose an answer.
  MonitorServer() : monitor_(mvlmon::MonitorOptions{machine_.root() / "run" / "mvlmon.log", {}, 20ms, {}}) {}

  // A client whose connection the monitor opened; the initial answers are already read.
  std::unique_ptr<TestClient> connect(const std::string& port, uint32_t tid, const std::string& spoolerPort = "") {
    auto client = std::make_unique<TestClient>(port, tid);
    EXPECT_TRUE(monitor_.initialize(spoolerPort.empty() ? port : spoolerPort, text::initialize(port, tid)));
    EXPECT_TRUE(client->waitFor(code::kStatus));
    client->drain(0ms);
    return client;
  }

  // Sends a command, then a printer-status request as a fence: everything answered before the
  // fence's own answer belongs to the command.
  std::vector<Record> answersTo(TestClient& client, const std::string& commandText) {
    client.send(commandText);
    EXPECT_TRUE(client.commandTaken());
    client.send(text::realTimePrinterStatus(client.threadId()));
    EXPECT_TRUE(client.waitFor(code::kPrinterStatus)) << mvlmon::printable(commandText);
    std::vector<Record> before(client.kept().begin(), client.kept().end());
    client.drain(0ms);
    return before;
  }

  std::string logText() {
    std::ifstream file(machine_.root() / "run" / "mvlmon.log");
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
  }

  testsupport::TestMachine machine_;
  mvlmon::Monitor monitor_;
};

TEST_F(MonitorServer, InitializationAnswersIntoTheSectionOfTheConnectionsNames) {
  // The client made the objects by the library's names; the answers arrive there.
  TestClient client("LPT1:", fakeThreadId(1));
  ASSERT_TRUE(monitor_.initialize("LPT1:", text::initialize("LPT1:", fakeThreadId(1))));
  const auto batch = client.readBatch(5s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<uint8_t>{0, 5, 0x31, 5, 0x02, 5, 0x15, 1, 0x00, 0x00, 0x60, 0x03}));

  // A second Initialize of the same connection is answered the same way, by the same server.
  ASSERT_TRUE(monitor_.initialize("LPT1:", text::initialize("LPT1:", fakeThreadId(1))));
  EXPECT_EQ(client.readBatch(5s), batch);
  EXPECT_EQ(monitor_.connections().size(), 1u);
}

TEST_F(MonitorServer, MonitorCreatesTheObjectsWhenTheLibraryHasNot) {
  ASSERT_TRUE(monitor_.initialize("LPT1:", text::initialize("LPT1:", fakeThreadId(2))));
  TestClient client("LPT1:", fakeThreadId(2));  // opens what the monitor made
  EXPECT_TRUE(client.waitFor(code::kReady));
}

TEST_F(MonitorServer, EveryCommandIsTakenAndAnswered) {
  const uint32_t tid = fakeThreadId(3);
  auto client = connect("LPT1:", tid);
  struct Step {
    std::string command;
    std::vector<uint8_t> codes;  // answers expected before the fence
    std::string firstText;       // text of the first answer, when it has one
  };
  const std::vector<Step> steps = {
      {text::claimMicr(tid), {code::kClaimed}, std::to_string(tid)},
      {text::micrSetException(22, 14, 14, tid), {}, ""},
      {text::micrSetAndStoreParseParams("\"S018A\"", tid), {}, ""},
      {text::micrSetParseParams("\"S 018 A\"", tid), {}, ""},
      {text::micrReadException(22, tid), {code::kMicrException}, ""},
      {text::micrReRead(tid), {code::kMicrReRead}, ""},
      {text::micrReadAndEject(tid), {}, ""},  // waits for a cheque
      {text::realTimeRequest("CancelSlipWaiting", tid), {}, ""},
      {text::realTimeRequest("RecoverRestart", tid), {}, ""},
      {text::realTimeRequest("RecoverClear", tid), {}, ""},
      {text::releaseMicr(tid), {code::kReleased}, std::to_string(tid)},
      {text::releaseMicr(tid), {code::kReleaseRefused}, std::to_string(tid)},
      {text::openCashDrawer(1, tid), {code::kStatus}, ""},
      {text::openCashDrawer(2, tid), {}, ""},
      {text::generateTone(tid), {}, ""},
      {text::knifeCut(tid), {}, ""},
      {text::selectSlipStation(tid), {code::kStatus}, ""},
      {text::selectReceiptStation(tid), {code::kStatus}, ""},
      {text::writeRawData("\"0A 0A\"", "", tid), {}, ""},
      {text::writeRemoteDiagnostics("128 \"40\"", tid), {}, ""},
      {text::readRemoteDiagnostics("131", tid), {code::kDiagnostics}, "40"},
      {text::readRemoteDiagnostics("135", tid), {code::kDiagnostics}, "1"},
      {text::realTimeStatus("Printer", tid), {code::kRealTimeStatus}, ""},
      {text::realTimeStatus("Offline", tid), {code::kRealTimeStatus}, ""},
      {text::realTimeStatus("Error", tid), {code::kRealTimeStatus}, ""},
      {text::realTimeStatus("PaperLow", tid), {code::kRealTimeStatus}, ""},
      {text::realTimeStatus("Slip", tid), {code::kRealTimeStatus}, ""},
      {text::realTimeStatus("PaperJam", tid), {code::kRealTimeStatus}, ""},
      {text::resumePrinter(tid), {}, ""},
      {text::resetPrinter(tid), {}, ""},
      {text::timeoutReset(tid), {}, ""},
      {text::initialize("LPT1:", tid), {code::kReady, code::kIdentification, code::kIdentification,
                                         code::kIdentification, code::kStatus}, ""},
  };
  for (const Step& step : steps) {
    const std::vector<Record> answers = answersTo(*client, step.command);
    EXPECT_EQ(codesOf(answers), step.codes) << mvlmon::printable(step.command);
    if (!step.firstText.empty() && !answers.empty()) {
      EXPECT_EQ(answers[0].text, step.firstText);
    }
  }
  client->send(text::shutdown(tid));
  EXPECT_TRUE(eventually([&] { return monitor_.connections().empty(); }));

  const std::string log = logText();
  EXPECT_NE(log.find("<- \"1234567@MVL Veltrane Command KnifeCut " + std::to_string(tid) + "<FF>\""), std::string::npos);
  EXPECT_NE(log.find("-> 5 bytes [01 04 00 60 03] status 04 00 60 03"), std::string::npos);
}

TEST_F(MonitorServer, ScenarioEventReachesEveryConnectionOfThePortAsAStatusBlock) {
  auto a = connect("LPT1:", fakeThreadId(10));
  auto b = connect("LPT1:", fakeThreadId(11));
  auto other = connect("LPT2:", fakeThreadId(12));

  const mvlmon::ControlAnswer answer = monitor_.control("--port LPT1: paper-low on");
  EXPECT_EQ(answer.code, 0u) << answer.text;
  for (TestClient* client : {a.get(), b.get()}) {
    const auto status = client->waitFor(code::kStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->operands, (std::vector<uint8_t>{0x00, 0x00, 0x61, 0x03}));
  }
  EXPECT_TRUE(answersTo(*other, text::generateTone(other->threadId())).empty());

  // Record 20 and record 25 go the same way.
  EXPECT_EQ(monitor_.control("--port LPT1: status-invalid").code, 0u);
  EXPECT_EQ(monitor_.control("--port LPT1: communication lost").code, 0u);
  for (TestClient* client : {a.get(), b.get()}) {
    EXPECT_TRUE(client->waitFor(code::kStatusInvalid));
    const auto communication = client->waitFor(code::kCommunication);
    ASSERT_TRUE(communication);
    EXPECT_EQ(communication->operands, std::vector<uint8_t>{0}) << "0: the link is down";
  }
  EXPECT_EQ(monitor_.control("--port LPT1: communication back").code, 0u);
  for (TestClient* client : {a.get(), b.get()}) {
    const auto communication = client->waitFor(code::kCommunication);
    ASSERT_TRUE(communication);
    EXPECT_EQ(communication->operands, std::vector<uint8_t>{1}) << "1: the link is back";
  }
}

TEST_F(MonitorServer, MicrReadWaitsForAChequeThenAnswersItsLine) {
  const uint32_t tid = fakeThreadId(20);
  auto client = connect("LPT1:", tid);
  answersTo(*client, text::claimMicr(tid));
  EXPECT_TRUE(answersTo(*client, text::micrReadAndEject(tid)).empty());  // nothing yet

  // While the read waits, the connection still answers.
  EXPECT_EQ(codesOf(answersTo(*client, text::realTimeStatus("Slip", tid))), std::vector<uint8_t>{code::kRealTimeStatus});

  EXPECT_EQ(monitor_.control("cheque T021000021T 0012345678O").code, 0u);
  const auto line = client->waitFor(code::kMicrRead);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "T021000021T 0012345678O");
  // The cheque came in and went out again: two status blocks, slip present then gone.
  std::vector<uint8_t> slipBytes;
  for (const Record& r : client->drain()) {
    if (r.code == code::kStatus) slipBytes.push_back(r.operands[2]);
  }
  EXPECT_EQ(slipBytes, (std::vector<uint8_t>{0x00, 0x60}));
}

TEST_F(MonitorServer, ClaimIsAnsweredWithTheThreadIdAndASecondClaimerIsToldTheOwner) {
  const uint32_t first = fakeThreadId(30);
  const uint32_t second = fakeThreadId(31);
  auto a = connect("LPT1:", first);
  auto b = connect("LPT1:", second);

  a->send(text::claimMicr(first));
  const auto granted = a->waitFor(code::kClaimed);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->text, std::to_string(first));
  // The other connection of the port hears of the claim too.
  const auto heard = b->waitFor(code::kClaimed);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->text, std::to_string(first));

  const std::vector<Record> refused = answersTo(*b, text::claimMicr(second));
  ASSERT_EQ(codesOf(refused), std::vector<uint8_t>{code::kClaimRefused});
  EXPECT_EQ(refused[0].text, std::to_string(first));
  EXPECT_TRUE(answersTo(*a, text::generateTone(first)).empty());  // a refusal stays with its caller
}

TEST_F(MonitorServer, MalformedTextIsIgnoredAndTheNextCommandWorks) {
  const uint32_t tid = fakeThreadId(40);
  auto client = connect("LPT1:", tid);
  auto sectionOf = [](const std::string& commandText, int lengthDelta) {
    std::vector<uint8_t> section(1 + commandText.size() - 2);
    section[0] = static_cast<uint8_t>(commandText.size() - 2 + static_cast<std::size_t>(lengthDelta));
    std::copy(commandText.begin() + 2, commandText.end(), section.begin() + 1);
    return section;
  };
  std::string noFormFeed = text::knifeCut(tid);
  noFormFeed.back() = ' ';
  std::string highByte = text::writeRawData("\"\xFF\"", "", tid);
  const std::vector<std::vector<uint8_t>> bad = {
      sectionOf(noFormFeed, 0),
      sectionOf(text::knifeCut(tid), 3),
      sectionOf("  1234567@MVL Veltrane Command Explode " + std::to_string(tid) + "\x0C", 0),
      sectionOf(highByte, 0),
      sectionOf(text::knifeCut(tid + 1), 0),
  };
  for (const auto& section : bad) {
    client->sendRaw(section);
    EXPECT_TRUE(client->commandTaken());
    EXPECT_EQ(codesOf(answersTo(*client, text::readRemoteDiagnostics("135", tid))),
              (std::vector<uint8_t>{code::kDiagnostics}));
  }
  EXPECT_EQ(monitor_.connections().size(), 1u);
  EXPECT_NE(logText().find("malformed command ignored"), std::string::npos);
}

TEST_F(MonitorServer, AnswersWaitForTheLibraryToTakeThePreviousBatch) {
  // A live thread of this process: only a reader the monitor can watch is waited for.
  auto client = connect("LPT1:", platform::currentThreadId());
  // Two status changes while the client reads nothing for longer than the slow-reader bound:
  // the second batch must neither overwrite the first nor be dropped.
  monitor_.control("paper-low on");
  ASSERT_TRUE(eventually([&] { return client->answerEvent().isSet(); }));
  monitor_.control("paper-exhausted on");
  ASSERT_TRUE(eventually([&] { return logText().find("answer waits") != std::string::npos; }));
  const auto first = client->readBatch(1s);
  const auto second = client->readBatch(1s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (std::vector<uint8_t>{1, 0x00, 0x00, 0x61, 0x03}));
  EXPECT_EQ(*second, (std::vector<uint8_t>{1, 0x00, 0x00, 0x65, 0x03}));
}

TEST_F(MonitorServer, ShutdownCommandEndsTheConnectionAndLeavesNothing) {
  const uint32_t tid = fakeThreadId(60);
  {
    auto client = connect("LPT1:", tid);
    client->send(text::shutdown(tid));
    EXPECT_TRUE(eventually([&] { return monitor_.connections().empty(); }));
  }
  // Once both sides have closed them, the objects are gone.
  EXPECT_TRUE(eventually([] { return std::filesystem::is_empty(platform::objectDirectory()); }));
}

TEST_F(MonitorServer, ConnectionOfAProcessThatIsGoneEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto tid = static_cast<uint32_t>(child);  // the child's only thread
  TestClient client("LPT1:", tid);
  ASSERT_TRUE(monitor_.initialize("LPT1:", text::initialize("LPT1:", tid)));
  ASSERT_EQ(monitor_.connections().size(), 1u);
  EXPECT_EQ(monitor_.connections()[0].processId, tid);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return monitor_.connections().empty(); }));
}

// A connection belongs to one thread: it ends with that thread while its process lives on, and
// the serving mutex the library watches is free from then on.
TEST_F(MonitorServer, ConnectionOfAThreadThatIsGoneEnds) {
  std::promise<uint32_t> started;
  std::promise<void> end;
  std::thread owner([&] {
    started.set_value(platform::currentThreadId());
    end.get_future().wait();
  });
  const uint32_t tid = started.get_future().get();
  auto client = connect("LPT1:", tid);
  ASSERT_EQ(monitor_.connections().size(), 1u);
  EXPECT_EQ(monitor_.connections()[0].processId, platform::currentProcessId());
  std::unique_ptr<platform::Mutex> serving;
  EXPECT_TRUE(eventually([&] {
    serving = platform::Mutex::open(exchange::servingMutexName("LPT1:", std::to_string(tid)));
    return serving != nullptr;
  }));
  ASSERT_TRUE(serving);
  platform::Waitable* objects[] = {serving.get()};
  EXPECT_EQ(platform::waitAny(objects, 0).status, platform::WaitStatus::Timeout) << "owned while served";

  end.set_value();
  owner.join();
  EXPECT_TRUE(eventually([&] { return monitor_.connections().empty(); }, 2s));
  const platform::WaitStatus st = platform::waitAny(objects, 2000).status;
  EXPECT_TRUE(st == platform::WaitStatus::Signaled || st == platform::WaitStatus::Abandoned);
  EXPECT_TRUE(serving->release());
}

// Any holder of a connection's section can cut its file short: that ends this connection
// only, never the service that maps it.
TEST_F(MonitorServer, ConnectionWhoseSectionIsCutShortEndsAlone) {
  auto damaged = connect("LPT1:", fakeThreadId(80));
  auto healthy = connect("LPT1:", fakeThreadId(81));
  const std::string mark = std::to_string(fakeThreadId(80));
  int cut = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::objectDirectory())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("section.") && name.find(mark) != std::string::npos) {
      ASSERT_EQ(::truncate(entry.path().c_str(), 0), 0);
      ++cut;
    }
  }
  ASSERT_EQ(cut, 1);

  monitor_.control("paper-low on");  // an answer for every connection of the port
  EXPECT_TRUE(healthy->waitFor(code::kStatus));
  EXPECT_TRUE(eventually([&] { return monitor_.connections().size() == 1; }));
  ASSERT_EQ(monitor_.connections().size(), 1u);
  EXPECT_EQ(monitor_.connections()[0].threadId, fakeThreadId(81));
  EXPECT_NE(logText().find("cut short by another process"), std::string::npos);
}

TEST_F(MonitorServer, MonitorEndsAConnectionWithTheShutdownRecord) {
  auto a = connect("LPT1:", fakeThreadId(70));
  auto b = connect("LPT1:", fakeThreadId(71));
  EXPECT_EQ(monitor_.control("end-connection " + std::to_string(fakeThreadId(70))).code, 0u);
  EXPECT_TRUE(a->waitFor(code::kShutdown));
  EXPECT_TRUE(eventually([&] { return monitor_.connections().size() == 1; }));

  // The monitor's own end sends the record to every connection left.
  std::thread reader([&] { EXPECT_TRUE(b->waitFor(code::kShutdown)); });
  monitor_.shutdown();
  reader.join();
  EXPECT_TRUE(monitor_.connections().empty());
}

TEST_F(MonitorServer, ControlRequestsAreAnsweredReadably) {
  EXPECT_EQ(monitor_.control("--port LPT3: door open").text, "LPT3: door open (status 28 00 60 03)\n");
  const mvlmon::ControlAnswer state = monitor_.control("state");
  EXPECT_EQ(state.code, 0u);
  EXPECT_NE(state.text.find("port LPT3:\n  status 28 00 60 03\n"), std::string::npos) << state.text;
  EXPECT_NE(monitor_.control("bogus").code, 0u);
  EXPECT_EQ(monitor_.control("--port LPT3: slip in").code, 0u);
  EXPECT_NE(monitor_.control("--port LPT3: slip in").code, 0u);  // the station already holds one
  monitor_.control("--port LPT4: door closed");
  EXPECT_NE(monitor_.control("door closed").code, 0u);  // two ports now: which one?
}

}  // namespace
