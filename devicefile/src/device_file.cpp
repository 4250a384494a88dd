/*
 * Client side of the device-file wire. DeviceFile and HostControl each own one connected Unix
 * stream socket to a driver host, and each method becomes one request built with wire::Writer,
 * sent and answered through exchange. Opening a device file tries the host sockets in sorted
 * order, sending Create on a fresh connection to each until one accepts; that connection then
 * carries the handle's reads, writes, device controls, cleanup and close, one request and reply at
 * a time. HostControl connects without Create and sends bus requests directly. A transport failure
 * or a reply too short for its header comes back as STATUS_PIPE_BROKEN.
 */
#include "devicefile/device_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "devicefile/wire.h"
#include "platform/machine_root.h"

namespace devicefile {

namespace {

// A reply is a u32 status, a u64 information, then data. A negative fd, such as a closed handle's,
// fails before anything is sent. The status travels as u32 and is cast back, so 0xC0000034 returns
// as a negative int32_t. On failure *data is left untouched.
Result exchange(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* data) {
  std::vector<uint8_t> reply;
  if (fd < 0 || !wire::sendFrame(fd, request) || !wire::recvFrame(fd, &reply))
    return {wire::kStatusPipeBroken, 0};
  wire::Reader r(reply);
  uint32_t status;
  uint64_t information;
  if (!r.u32(&status) || !r.u64(&information)) return {wire::kStatusPipeBroken, 0};
  if (data) *data = r.rest();
  return {static_cast<int32_t>(status), information};
}

// The error_code overload turns a missing socket directory into an empty list instead of an
// exception. Sorting fixes the order in which open tries hosts, so repeated calls ask them in the
// same sequence.
std::vector<std::filesystem::path> hostSockets() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(wire::socketDirectory(), ec)) {
    if (entry.path().extension() == ".sock") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Hosts whose socket refuses the connection are skipped. A host answering
// STATUS_OBJECT_NAME_NOT_FOUND passes the name on to the next one. Any other failure, including
// STATUS_PIPE_BROKEN from a host that drops the connection, ends the search with that status. With
// no sockets at all the result is STATUS_OBJECT_NAME_NOT_FOUND.
int32_t DeviceFile::open(std::string_view name, std::unique_ptr<DeviceFile>* out) {
  int32_t last = wire::kStatusObjectNameNotFound;
  for (const auto& socket : hostSockets()) {
    int fd = wire::connectTo(socket);
    if (fd < 0) continue;
    Result r = exchange(
        fd, wire::Writer().u8(static_cast<uint8_t>(wire::Op::Create)).text(name).buffer(), nullptr);
    // On success the descriptor passes to the new DeviceFile, which closes it in close(). Every
    // refused connection is closed here before the next host is tried.
    if (r.status == 0) {
      out->reset(new DeviceFile(fd));
      return 0;
    }
    ::close(fd);
    if (r.status != wire::kStatusObjectNameNotFound)
      return r.status;  // the host knows it and refused
    last = r.status;
  }
  return last;
}

// Sends Close for a handle still open, so the host sees an orderly end; that status is dropped.
DeviceFile::~DeviceFile() {
  if (fd_ >= 0) close();
}

Result DeviceFile::call(const std::vector<uint8_t>& request, std::vector<uint8_t>* data) {
  return exchange(fd_, request, data);
}

// Reply data is copied up to length bytes, so a host that returns more cannot overrun buffer. The
// returned information is the host's own count, not the number of bytes copied. With empty reply
// data, buffer is left untouched.
Result DeviceFile::read(void* buffer, uint32_t length) {
  std::vector<uint8_t> data;
  Result r =
      call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Read)).u32(length).buffer(), &data);
  if (!data.empty()) std::memcpy(buffer, data.data(), std::min<size_t>(data.size(), length));
  return r;
}

// The payload is one op byte plus length data bytes. If that exceeds kMaxPayload (1 MiB + 64),
// sendFrame refuses it before anything is written, and the result is STATUS_PIPE_BROKEN.
Result DeviceFile::write(const void* data, uint32_t length) {
  return call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Write)).bytes(data, length).buffer(),
              nullptr);
}

