// ClientSession, the monitor's side of one library connection (whose own record is the
// library's PortLink): its exchange section and two events, and the thread that takes its
// commands and writes its answers by the section's rule.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "command_text.h"
#include "k310.h"
#include "platform/kernel_objects.h"
#include "platform/thread_safety.h"
#include "port.h"

namespace mvlmon {

class Monitor;

// The names of a connection's objects, as the library makes them.
struct ObjectNames {
  std::string section, commandEvent, answerEvent;
};
ObjectNames objectNames(std::string_view portName, uint32_t threadId);

// The process a thread belongs to (Tgid in /proc/<tid>/status), or 0.
uint32_t processOfThread(uint32_t threadId);

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  enum class Stop { Run, Quietly, WithShutdownRecord };

  // Opens (or creates) the named objects; nullptr when one of them cannot be had (logged).
  static std::shared_ptr<ClientSession> open(Monitor& monitor, Port& port, std::string portName,
                                             uint32_t threadId);
  ~ClientSession();

  void start();  // throws std::system_error when no thread can be made
  void enqueue(std::span<const AnswerRecord> records);  // any thread
  void requestStop(Stop how);                           // any thread; the first request wins
  bool stopping() const { return stop_.load() != Stop::Run; }
  void join();

  Port& port() const { return port_; }
  const std::string& portName() const { return portName_; }
  uint32_t threadId() const { return threadId_; }
  uint32_t processId() const { return processId_; }

 private:
  ClientSession(Monitor& monitor, Port& port, std::string portName, uint32_t threadId);
  void run();
  std::unique_ptr<platform::Mutex> claimServing();
  void takeCommand();
  void execute(const Command& command);
  void flushOutbox();
  bool writeBatch(const std::vector<uint8_t>& batch);
  // Ends the connection when another process cut one of its objects short; true if it did.
  bool endIfDamaged();
  // Ends the connection when its library thread is gone (checked every 100 ms); true if it did.
  bool endIfOwnerGone();
  std::string tag() const;

  Monitor& monitor_;
  Port& port_;
  const std::string portName_;
  const uint32_t threadId_;
  uint32_t processId_ = 0;
  std::chrono::steady_clock::time_point lastOwnerCheck_{};  // the session thread's own

  std::unique_ptr<platform::Section> section_;
  std::unique_ptr<platform::Event> commandEvent_;
  std::unique_ptr<platform::Event> answerEvent_;
  std::unique_ptr<platform::Event> wake_;  // private: something was queued or a stop requested

  std::atomic<Stop> stop_{Stop::Run};
  platform::sync::Mutex outMutex_;
  std::deque<AnswerRecord> outbox_ VT_GUARDED_BY(outMutex_);
  std::deque<Command> work_;  // taken, not yet executed (connection thread only)
  std::thread thread_;
};

}  // namespace mvlmon
