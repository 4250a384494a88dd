// Posts from other processes to Hubscope's main frame. The frame's window lives in its own
// process, so a post from outside reaches it through a datagram socket of the machine root,
// run/hubscope-frame.sock (owner only); each datagram is one message, and only registered
// messages (0xC000 and up) of a peer of the same user are taken.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tray {

#pragma pack(push, 1)
struct FramePost {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
};
#pragma pack(pop)
static_assert(sizeof(FramePost) == 20);

class FramePort {
 public:
  // Binds the socket; nullptr with a readable reason when it can't.
  static std::unique_ptr<FramePort> Listen(std::string* error);
  ~FramePort();  // closes and removes the socket
  FramePort(const FramePort&) = delete;
  FramePort& operator=(const FramePort&) = delete;

  int Descriptor() const { return fd_; }  // readable while posts wait
  // Hands every waiting post that is taken to `deliver`; returns how many were taken.
  int Drain(const std::function<void(const FramePost&)>& deliver);

 private:
  FramePort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Posts a message to the running Hubscope's frame; false when no copy listens.
bool PostToHubscope(uint32_t message, uint64_t wParam = 0, int64_t lParam = 0);

}  // namespace tray
