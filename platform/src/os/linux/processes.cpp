// Threads, processes and the daemons the service manager starts.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "os/os.h"

namespace platform::os {
namespace {

// The handle is written by the thread's creation itself, before the new thread can look at it.
static_assert(std::is_same_v<pthread_t, std::uintptr_t>);

thread_local uint32_t t_threadId = 0;

struct ForkHook {
  // The child's only thread has a new id; forget the parent's.
  ForkHook() {
    pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
  }
};
ForkHook g_forkHook;

pthread_t native(NativeThread thread) { return static_cast<pthread_t>(thread.handle); }

}  // namespace

uint32_t currentThreadId() {
  if (t_threadId == 0) t_threadId = static_cast<uint32_t>(::gettid());
  return t_threadId;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool processAlive(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(processId), 0) != 0 && errno != EPERM) return false;
  // A zombie has died; only its parent has not collected it yet.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
  FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char buffer[512];
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // The state follows the parenthesised command name, which may itself hold ')'.
  const char* close = nullptr;
  for (const char* p = buffer; *p; ++p) {
    if (*p == ')') close = p;
  }
  if (!close || close[1] == '\0' || close[2] == '\0') return true;
  return close[2] != 'Z' && close[2] != 'X';
}

bool threadOfThisProcessAlive(uint32_t threadId) {
  return threadId != 0 && ::syscall(SYS_tgkill, ::getpid(), threadId, 0) == 0;
}

void askProcessToEnd(uint32_t processId) { ::kill(static_cast<pid_t>(processId), SIGTERM); }

bool startThread(NativeThread* thread, std::size_t stackBytes, void* (*entry)(void*), void* arg) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t stack = (stackBytes + page - 1) / page * page;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_create(&thread->handle, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

bool isCallingThread(NativeThread thread) { return pthread_equal(native(thread), pthread_self()); }

void joinThread(NativeThread thread) { pthread_join(native(thread), nullptr); }

void detachThread(NativeThread thread) { pthread_detach(native(thread)); }

namespace {

// A daemon's arguments and environment as execve takes them. Everything the children need is
// made before fork: between fork and exec only async-signal-safe calls are allowed in a
// threaded process.
struct ExecImage {
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecImage(const DaemonRequest& request) {
    const std::string prefix = request.environmentName + "=";
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envStrings.emplace_back(*e);
    }
    envStrings.push_back(prefix + request.environmentValue);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    argStrings.push_back(request.program);
    argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

[[noreturn]] void writeErrnoAndExit(int errorPipe) {
  int e = errno;
  (void)!::write(errorPipe, &e, sizeof e);
  _exit(127);
}

// The middle child: a session of its own, the daemon forked from it (its pid written to the
// pipe), and in the daemon the identity, stdio on the log, no other descriptor, and exec.
[[noreturn]] void becomeDaemon(const DaemonRequest& request, const ExecImage& image,
                               int errorPipe) {
  ::setsid();
  pid_t daemon = ::fork();
  if (daemon < 0) _exit(1);
  if (daemon > 0) {
    (void)!::write(errorPipe, &daemon, sizeof daemon);
    _exit(0);
  }
  // The log is made by the identity the daemon runs as, so that it can open it again.
  if (request.runAs && !takeIdentity(*request.runAs)) writeErrnoAndExit(errorPipe);
  ::umask(077);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(request.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  // Keep only stdio and the error pipe (close-on-exec) open into the daemon.
  const unsigned keep = static_cast<unsigned>(errorPipe);
  if (keep > 3) ::close_range(3, keep - 1, 0);
  ::close_range(keep + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(request.program.c_str(), image.argv.data(), image.envp.data());
  writeErrnoAndExit(errorPipe);
}

// Reads one value from the pipe; false if the pipe closed before all of it came.
template <typename T>
bool readFromChild(int fd, T* value) {
  ssize_t n;
  do {
    n = ::read(fd, value, sizeof *value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof *value);
}

}  // namespace

uint32_t spawnDaemon(const DaemonRequest& request, int* execError) {
  *execError = 0;
  const ExecImage image(request);
  // The pipe carries the daemon's pid from the middle child, then, only if exec fails, its
  // errno; it closes on exec.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return 0;
  }
  if (middle == 0) {
    ::close(pipeFds[0]);
    becomeDaemon(request, image, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = 0;
  int execErrno = 0;
  if (!readFromChild(pipeFds[0], &daemon)) daemon = 0;
  if (daemon > 0 && !readFromChild(pipeFds[0], &execErrno)) execErrno = 0;
  ::close(pipeFds[0]);
  if (daemon <= 0) return 0;
  if (execErrno != 0) {
    *execError = execErrno;
    return 0;
  }
  return static_cast<uint32_t>(daemon);
}

uint32_t fileLockHolder(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  pid_t holder = 0;
  if (::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) holder = lock.l_pid;
  ::close(fd);
  return static_cast<uint32_t>(holder);
}

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace platform::os
