#include "client_session.h"

#include <atomic>
#include <cstring>
#include <fstream>

#include "exchange/names.h"
#include "exchange/section.h"
#include "monitor.h"
#include "platform/errors.h"
#include "platform/machine_root.h"

namespace mvlmon {
namespace {

constexpr uint32_t kWaitSliceMs = 100;
constexpr auto kOwnerPoll = std::chrono::milliseconds(100);
// Answers for a connection whose library stopped reading are not kept without bound.
constexpr std::size_t kMaxOutbox = 1024;

// Whether a thread of a process still runs: its task entry exists and is no zombie (a main
// thread that ended before the others stays a zombie until the process ends).
bool threadAlive(uint32_t processId, uint32_t threadId) {
  std::ifstream stat("/proc/" + std::to_string(processId) + "/task/" + std::to_string(threadId) +
                     "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

ObjectNames objectNames(std::string_view portName, uint32_t threadId) {
  const std::string id = std::to_string(threadId);
  return {exchange::sectionName(platform::systemDirectory(), portName, id),
          exchange::commandEventName(portName, id), exchange::answerEventName(portName, id)};
}

uint32_t processOfThread(uint32_t threadId) {
  std::ifstream status("/proc/" + std::to_string(threadId) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      try {
        return static_cast<uint32_t>(std::stoul(line.substr(5)));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

ClientSession::ClientSession(Monitor& monitor, Port& port, std::string portName, uint32_t threadId)
    : monitor_(monitor), port_(port), portName_(std::move(portName)), threadId_(threadId) {}

ClientSession::~ClientSession() { join(); }

std::shared_ptr<ClientSession> ClientSession::open(Monitor& monitor, Port& port,
                                                   std::string portName, uint32_t threadId) {
  std::shared_ptr<ClientSession> c(new ClientSession(monitor, port, std::move(portName), threadId));
  const ObjectNames names = objectNames(c->portName_, threadId);
  c->section_ = platform::Section::create(names.section, exchange::kSectionSize);
  if (c->section_ && c->section_->size() < exchange::kSectionSize) c->section_.reset();
  c->commandEvent_ =
      platform::Event::create(names.commandEvent, platform::Event::ResetMode::Manual, false);
  c->answerEvent_ =
      platform::Event::create(names.answerEvent, platform::Event::ResetMode::Manual, false);
  c->wake_ = platform::Event::create("", platform::Event::ResetMode::Auto, false);
  if (!c->section_ || !c->commandEvent_ || !c->answerEvent_ || !c->wake_) {
    monitor.log().error(c->tag() + " cannot open the exchange objects (\"" + names.section +
                        "\", \"" + names.commandEvent + "\", \"" + names.answerEvent +
                        "\"): Win32 error " + std::to_string(platform::lastError()));
    return nullptr;
  }
  c->processId_ = processOfThread(threadId);
  return c;
}

std::string ClientSession::tag() const {
  return "[" + port_.name + " " + portName_ + " " + std::to_string(threadId_) + "]";
}

void ClientSession::start() {
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void ClientSession::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ClientSession::enqueue(std::span<const AnswerRecord> records) {
  {
    platform::sync::LockGuard lock(outMutex_);
    for (const AnswerRecord& record : records) {
      if (outbox_.size() >= kMaxOutbox) outbox_.pop_front();
      outbox_.push_back(record);
    }
  }
  wake_->set();
}

void ClientSession::requestStop(Stop how) {
  Stop expected = Stop::Run;
  stop_.compare_exchange_strong(expected, how);
  wake_->set();
}

// Owned by this connection's thread while it serves: the library sees it free once the
// connection has ended here, however it ended (the service killed included).
std::unique_ptr<platform::Mutex> ClientSession::claimServing() {
  const std::string name = exchange::servingMutexName(portName_, std::to_string(threadId_));
  bool existed = false;
  auto serving = platform::Mutex::create(name, true, &existed);
  if (serving && existed) {
    // The library of an earlier connection of the same names may hold it for a moment.
    platform::Waitable* objects[] = {serving.get()};
    const platform::WaitStatus st = platform::waitAny(objects, 1000).status;
    if (st != platform::WaitStatus::Signaled && st != platform::WaitStatus::Abandoned)
      serving.reset();
  }
  if (!serving)
    monitor_.log().error(tag() + " cannot own \"" + name +
                         "\": the library will not learn of this connection's end");
  return serving;
}

void ClientSession::run() {
  std::unique_ptr<platform::Mutex> serving = claimServing();
  lastOwnerCheck_ = std::chrono::steady_clock::now();
  while (stop_.load() == Stop::Run) {
    while (!work_.empty() && stop_.load() == Stop::Run) {
      const Command command = std::move(work_.front());
      work_.pop_front();
      execute(command);
    }
    if (stop_.load() != Stop::Run) break;
    flushOutbox();
    if (!work_.empty()) continue;  // commands taken while answers waited

    platform::Waitable* objects[] = {commandEvent_.get(), wake_.get()};
    const platform::WaitResult result = platform::waitAny(objects, kWaitSliceMs);
    if (result.status == platform::WaitStatus::Failed)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (commandEvent_->isSet()) takeCommand();
    if (endIfDamaged()) break;

    endIfOwnerGone();
  }
  if (stop_.load() == Stop::WithShutdownRecord) {
    const AnswerRecord shutdownRecord = answer::shutdown();
    enqueue({&shutdownRecord, 1});
    flushOutbox();
    monitor_.log().info(tag() + " connection ended by the monitor");
  }
  serving.reset();
  std::shared_ptr<ClientSession> self = shared_from_this();
  monitor_.retire(self);
  section_.reset();
  commandEvent_.reset();
  answerEvent_.reset();
  monitor_.reap(std::move(self));
}

void ClientSession::takeCommand() {
  std::span<std::byte> view = section_->view();
  std::array<uint8_t, exchange::kSectionSize> snapshot;
  std::memcpy(snapshot.data(), view.data(), exchange::kSectionSize);
  if (endIfDamaged()) return;
  // The section is free again (payload, then byte 0) before the event is reset: the library
  // writes its next command only once it sees both.
  exchange::giveBack(view);
  commandEvent_->reset();

  ParseResult parsed = parseSection(snapshot, threadId_);
  if (!parsed) {
    const std::size_t length = std::min<std::size_t>(snapshot[0], exchange::kSectionSize - 1);
    monitor_.log().error(
        tag() + " malformed command ignored (" + parsed.error + "): length " +
        std::to_string(snapshot[0]) + " \"" +
        printable(std::string_view(reinterpret_cast<const char*>(snapshot.data()) + 1, length)) +
        "\"");
    return;
  }
  monitor_.log().info(
      tag() + " <- \"" +
      printable(std::string_view(reinterpret_cast<const char*>(snapshot.data()) + 1, snapshot[0])) +
      "\"");
  work_.push_back(std::move(*parsed.command));
}

bool ClientSession::endIfOwnerGone() {
  const auto now = std::chrono::steady_clock::now();
  if (processId_ == 0 || now - lastOwnerCheck_ < kOwnerPoll) return false;
  lastOwnerCheck_ = now;
  // The connection belongs to one thread: it is gone with that thread.
  if (threadAlive(processId_, threadId_)) return false;
  monitor_.log().info(tag() + " thread " + std::to_string(threadId_) + " of process " +
                      std::to_string(processId_) + " is gone: connection ends");
  requestStop(Stop::Quietly);
  return true;
}

bool ClientSession::endIfDamaged() {
  if (!section_->damaged() && !commandEvent_->damaged() && !answerEvent_->damaged()) return false;
  if (stop_.load() == Stop::Run) {
    monitor_.log().error(tag() +
                         " an exchange object was cut short by another process: connection ends");
  }
  requestStop(Stop::Quietly);
  return true;
}

void ClientSession::execute(const Command& command) {
  if (command.kind == CommandKind::Shutdown) {
    monitor_.log().info(tag() + " Shutdown: connection ends");
    requestStop(Stop::Quietly);
    return;
  }
  if (command.kind == CommandKind::Initialize && command.portName != portName_) {
    monitor_.log().error(tag() + " Initialize for another port (\"" + printable(command.portName) +
                         "\") ignored");
    return;
  }
  std::string note;
  {
    platform::sync::LockGuard lock(port_.mutex);
    Outcome outcome = port_.printer.execute(command);
    monitor_.deliverLocked(port_, outcome);
    note = std::move(outcome.note);
  }
  monitor_.log().info(tag() + " " + std::string(commandName(command.kind)) + ": " + note);
}

void ClientSession::flushOutbox() {
  std::vector<AnswerRecord> records;
  {
    platform::sync::LockGuard lock(outMutex_);
    records.assign(std::make_move_iterator(outbox_.begin()),
                   std::make_move_iterator(outbox_.end()));
    outbox_.clear();
  }
  if (records.empty()) return;
  for (const std::vector<uint8_t>& batch : packBatches(records)) {
    if (!writeBatch(batch) && stop_.load() == Stop::Quietly) return;
  }
}

bool ClientSession::writeBatch(const std::vector<uint8_t>& batch) {
  std::span<std::byte> view = section_->view();
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  // The section is ours once the library has reset the answer event of the previous batch and
  // byte 0 goes from 0 to the batch's length in one step. A command in the section is taken
  // first: it is what keeps byte 0 from 0.
  for (int turn = 0;; ++turn) {
    if (commandEvent_->isSet()) takeCommand();
    if (!answerEvent_->isSet() && exchange::take(view, static_cast<uint8_t>(batch.size()))) break;
    if (stop_.load() == Stop::Quietly || endIfDamaged()) return false;
    // A library thread that said Shutdown reads no more answers.
    if (!work_.empty() && work_.back().kind == CommandKind::Shutdown) return false;
    if (std::chrono::steady_clock::now() - started >= monitor_.options().slowReaderWarning) {
      // Beyond the bound only a reader whose thread can be watched, on a connection that goes
      // on, is waited for: the watch ends the wait when the thread is gone.
      if (stop_.load() != Stop::Run || processId_ == 0) {
        monitor_.log().error(
            tag() + " answer dropped, the library did not take the previous batch within " +
            std::to_string(monitor_.options().slowReaderWarning.count()) +
            " ms: " + describeBatch(batch));
        return false;
      }
      if (!warned) {
        warned = true;
        monitor_.log().error(tag() +
                             " answer waits, the library has not taken the previous batch for " +
                             std::to_string(monitor_.options().slowReaderWarning.count()) +
                             " ms: " + describeBatch(batch));
      }
      if (endIfOwnerGone()) return false;
    }
    if (turn < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(turn < 4096 ? 50 : 1000));
    }
  }
  exchange::writePayload(view, batch);
  answerEvent_->set();
  monitor_.log().info(tag() + " -> " + describeBatch(batch));
  return true;
}

}  // namespace mvlmon
