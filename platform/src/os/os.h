// The operating system under the platform library: every call whose form differs from one
// system to another. The rest of platform/src is written against this header and the C++
// library alone. One folder os/<system>/ implements all of it (today os/linux/); what each
// function must guarantee is said here and in docs/platform.md.
//
// Failures follow the C library's habit: -1, nullptr or false, with errno set, so the callers
// keep a single errno-to-result-code map.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// ---- time ----

// Nanoseconds of a clock that never jumps and goes on while the machine runs.
uint64_t monotonicNs();
// Sleeps until monotonicNs() reaches deadline; false only when a signal ended it early.
bool sleepUntil(uint64_t deadlineNs);
[[noreturn]] void sleepForever();

// ---- words in shared memory (wait on an address) ----
// The words may lie in memory that other processes map: waiters and wakers in any process meet.

inline constexpr std::size_t kMaxWaitWords = 64;
// Sleeps while *word == expected, until woken, the deadline (nullptr: none) or a spurious wake.
void waitOnWord(uint32_t* word, uint32_t expected, const uint64_t* deadlineNs);
// Sleeps while every word is 0 (at most kMaxWaitWords), until woken or the deadline; may return
// early, the caller looks again.
void waitOnAnyWord(uint32_t* const* words, std::size_t count, const uint64_t* deadlineNs);
// Sleeps while every words[i] holds seen[i] (at most kMaxWaitWords), until woken or the
// deadline; may return early, the caller looks again.
void waitWhileUnchanged(uint32_t* const* words, const uint32_t* seen, std::size_t count,
                        const uint64_t* deadlineNs);
// Wakes every waiter on the word.
void wakeAllOnWord(uint32_t* word);

// ---- a mutex in shared memory, owned by a thread of any process ----
// Robust: when the owning thread or its process dies, the next locker gets OwnerDied and the
// mutex again. Locking it twice from the owner is an error, not a deadlock.

inline constexpr std::size_t kProcessMutexBytes = 48;
struct alignas(8) ProcessMutex {
  unsigned char storage[kProcessMutexBytes];
};
static_assert(sizeof(ProcessMutex) == kProcessMutexBytes);

enum class LockResult { Acquired, OwnerDied, Busy, Failed };

void initProcessMutex(ProcessMutex& mutex);
void destroyProcessMutex(ProcessMutex& mutex);
LockResult lockProcessMutex(ProcessMutex& mutex);     // blocks
LockResult tryLockProcessMutex(ProcessMutex& mutex);  // Busy when held
void unlockProcessMutex(ProcessMutex& mutex);
// The thread id (as currentThreadId) of the owner; 0 when unowned or its owner died.
uint32_t processMutexOwner(ProcessMutex& mutex);

// ---- threads and processes ----

uint32_t currentThreadId();  // the system's id of the calling thread, unique machine-wide
uint32_t currentProcessId();
// Whether the process runs (a process that ended but was not collected yet does not).
bool processAlive(uint32_t processId);
// Whether a thread of this process with that id still exists.
bool threadOfThisProcessAlive(uint32_t threadId);
// Asks the process to end (the polite signal a service stops on).
void askProcessToEnd(uint32_t processId);

struct NativeThread {
  std::uintptr_t handle = 0;
};
// Starts entry(arg) on a new thread with a stack of at least stackBytes.
[[nodiscard]] bool startThread(NativeThread* thread, std::size_t stackBytes, void* (*entry)(void*),
                               void* arg);
bool isCallingThread(NativeThread thread);
void joinThread(NativeThread thread);
void detachThread(NativeThread thread);

// Who a process runs as: its user, its group and its supplementary groups.
struct Identity {
  uint32_t userId = 0;
  uint32_t groupId = 0;
  std::vector<uint32_t> groups;
};

struct DaemonRequest {
  std::string program;            // full path
  std::optional<Identity> runAs;  // taken before the log is opened; none: ours
  std::vector<std::string> args;  // after the program's name
  std::string environmentName;    // replaces this one variable of our environment
  std::string environmentValue;
  std::string logFile;  // stdout and stderr, appended, made owner-only
};
// Starts the program detached from us: its own session, stdin from the null device, no other
// descriptor of ours, no blocked signal. Its process id; 0 with *execError the errno of a
// program that could not be run, or 0 with *execError 0 when no process could be made.
uint32_t spawnDaemon(const DaemonRequest& request, int* execError);

