/*
 * Opens and drives one library connection through its own message window. resolveTarget fills in
 * the printer, port and driver; open then initialises the connection, subscribes the communication
 * status slot and waits for the language system to be up. Each asynchronous request uses a Block
 * from newBlock, and the block's request address comes back as a window message's lParam. waitFor
 * and next read those messages, park posts for other blocks in a shared backlog, and turn
 * communication-slot posts into the communicationLost flag.
 */
#include "session.h"

#include "platform/errors.h"
#include "platform/message_window.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace mvlcli {

using Clock = std::chrono::steady_clock;

std::string resolveTarget(Target& target) {
  namespace sp = platform::spooler;
  if (target.printer.empty()) {
    if (!sp::getDefaultPrinter(&target.printer)) {
      return "no default printer: " + platform::services::failureText(platform::lastError());
    }
  }
  // The printer record is read only when the port or driver is missing, and only the empty fields
  // are taken from it.
  if (target.port.empty() || target.driver.empty()) {
    sp::PrinterInfo2 info;
    if (!sp::getPrinter(target.printer, &info)) {
      return "printer \"" + target.printer +
             "\": " + platform::services::failureText(platform::lastError());
    }
    if (target.port.empty()) target.port = info.portName;
    if (target.driver.empty()) target.driver = info.driverName;
  }
  return {};
}

Session::Session(std::chrono::milliseconds timeout)
    : timeout_(timeout), window_(VtCreateMessageWindow()) {}

Session::~Session() {
  if (window_) VtDestroyWindow(window_);
}

Block* Session::newBlock() {
  // Each Block sits behind a unique_ptr, so its address stays fixed while the vector grows;
  // messages identify a block by that address.
  blocks_.push_back(std::make_unique<Block>());
  Block* block = blocks_.back().get();
  block->request.message = nextMessage_++;
  block->request.window = window_;
  return block;
}

int Session::open() {
  if (!window_) return MVL_E_EXCEPTION;
  int rc = MVLSystem_Initialize(&handle_, target_.driver.c_str(), target_.printer.c_str(),
                                target_.port.c_str(), nullptr);
  if (rc != MVL_OK) return rc;
  // open_ is set as soon as the handle exists, so a failure later in open still leaves the session
  // marked open.
  open_ = true;
  communication_ = newBlock();
  rc = MVL_STAT_EASB(handle_, MVL_EASB_COMMUNICATION_FAILURE, &communication_->request, 1);
  if (rc != MVL_OK) return rc;

  // The ready answer may already have been handled before the block is attached, so the
  // identification bytes arriving count as "up" too.
  Block* ready = newBlock();
  rc = MVLSystem_IsInitializedAsync(handle_, &ready->request);
  if (rc != MVL_OK) return rc;
  const auto deadline = Clock::now() + timeout_;
  while (Clock::now() < deadline) {
    if (waitFor(*ready, std::chrono::milliseconds(20))) return MVL_OK;
    // Polling in 20 ms slices lets a nonzero model ID end the wait even if the ready message for
    // this block never comes.
    if (MVL_STAT_GetModelID(handle_) > 0) return MVL_OK;
  }
  return kTimedOut;
}

bool Session::noteCommunication(const MVL_REQUEST* got) {
  if (!communication_ || got != &communication_->request) return false;
  // A value of 1 marks communication lost; any other value from this slot clears the flag.
  communicationLost_ = got->value == 1;
  return true;
}

bool Session::waitFor(const Block& block, std::chrono::milliseconds timeout,
                      bool untilCommunicationLost) {
  // An earlier wait may already have parked this block's message.
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if (*it == &block.request) {
      backlog_.erase(it);
      return true;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    VT_MSG msg{};
    // What is queued already is read first, so an older word on communication is not acted on.
    if (VtGetMessage(window_, &msg, 0) != 1) {
      if (untilCommunicationLost && communicationLost_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (VtGetMessage(window_, &msg, static_cast<uint32_t>(left.count())) != 1) return false;
    }
    auto* got = reinterpret_cast<MVL_REQUEST*>(msg.lParam);
    // Any other block's message is parked in arrival order for next() or a later waitFor.
    if (got == &block.request) return true;
    // The communication slot's posts are state, not events to replay.
    if (!noteCommunication(got)) backlog_.push_back(got);
  }
}

bool Session::next(MVL_REQUEST** block, std::chrono::milliseconds timeout) {
  // Parked messages come out first, oldest first, before the window is read.
  if (!backlog_.empty()) {
    *block = backlog_.front();
    backlog_.pop_front();
    return true;
  }
  VT_MSG msg{};
  if (VtGetMessage(window_, &msg, static_cast<uint32_t>(timeout.count())) != 1) return false;
  *block = reinterpret_cast<MVL_REQUEST*>(msg.lParam);
  noteCommunication(*block);
  return true;
}

}  // namespace mvlcli
