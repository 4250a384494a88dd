// One connection of mvl to the printer: its own thread's connection handle and message window,
// opened like any application of the library opens it.
//
// The connection ends with the thread that opened it, the way the library ends the connections
// of any thread that finishes without MVLSystem_Shutdown: it sends the monitor the Shutdown
// command and releases the connection as soon as its workers are done, without the 2.5 s of fixed
// waits the Shutdown export keeps for its callers. Every command has had its answer by then. So
// a Session is made and destroyed outside the thread that uses it: its window and blocks outlive
// that thread, which hands back whatever is still attached as it ends.
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Veltrane310.h"

namespace mvlcli {

struct Target {
  std::string printer;
  std::string port;
  std::string driver;
};

// Fills what the caller left empty from the machine root's default printer record.
// Returns an empty text on success, else what went wrong.
std::string resolveTarget(Target& target);

// A request block with the message number and window set and every other byte zero.
struct Block {
  MVL_REQUEST request{};
};

class Session {
 public:
  explicit Session(std::chrono::milliseconds timeout);
  ~Session();  // destroys the window; the thread that opened the connection has ended

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void setTarget(Target target) { target_ = std::move(target); }
  bool isOpen() const { return open_; }

  // Initialises the connection and waits until the language system is up (ready or the
  // identification answered). Returns MVL_OK, a library code, or kTimedOut.
  int open();
  static constexpr int kTimedOut = 1;

  int handle() const { return handle_; }
  const Target& target() const { return target_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // A fresh block addressed to this session's window with a message number of its own. The
  // session keeps it until after the connection's thread has ended.
  Block* newBlock();
  // Waits for the message of this block; false on time-out, or, with untilCommunicationLost, as
  // soon as the library says communication with the printer is lost. Other messages are kept
  // for next().
  bool waitFor(const Block& block, std::chrono::milliseconds timeout,
               bool untilCommunicationLost = false);
  // The next message of any block, in the order they came; false on time-out.
  bool next(MVL_REQUEST** block, std::chrono::milliseconds timeout);

  // The library's last word on communication with the printer (status slot 15), subscribed for
  // the whole connection. watch shows its posts through this block.
  bool communicationLost() const { return communicationLost_; }
  const Block* communicationBlock() const { return communication_; }

 private:
  Target target_;
  std::chrono::milliseconds timeout_;
  VT_HWND window_ = 0;
  int handle_ = -1;
  bool open_ = false;
  uint32_t nextMessage_ = 0x8001;
  // Notes a post of the communication slot; true when `got` was one.
  bool noteCommunication(const MVL_REQUEST* got);
  Block* communication_ = nullptr;
  bool communicationLost_ = false;
  std::deque<MVL_REQUEST*> backlog_;
  std::vector<std::unique_ptr<Block>> blocks_;  // destroyed after the connection ended
};

}  // namespace mvlcli