// The process that holds a write lock (advisory record lock) on the file; 0 when none does.
uint32_t fileLockHolder(const std::filesystem::path& file);

// ---- files of named shared objects ----
// Descriptors are ints; -1 is none. Every one is closed on exec.

int openObjectFile(const std::filesystem::path& path);   // read-write, no symbolic link
int probeObjectFile(const std::filesystem::path& path);  // read-only, never blocks on open
// A new file in directory that has no name yet. Where the file system cannot do that, the file
// is made as fallbackName and *usedFallback set; the caller removes it after publishing.
int createUnnamedFile(const std::filesystem::path& directory,
                      const std::filesystem::path& fallbackName, bool* usedFallback);
// Gives fd the name path (fails with EEXIST when the name is taken).
[[nodiscard]] bool publishFile(int fd, const std::filesystem::path& fallbackName, bool usedFallback,
                               const std::filesystem::path& path);
// Whether fd is the file currently linked at path.
bool isLinkedAt(int fd, const std::filesystem::path& path);
// Whole-file locks that go with the open file: shared ones block, the exclusive one never does.
[[nodiscard]] bool lockFileShared(int fd);
[[nodiscard]] bool tryLockFileExclusive(int fd);
[[nodiscard]] bool lockFileExclusive(int fd);  // blocks
// The size of a regular file; false (errno 0 when it is not regular) otherwise.
[[nodiscard]] bool regularFileSize(int fd, std::size_t* size);
[[nodiscard]] bool setFileSize(int fd, std::size_t size);
[[nodiscard]] bool removeFile(const std::filesystem::path& path);
void closeFile(int fd);
std::vector<std::string> directoryEntries(const std::filesystem::path& directory);

// Opens (making it owner-only when new) a file to append to, read-write, no symbolic link.
int openAppendFile(const std::filesystem::path& path);
[[nodiscard]] bool readWholeFile(int fd, std::string* out);  // from the current offset to the end
[[nodiscard]] bool writeWholeBuffer(int fd, std::string_view data);

// ---- mappings ----

std::byte* mapSharedFile(int fd, std::size_t size);
std::byte* mapSharedAnonymous(std::size_t size);  // shared with children made after it
void unmap(std::byte* data, std::size_t size);
[[nodiscard]] bool flushMapping(std::byte* data,
                                std::size_t size);  // to the file, waiting for the write

// ---- a descriptor that is readable while something is ready ----

int makeReadyDescriptor();  // not ready; -1 on failure
void raiseReady(int fd);    // readable from now on
void lowerReady(int fd);    // no longer readable

// ---- users, groups and who may use the machine root's files ----

uint32_t effectiveUserId();  // the user this process acts as
uint32_t realUserId();       // the user who started it
// Whether this process belongs to the group: as its effective group or a supplementary one.
bool processInGroup(uint32_t groupId);
// The id of the group of that name in the system's group database; false when it has none.
[[nodiscard]] bool groupNamed(const std::string& name, uint32_t* groupId);
// The user's login name; empty when the user database does not know the id.
std::string userNameOf(uint32_t userId);
// The user with groupId as the group, and the supplementary groups the group database gives the
// user (groupId alone for a user it does not know).
Identity identityOf(uint32_t userId, uint32_t groupId);
// Gives up this process's identity for that one, for good (groups first, the user last);
// false with errno when any step fails. Only system calls: usable between fork and exec.
[[nodiscard]] bool takeIdentity(const Identity& who);
// Whether this process may make entries in the directory (write and search it).
bool mayWriteDirectory(const std::filesystem::path& directory);

struct PathFacts {
  bool isDirectory = false;
  uint32_t ownerId = 0;
  uint32_t groupId = 0;
  bool writableByGroup = false;
  bool writableByOthers = false;
};
// What is at path, through a final symbolic link when followLink; false with errno (ENOENT when
// nothing is there).
[[nodiscard]] bool pathFacts(const std::filesystem::path& path, bool followLink, PathFacts* out);

