// PortLink, the connection record of one thread and one printer port: the exchange with the
// monitor, the two workers, the blocks waiting for answers and the status cache. (The monitor's
// side of the same connection is its ClientSession.)
//
// Locking: stateMutex_ guards the lists, slots, request fields, caller blocks held by the
// library and firstStatus_, all private to the record; exchangeMutex_ guards the section, the
// events and every read or write of the section. No code holds both. Flags and cached bytes
// that getters read are atomics. Messages are posted only after every lock is released.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Veltrane310.h"
#include "exchange/section.h"
#include "platform/kernel_objects.h"
#include "platform/thread_safety.h"
#include "platform/windows.h"

namespace mvl {

inline constexpr std::size_t kSectionSize = exchange::kSectionSize;
inline constexpr int kDefaultTimeoutSeconds = 600;
inline constexpr uint32_t kTickMs = 50;
inline constexpr uint32_t kListenSliceMs = 100;
inline constexpr uint32_t kHoldOffMs = 500;
inline constexpr std::size_t kMaxBatch = exchange::kMaxBatch;
// How often the listener looks whether the monitor's side still serves the connection.
inline constexpr uint32_t kServingCheckMs = 250;

struct Post {
  platform::WindowHandle window;
  uint32_t message;
  MVL_REQUEST* block;
};
using PostList = std::vector<Post>;
void postAll(const PostList& posts);

// Caller blocks.
bool blockWritable(MVL_REQUEST* block);
void setPending(MVL_REQUEST* block,
                int32_t value);  // release store: the last write of a completion
void queuePost(MVL_REQUEST* block, PostList& posts);  // nothing for window 0

// A block in a list, with its answer code as it was when attached: matching answers never
// reads caller memory, and only the block an answer completes is probed and written.
struct Held {
  MVL_REQUEST* block;
  int32_t answerCode;
  std::unique_ptr<MVL_REQUEST> owned;  // the identification blocks are the library's own
};

class PortLink {
 public:
  PortLink();
  ~PortLink();
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  bool live() const { return magic_ == kMagic; }

  // ---- identity (written by the owning thread before the workers start) ----
  std::string driverName, printerName, portName;
  uint32_t threadId = 0;
  std::string threadIdText;
  int handle = 0;
  std::atomic<int> timeoutSeconds{kDefaultTimeoutSeconds};