// The request carries the code, then the output length the caller allows, then the input bytes. A
// null output skips the copy, and the copy never goes past outputLength.
Result DeviceFile::deviceControl(uint32_t code, const void* input, uint32_t inputLength,
                                 void* output, uint32_t outputLength) {
  std::vector<uint8_t> data;
  Result r = call(wire::Writer()
                      .u8(static_cast<uint8_t>(wire::Op::DeviceControl))
                      .u32(code)
                      .u32(outputLength)
                      .bytes(input, inputLength)
                      .buffer(),
                  &data);
  if (output && !data.empty())
    std::memcpy(output, data.data(), std::min<size_t>(data.size(), outputLength));
  return r;
}

int32_t DeviceFile::cleanup() {
  return call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Cleanup)).buffer(), nullptr).status;
}

// The socket is closed and fd_ set to -1 whatever status Close returns. A second close then gives
// STATUS_INVALID_HANDLE, and other calls give STATUS_PIPE_BROKEN from exchange's fd check.
int32_t DeviceFile::close() {
  if (fd_ < 0) return wire::kStatusInvalidHandle;
  int32_t status =
      call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Close)).buffer(), nullptr).status;
  ::close(fd_);
  fd_ = -1;
  return status;
}

// A problem with the machine root is reported before any socket is looked at. A named service goes
// straight to its lower-cased socket path. An empty one needs exactly one host socket present, and
// 0 or 2 or more give an explanatory error.
bool HostControl::connect(std::string_view service, std::unique_ptr<HostControl>* out,
                          std::string* error) {
  if (std::string problem = platform::machineRootProblem(); !problem.empty()) {
    *error = problem;
    return false;
  }
  std::filesystem::path socket;
  if (!service.empty()) {
    socket = wire::socketPath(service);
  } else {
    auto all = hostSockets();
    if (all.size() != 1) {
      *error = all.empty()
                   ? "no driver host runs in this machine root"
                   : "several driver hosts run in this machine root; name one with --service";
      return false;
    }
    socket = all[0];
  }
  int fd = wire::connectTo(socket);
  if (fd < 0) {
    *error = "no driver host answers at " + socket.string();
    return false;
  }
  out->reset(new HostControl(fd));
  return true;
}

// No Close request is sent here, because a control connection never sent Create.
HostControl::~HostControl() { ::close(fd_); }

Result HostControl::call(const std::vector<uint8_t>& request, std::vector<uint8_t>* data) {
  return exchange(fd_, request, data);
}

// The location's length travels in one byte, so it is cut to 255 bytes: a 300-byte location sends
// 255 and its first 255 bytes. The description has no length and fills the rest of the payload.
// The reply data becomes *message.
Result HostControl::plug(const std::string& location, const std::string& description,
                         std::string* message) {
  std::vector<uint8_t> data;
  Result r = call(wire::Writer()
                      .u8(static_cast<uint8_t>(wire::Op::Plug))
                      .u8(static_cast<uint8_t>(std::min<size_t>(location.size(), 255)))
                      .text(location.substr(0, 255))
                      .text(description)
                      .buffer(),
                  &data);
  if (message) message->assign(data.begin(), data.end());
  return r;
}

Result HostControl::unplug(uint32_t id) {
  return call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Unplug)).u32(id).buffer(), nullptr);
}

// text must not be null. After a transport failure it is set empty, because data was never filled.
Result HostControl::list(std::string* text) {
  std::vector<uint8_t> data;
  Result r = call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::List)).buffer(), &data);
  text->assign(data.begin(), data.end());
  return r;
}

// On a transport failure, *bytes keeps whatever it held before.
Result HostControl::received(uint32_t id, std::vector<uint8_t>* bytes) {
  return call(wire::Writer().u8(static_cast<uint8_t>(wire::Op::Received)).u32(id).buffer(), bytes);
}

Result HostControl::setPortStatus(uint32_t id, uint8_t status) {
  return call(
      wire::Writer().u8(static_cast<uint8_t>(wire::Op::SetPortStatus)).u32(id).u8(status).buffer(),
      nullptr);
}

Result HostControl::setDataMode(uint32_t id, uint8_t mode, uint32_t nakMs) {
  return call(wire::Writer()
                  .u8(static_cast<uint8_t>(wire::Op::SetDataMode))
                  .u32(id)
                  .u8(mode)
                  .u32(nakMs)
                  .buffer(),
              nullptr);
}

Result HostControl::addReadData(uint32_t id, const std::vector<uint8_t>& data) {
  return call(wire::Writer()
                  .u8(static_cast<uint8_t>(wire::Op::AddReadData))
                  .u32(id)
                  .bytes(data.data(), data.size())
                  .buffer(),
              nullptr);
}

}  // namespace devicefile
