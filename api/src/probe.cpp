#include "probe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mvl::probe {
namespace {

constexpr std::size_t kChunk = 256;

// process_vm_readv/writev on our own process report EFAULT for bad addresses. Where a sandbox
// forbids them, a pipe does the same: write() from the address checks that it can be read,
// read() back into it checks that it can be written.
std::atomic<int> g_useVm{1};

bool pipeCopy(void* address, std::size_t size, bool writeBack) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = true;
  auto* p = static_cast<char*>(address);
  for (std::size_t done = 0; ok && done < size;) {
    const std::size_t n = std::min<std::size_t>(size - done, 4096);
    ssize_t w = ::write(fds[1], p + done, n);
    if (w <= 0) {
      ok = false;
      break;
    }
    if (writeBack) {
      ssize_t r = ::read(fds[0], p + done, static_cast<std::size_t>(w));
      if (r != w) ok = false;
    } else {
      char sink[4096];
      if (::read(fds[0], sink, static_cast<std::size_t>(w)) != w) ok = false;
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

// Copies size bytes from address into local (and, with writeBack, writes them back).
bool vmCopy(void* address, std::size_t size, void* local, bool writeBack) {
  if (g_useVm.load(std::memory_order_relaxed)) {
    iovec l{local, size};
    iovec r{address, size};
    ssize_t n = ::process_vm_readv(::getpid(), &l, 1, &r, 1, 0);
    if (n == static_cast<ssize_t>(size)) {
      if (!writeBack) return true;
      n = ::process_vm_writev(::getpid(), &l, 1, &r, 1, 0);
      if (n == static_cast<ssize_t>(size)) return true;
      if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        g_useVm.store(0);
        return pipeCopy(address, size, true);
      }
      return false;
    }
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
      g_useVm.store(0);
    } else {
      return false;
    }
  }
  if (!pipeCopy(address, size, writeBack)) return false;
  if (local) std::memcpy(local, address, size);  // now known to be readable
  return true;
}

}  // namespace

bool readable(const void* address, std::size_t size) {
  if (!address) return false;
  if (size == 0) return true;
  std::vector<unsigned char> local(size);
  return vmCopy(const_cast<void*>(address), size, local.data(), false);
}

bool writable(void* address, std::size_t size) {
  if (!address) return false;
  if (size == 0) return true;
  unsigned char local[512];
  std::vector<unsigned char> big;
  void* buf = local;
  if (size > sizeof local) {
    big.resize(size);
    buf = big.data();
  }
  return vmCopy(address, size, buf, true);
}

Text copyText(const char* text, std::size_t maxLength, std::string* out) {
  out->clear();
  if (!text) return Text::Ok;
  char chunk[kChunk];
  auto addr = reinterpret_cast<uintptr_t>(text);
  for (;;) {
    // Never cross into the next page in one read: the text may end just before an unmapped one.
    const std::size_t toPageEnd = 4096 - (addr % 4096);
    const std::size_t n = std::min(kChunk, toPageEnd);
    if (!vmCopy(reinterpret_cast<void*>(addr), n, chunk, false)) return Text::Fault;
    const void* zero = std::memchr(chunk, 0, n);
    const std::size_t len =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk) : n;
    if (out->size() + len > maxLength) return Text::TooLong;
    out->append(chunk, len);
    if (zero) return Text::Ok;
    addr += n;
  }
}

}  // namespace mvl::probe