// Who may use a file or directory: its owner alone, or its owner and its group. A directory
// shared with its group is set-group-id: what is made inside belongs to the group too.
enum class Sharing { OwnerOnly, OwnerAndGroup };
// Makes a directory only its owner may use (EEXIST when the name is taken).
[[nodiscard]] bool makePrivateDirectory(const std::filesystem::path& path);
// Gives the file or directory to the group; its owner stays.
[[nodiscard]] bool setGroupOf(const std::filesystem::path& path, uint32_t groupId);
[[nodiscard]] bool setGroupOfFile(int fd, uint32_t groupId);
[[nodiscard]] bool setDirectorySharing(const std::filesystem::path& path, Sharing sharing);
[[nodiscard]] bool setFileSharing(const std::filesystem::path& path, Sharing sharing);
[[nodiscard]] bool setOpenFileSharing(int fd, Sharing sharing);

// ---- local stream sockets of the services ----

// Whether path is short enough to name a local socket.
bool fitsLocalSocket(const std::filesystem::path& path);
// A socket bound at path (which must fit) that only its owner may connect to until
// setFileSharing says more; -1 with errno.
int bindLocalSocket(const std::filesystem::path& path);
[[nodiscard]] bool listenOnSocket(int fd, int backlog);
struct SocketPeer {
  int processId = 0;
  uint32_t userId = 0;
  uint32_t groupId = 0;
};
// Who is at the other end of a connected local socket, and its supplementary groups, as they
// were when it connected.
[[nodiscard]] bool socketPeer(int fd, SocketPeer* out);
[[nodiscard]] bool socketPeerGroups(int fd, std::vector<uint32_t>* groups);
// A connection waiting on a listening socket (close-on-exec, non-blocking when asked); -1 when
// none could be taken.
int acceptConnection(int listenFd, bool nonBlocking);
// Ends both directions of a connected socket: its peer and every wait on it see the end.
void shutdownSocket(int fd);
// A descriptor that becomes readable once signalled (until drained), for waking a wait from any
// thread; -1 with errno.
int makeWakeup();
void signalWakeup(int fd);
void drainWakeup(int fd);
// Waits up to timeoutMs (-1: no limit) for any of the descriptors to be readable;
// readable[i] says which. false on a failed wait other than an interruption, which
// returns true with none readable.
[[nodiscard]] bool waitReadable(const int* fds, bool* readable, std::size_t count, int timeoutMs);

// ---- the process and its modules ----

// Sets a variable of this process's environment (its children inherit it).
void setEnvironment(const std::string& name, const std::string& value);
// Loads a module (shared library) with its symbols kept to itself; nullptr with the loader's
// words in *why.
void* loadModule(const std::filesystem::path& file, std::string* why);
void* moduleEntry(void* module, const char* name);  // nullptr when it has no such symbol
void unloadModule(void* module);
// The file of the loaded library or program that holds the address; empty when unknown.
std::filesystem::path fileOfModuleContaining(const void* address);
// The bytes of the section of that name in a program or library file, when it has one of at
// most maxBytes; false otherwise (not such a file, no such section, or too large).
[[nodiscard]] bool programFileSection(const std::filesystem::path& file, const char* name,
                                      std::size_t maxBytes, std::vector<uint8_t>* bytes);

// ---- log files ----

// Opens a log file to append to, write-only, made owner-only when new; -1 with errno.
int openLogFile(const std::filesystem::path& path);
uint64_t fileSizeOf(int fd);  // 0 when it cannot be told
// One write of the data; true when any of it was written.
[[nodiscard]] bool writeOnce(int fd, std::string_view data);
void writeStandardError(std::string_view text);  // best effort: a failure has nowhere to go
// Standard output and error that write to the file open as `from` write to `to` from now on.
void moveStandardStreams(int from, int to);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime localTimeNow();  // the wall clock, in the machine's time zone

}  // namespace platform::os
