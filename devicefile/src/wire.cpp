/*
 * Encoding and framing for the device-file wire. Writer appends little-endian integers and raw
 * bytes to a growing buffer. Reader walks a borrowed vector with a cursor and refuses any read
 * past its end. sendFrame prefixes the payload with its 32-bit length and sends both in one
 * buffer. The client recvFrame blocks without limit. The server recvFrame waits without limit only
 * for the first byte, then bounds the rest of the frame by a deadline, using poll and non-blocking
 * recv and growing the buffer only as bytes arrive. connectTo opens a Unix stream socket to a
 * host's path.
 */
#include "devicefile/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/machine_root.h"

namespace devicefile::wire {

std::filesystem::path socketDirectory() { return platform::runDirectory() / "drvhost"; }

// Each byte is lower-cased through unsigned char, which keeps std::tolower defined for bytes above
// 0x7F. For example "LptBridge" becomes "lptbridge.sock".
std::filesystem::path socketPath(std::string_view service) {
  std::string name(service);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return socketDirectory() / (name + ".sock");
}

Writer& Writer::u8(uint8_t v) {
  buffer_.push_back(v);
  return *this;
}
// Least significant byte first: 0x01020304 appends 04 03 02 01.
Writer& Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buffer_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}
// A zero length appends nothing, so data may then be null.
Writer& Writer::bytes(const void* data, size_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  if (length) buffer_.insert(buffer_.end(), p, p + length);
  return *this;
}

// Reader keeps a reference, so the vector must outlive it. Each read checks remaining() before it
// moves the cursor, so a failed read leaves the position unchanged.
bool Reader::u8(uint8_t* v) {
  if (remaining() < 1) return false;
  *v = data_[pos_++];
  return true;
}
bool Reader::u32(uint32_t* v) {
  if (remaining() < 4) return false;
  *v = 0;
  for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(data_[pos_++]) << (8 * i);
  return true;
}
bool Reader::u64(uint64_t* v) {
  if (remaining() < 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(data_[pos_++]) << (8 * i);
  return true;
}
// On a shortfall, both *out and the cursor are left unchanged.
bool Reader::bytes(size_t length, std::vector<uint8_t>* out) {
  if (remaining() < length) return false;
  out->assign(data_.begin() + static_cast<long>(pos_),
              data_.begin() + static_cast<long>(pos_ + length));
  pos_ += length;
  return true;
}
// Moves the cursor to the end, so every later read fails and remaining() is 0.
std::vector<uint8_t> Reader::rest() {
  std::vector<uint8_t> out(data_.begin() + static_cast<long>(pos_), data_.end());
  pos_ = data_.size();
  return out;
}

namespace {

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. EINTR
// retries. A zero or negative result ends with false.
bool writeAll(int fd, const void* data, size_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  while (length) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A recv of 0 means the peer closed, even in the middle of a header, and gives false.
bool readAll(int fd, void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length) {
    ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads `length` bytes by `until`; false on a closed connection or *late when time ran out.
bool readAllBy(int fd, uint8_t* p, size_t length, std::chrono::steady_clock::time_point until,
               bool* late) {
  while (length) {
    // The time left is rounded up, so 0.3 ms left still polls for 1 ms instead of reporting late.
    // Each poll is capped at 60 s, after which the loop recomputes.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *late = true;
      return false;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // A poll timeout just loops; the next pass finds no time left and sets *late.
    if (ready == 0) continue;
    // MSG_DONTWAIT keeps a spurious readiness from blocking past the deadline. EAGAIN returns to
    // poll.
    ssize_t n = ::recv(fd, p, length, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The top byte is widened to uint32_t before the shift by 24. Bytes 10 00 00 00 give 16.
uint32_t lengthOf(const uint8_t* header) {
  return header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
}

}  // namespace

// An oversized payload is refused before any byte is written, so the peer never sees a partial
// frame.
bool sendFrame(int fd, const std::vector<uint8_t>& payload) {
  if (payload.size() > kMaxPayload) return false;
  // One send for small frames: the length and the payload leave together.
  std::vector<uint8_t> frame(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return writeAll(fd, frame.data(), frame.size());
}

// An announced length over kMaxPayload fails before anything is allocated. A zero length is a
// valid, empty frame.
bool recvFrame(int fd, std::vector<uint8_t>* payload) {
  uint8_t header[4];
  if (!readAll(fd, header, 4)) return false;
  const uint32_t n = lengthOf(header);
  if (n > kMaxPayload) return false;
  payload->resize(n);
  return n == 0 || readAll(fd, payload->data(), n);
}

// *late starts false and only a timeout sets it. A false result with *late unset means the
// connection closed or broke, or the frame was oversized.
bool recvFrame(int fd, std::vector<uint8_t>* payload, std::chrono::milliseconds deadline,
               bool* late) {
  *late = false;
  uint8_t header[4];
  ssize_t first;
  do {
    // A return of 0 here means the peer closed between requests, and the function returns false.
    first = ::recv(fd, header, 1, 0);  // an idle handle waits here as long as it likes
  } while (first < 0 && errno == EINTR);
  if (first != 1) return false;
  // The deadline starts once the first byte has arrived and covers the rest of the header and the
  // whole payload together.
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (!readAllBy(fd, header + 1, 3, until, late)) return false;
  const uint32_t n = lengthOf(header);
  if (n > kMaxPayload) return false;
  // Committed in steps as bytes come: what a frame announces costs nothing until it is sent.
  constexpr size_t kStep = 64 * 1024;
  payload->clear();
  size_t got = 0;
  while (got < n) {
    // Each step adds max(64 KiB, got), capped at n. For n = 300000 the buffer grows to 65536,
    // 131072, 262144, then 300000, so it never exceeds about twice the bytes received or 64 KiB.
    const size_t next = std::min<size_t>(n, got + std::max(kStep, got));
    payload->resize(next);
    if (!readAllBy(fd, payload->data() + got, next - got, until, late)) return false;
    got = next;
  }
  return true;
}

// Returns -1 for every failure. A path that would not fit sun_path with its terminator fails
// before a socket exists. SOCK_CLOEXEC keeps the descriptor out of programs this process execs. A
// failed connect closes the socket first.
int connectTo(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace devicefile::wire