  // ---- flags ----
  std::atomic<bool> initialized{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> established{false};
  std::atomic<bool> listenerDone{false};
  std::atomic<bool> watcherDone{false};
  std::atomic<bool> statusInvalid{false};
  std::atomic<bool> micrClaimed{false};
  std::atomic<uint64_t> batchesHandled{0};  // wake-ups of the listener by the answer event

  // ---- status cache (written by the listener) ----
  std::array<std::atomic<uint8_t>, 4> status{};
  std::atomic<uint8_t> modelId{0}, typeId{0}, romVersion{0};

  // ---- held blocks (each call takes stateMutex_) ----
  // Header and arming of caller blocks (Initialize's identification blocks too).
  void fillHeader(MVL_REQUEST* block) const;
  void arm(MVL_REQUEST* block, int32_t answerCode, int32_t kind, bool timed) const;
  void queueIdentificationRequests() VT_EXCLUDES(stateMutex_);
  // Attaches a block an export has armed, and withdraws it again after a failed send.
  void attachPending(MVL_REQUEST* block) VT_EXCLUDES(stateMutex_);
  void attachStatusAnswer(MVL_REQUEST* block) VT_EXCLUDES(stateMutex_);
  // false when the block was no longer attached (an answer completed it meanwhile).
  [[nodiscard]] bool withdrawPending(MVL_REQUEST* block) VT_EXCLUDES(stateMutex_);
  [[nodiscard]] bool withdrawStatusAnswer(MVL_REQUEST* block) VT_EXCLUDES(stateMutex_);

  // The blocks completed when the connection is initialised or shuts down: one of each.
  enum class Request { Initialized, ShuttingDown };
  // Holds block (fills its header and arms it); the block held before is handed back
  // (reason 1) so that its owner knows it may reuse it.
  void attachRequest(Request which, MVL_REQUEST* block, PostList& posts) VT_EXCLUDES(stateMutex_);
  // The claimed-MICR notification: it stays attached, untimed, until it is cancelled.
  void attachClaimNotification(MVL_REQUEST* block) VT_EXCLUDES(stateMutex_);
  // Hands the notification back; false when none is attached.
  [[nodiscard]] bool cancelClaimNotification(PostList& posts) VT_EXCLUDES(stateMutex_);
  // Holds block in a status slot (with enable), or empties the slot; false when block is
  // to be held but cannot be written.
  [[nodiscard]] bool subscribe(std::size_t slot, MVL_REQUEST* block, bool enable)
      VT_EXCLUDES(stateMutex_);
  // Fills the slots from the first as given, unchecked (the test hooks).
  void holdSubscriptions(std::span<MVL_REQUEST* const> blocks) VT_EXCLUDES(stateMutex_);

  // ---- exchange ----
  // Creates or opens the section (MVL_E_SECTION on failure) and the two events; events that
  // are already open are kept, so re-initialising opens nothing twice.
  [[nodiscard]] int openChannel(const std::string& sectionName, const std::string& commandEventName,
                                const std::string& answerEventName);
  // Writes a command text and signals the command event: 0, MVL_E_SIGNAL_FAILED,
  // MVL_E_COMMAND_TOO_LONG (nothing written) or MVL_E_EXCEPTION (channel already closed).
  [[nodiscard]] int send(std::string_view text);
  // Sets stopRequested and wakes the listener (when its event is still open).
  void requestStop();

  // ---- workers ----
  [[nodiscard]] bool startWorkers();
  bool workersStarted() const { return listener_ != nullptr; }
  void joinWorkers();

  // Takes and drops both mutexes (testing::handOver).
  void handOver() {
    { platform::sync::LockGuard lock(stateMutex_); }
    platform::sync::LockGuard lock(exchangeMutex_);
  }

  // Hands back every attached block (release steps 4 to 7).
  void handBackAll(PostList& posts);
  // Sends the Shutdown command text when the channel is still open and no stop was asked for:
  // a thread that ends without Shutdown tells the monitor so.
  void sayShutdown();

  // Applies an answer batch (at most kMaxBatch bytes; nothing is read beyond it). Sets
  // *monitorShutdown when the batch holds the shutdown record.
  void dispatch(std::span<const uint8_t> batch, PostList& posts, bool* monitorShutdown);

  // Reads the batch the answer event announced into buffer: byte count (0 when there is none).
  std::size_t readBatch(uint8_t* buffer);

 private:
  static constexpr uint32_t kMagic = 0x4D564C43;  // "MVLC"

  void listen();
  void watch();
  bool watcherPass(PostList& posts);  // true when a block expired
  void closeChannel();
  bool monitorGone();  // listener only
  // The fields of a block every attachment sets; the pending flag is left to the caller.
  static void prime(MVL_REQUEST* block, int32_t answerCode);
  // initRequest_, status answers and pending blocks (the claimed-MICR notification stays when
  // keepStanding), each completed with reason 1 as a release does.
  void handBackWaitingLocked(PostList& posts, bool keepStanding) VT_REQUIRES(stateMutex_);

  bool sectionHoldsLastCommandLocked() const VT_REQUIRES(exchangeMutex_);
  [[nodiscard]] bool takeSectionLocked(uint8_t length) VT_REQUIRES(exchangeMutex_);

  // dispatcher helpers: each applies one record and gives its size
  std::size_t applyRecord(std::span<const uint8_t> record, PostList& posts)
      VT_REQUIRES(stateMutex_);
  std::size_t applyFixed(std::span<const uint8_t> record, PostList& posts) VT_REQUIRES(stateMutex_);
  std::size_t applyTextLine(std::span<const uint8_t> record, PostList& posts)
      VT_REQUIRES(stateMutex_);
  std::size_t applyClaimText(std::span<const uint8_t> record, PostList& posts)
      VT_REQUIRES(stateMutex_);
  void onReady(PostList& posts) VT_REQUIRES(stateMutex_);
  void onStatus(const uint8_t* bytes, PostList& posts) VT_REQUIRES(stateMutex_);
  void onIdentification(uint8_t byte) VT_REQUIRES(stateMutex_);
  void onCommunication(uint8_t byte, PostList& posts) VT_REQUIRES(stateMutex_);
  void onRealTimeStatus(uint8_t byte, PostList& posts) VT_REQUIRES(stateMutex_);
  void onPrinterStatus(uint8_t byte, PostList& posts) VT_REQUIRES(stateMutex_);
  void onMicrText(uint8_t code, std::string_view text, PostList& posts) VT_REQUIRES(stateMutex_);
  void onMicrException(const uint8_t* bytes, PostList& posts) VT_REQUIRES(stateMutex_);
  void onClaimAnswer(uint8_t code, std::string_view text, PostList& posts) VT_REQUIRES(stateMutex_);
  void onReleaseAnswer(uint8_t code, PostList& posts) VT_REQUIRES(stateMutex_);
  void onDiagnostics(std::string_view text, PostList& posts) VT_REQUIRES(stateMutex_);
  // The first block waiting for answerCode, removed from its list; nullptr when none waits or
  // the first one can no longer be written (it is dropped all the same).
  MVL_REQUEST* takePending(int32_t answerCode) VT_REQUIRES(stateMutex_);
  MVL_REQUEST* firstPending(int32_t answerCode) VT_REQUIRES(stateMutex_);  // leaves it attached
  Held takeStatusAnswer(int32_t answerCode) VT_REQUIRES(stateMutex_);
  MVL_REQUEST* usable(MVL_REQUEST*& holder) VT_REQUIRES(stateMutex_);

  uint32_t magic_ = kMagic;

  platform::sync::Mutex stateMutex_;
  std::vector<Held> statusAnswers_ VT_GUARDED_BY(stateMutex_);
  std::vector<Held> pending_ VT_GUARDED_BY(stateMutex_);
  MVL_REQUEST* initRequest_ VT_GUARDED_BY(stateMutex_) = nullptr;
  MVL_REQUEST* shutdownRequest_ VT_GUARDED_BY(stateMutex_) = nullptr;
  std::array<MVL_REQUEST*, MVL_EASB_SLOT_COUNT> easb_ VT_GUARDED_BY(stateMutex_){};
  bool firstStatus_ VT_GUARDED_BY(stateMutex_) = true;
  std::array<uint8_t, 6> realTimeStatus_ VT_GUARDED_BY(stateMutex_){};

  mutable platform::sync::Mutex exchangeMutex_;
  std::unique_ptr<platform::Section> section_ VT_GUARDED_BY(exchangeMutex_);
  std::unique_ptr<platform::Event> commandEvent_ VT_GUARDED_BY(exchangeMutex_);
  std::unique_ptr<platform::Event> answerEvent_ VT_GUARDED_BY(exchangeMutex_);
  // Length byte and payload of the last command written.
  std::vector<uint8_t> lastCommand_ VT_GUARDED_BY(exchangeMutex_);
  std::string servingMutexName_;

  // listener only
  std::unique_ptr<platform::Mutex> serving_;
  bool monitorEnded_ = false;  // by its end-of-connection record, or its side is gone

  std::unique_ptr<platform::Thread> listener_;
  std::unique_ptr<platform::Thread> watcher_;
};

}  // namespace mvl
