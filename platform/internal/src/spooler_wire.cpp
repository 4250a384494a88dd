/*
 * Encodes and decodes the spooler's little-endian frames and carries them over a Unix stream
 * socket. Writer appends fields to a growing buffer. Reader takes them from a span; once a read
 * runs past the data or over a bound, it stays failed and returns zeros and empty values, so a
 * caller can read every field and check ok() or finished() once at the end. sendFrame and
 * recvFrame put a 4-byte length before each payload. The record functions write and read fields in
 * one fixed order, so a change on one side must be matched on the other.
 */
#include "platform/internal/spooler_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/machine_root.h"

namespace platform::spooler::wire {

Writer& Writer::u8(uint8_t v) {
  buffer_.push_back(v);
  return *this;
}

Writer& Writer::u16(uint16_t v) {
  buffer_.push_back(static_cast<uint8_t>(v));
  buffer_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::text(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buffer_.insert(buffer_.end(), s.begin(), s.end());
  return *this;
}

Writer& Writer::optText(const std::optional<std::string>& s) {
  u8(s ? 1 : 0);
  if (s) text(*s);
  return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> data) {
  u32(static_cast<uint32_t>(data.size()));
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return *this;
}

Writer& Writer::texts(const std::vector<std::string>& list) {
  u32(static_cast<uint32_t>(list.size()));
  for (const auto& s : list) text(s);
  return *this;
}

bool Reader::take(std::size_t n, const uint8_t** p) {
  // Compares n with the bytes left rather than computing pos_ + n, which could wrap for a huge n;
  // pos_ never passes data_.size(). Once ok_ is false, every later take fails too.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return false;
  }
  *p = data_.data() + pos_;
  pos_ += n;
  return true;
}

uint8_t Reader::u8() {
  const uint8_t* p = nullptr;
  // A failed take leaves p null, so 0 is returned instead of reading through it.
  return take(1, &p) ? p[0] : 0;
}

uint16_t Reader::u16() {
  const uint8_t* p = nullptr;
  if (!take(2, &p)) return 0;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Reader::u32() {
  const uint8_t* p = nullptr;
  if (!take(4, &p)) return 0;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string Reader::text(uint32_t maxSize) {
  uint32_t n = u32();
  // An oversized length only marks the reader failed; the take below then refuses because ok_ is
  // false, so the result is an empty string and no bytes are consumed.
  if (n > maxSize) ok_ = false;
  const uint8_t* p = nullptr;
  if (!take(n, &p)) return {};
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Reader::optText(uint32_t maxSize) {
  uint8_t present = u8();
  // A presence byte other than 0 or 1 makes the request malformed.
  if (present > 1) ok_ = false;
  // An absent text yields nullopt with the reader still ok.
  if (!ok_ || !present) return std::nullopt;
  return text(maxSize);
}

std::vector<uint8_t> Reader::bytes(uint32_t maxSize) {
  uint32_t n = u32();
  if (n > maxSize) ok_ = false;
  const uint8_t* p = nullptr;
  if (!take(n, &p)) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::vector<std::string> Reader::texts() {
  uint32_t n = u32();
  std::vector<std::string> list;
  // A count over the bound stops the loop before it starts. A count within the bound but past the
  // data stops after the first failing text.
  if (n > kMaxListItems) ok_ = false;
  for (uint32_t i = 0; ok_ && i < n; ++i) list.push_back(text());
  return list;
}

namespace {

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A short send only
    // advances the pointer, and the loop sends the rest.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return means the peer closed before the whole count arrived, so the frame fails.
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

bool sendFrame(int fd, std::span<const uint8_t> payload) {
  // Refusing oversized payloads keeps the 32-bit header exact and within what recvFrame accepts by
  // default.
  if (payload.size() > kMaxFrame) return false;
  uint8_t header[4];
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(n >> (8 * i));
  return writeAll(fd, header, 4) && writeAll(fd, payload.data(), payload.size());
}

bool recvFrame(int fd, std::vector<uint8_t>* payload, uint32_t maxSize) {
  uint8_t header[4];
  if (!readAll(fd, header, 4)) return false;
  uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
               static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  // The length is checked before resize, so a large header never allocates more than maxSize.
  if (n > maxSize) return false;
  payload->resize(n);
  return readAll(fd, payload->data(), n);
}

std::string socketPath() { return (machineRoot() / "run" / "spooler.sock").string(); }

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path;
  int dirFd = -1;
  // The path plus its terminating zero must fit in sun_path; a path that does not fit is connected
  // through /proc.
  if (target.size() >= sizeof(addr.sun_path)) {
    // Reach a deep root through the directory's descriptor in /proc.
    std::filesystem::path p(path);
    dirFd = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    // With dirFd 5 this gives "/proc/self/fd/5/spooler.sock", whose length no longer depends on
    // how deep the root is.
    target = "/proc/self/fd/" + std::to_string(dirFd) + "/" + p.filename().string();
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  // errno is saved before dirFd is closed, because close could change it.
  int e = errno;
  if (dirFd >= 0) ::close(dirFd);
  if (rc < 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void writePrinterInfo(Writer& w, const PrinterInfo2& p) {
  // The order here must match readPrinterInfo: the five texts, then attributes and priority.
  w.text(p.printerName).text(p.portName).text(p.driverName).text(p.printProcessor).text(p.datatype);
  w.u32(p.attributes).u32(p.priority);
}

PrinterInfo2 readPrinterInfo(Reader& r) {
  PrinterInfo2 p;
  p.printerName = r.text();
  p.portName = r.text();
  p.driverName = r.text();
  p.printProcessor = r.text();
  p.datatype = r.text();
  p.attributes = r.u32();
  p.priority = r.u32();
  return p;
}

void writeDriverInfo(Writer& w, const DriverInfo3& d) {
  w.u32(d.version).text(d.name).text(d.environment).text(d.driverPath).text(d.dataFile);
  w.text(d.configFile).text(d.helpFile).texts(d.dependentFiles).text(d.monitorName);
  w.text(d.defaultDatatype);
}

DriverInfo3 readDriverInfo(Reader& r) {
  DriverInfo3 d;
  d.version = r.u32();
  d.name = r.text();
  d.environment = r.text();
  d.driverPath = r.text();
  d.dataFile = r.text();
  d.configFile = r.text();
  d.helpFile = r.text();
  d.dependentFiles = r.texts();
  d.monitorName = r.text();
  d.defaultDatatype = r.text();
  return d;
}

void writeJobRecord(Writer& w, const JobRecord& j) {
  w.u32(j.jobId).text(j.printerName).text(j.portName).text(j.documentName).text(j.datatype);
  w.text(j.monitorName).bytes(j.data).u32(j.status).text(j.state).text(j.submitted);
}

JobRecord readJobRecord(Reader& r) {
  JobRecord j;
  j.jobId = r.u32();
  j.printerName = r.text();
  j.portName = r.text();
  j.documentName = r.text();
  j.datatype = r.text();
  j.monitorName = r.text();
  // Job data is bounded by kMaxJob, not by the text limit.
  j.data = r.bytes(kMaxJob);
  j.status = r.u32();
  j.state = r.text();
  j.submitted = r.text();
  return j;
}

}  // namespace platform::spooler::wire
