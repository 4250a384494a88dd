#include "port_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "clock.h"
#include "commands.h"
#include "exchange/command_text.h"
#include "exchange/names.h"
#include "exchange/records.h"
#include "exchange/section.h"
#include "exchange/wire_codes.h"
#include "probe.h"
#include "status_bits.h"

namespace mvl {

// ---- caller blocks -----------------------------------------------------------------------

void postAll(const PostList& posts) {
  for (const Post& p : posts) {
    // A window the caller destroyed meanwhile, or a full queue, loses only its own post.
    static_cast<void>(
        platform::postMessage(p.window, p.message, 0, reinterpret_cast<intptr_t>(p.block)));
  }
}

bool blockWritable(MVL_REQUEST* block) { return probe::writable(block, sizeof(MVL_REQUEST)); }

void setPending(MVL_REQUEST* block, int32_t value) {
  std::atomic_ref<int32_t>(block->pending).store(value, std::memory_order_release);
}

void queuePost(MVL_REQUEST* block, PostList& posts) {
  if (block->window != 0) posts.push_back({block->window, block->message, block});
}

namespace {

// Time-out countdowns wrap like the 32-bit fields they live in.
int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A caller block the library holds: completed only while it can still be written.
void completeBlock(MVL_REQUEST* block, PostList& posts) {
  setPending(block, 0);
  queuePost(block, posts);
}

}  // namespace

// ---- record -------------------------------------------------------------------------------

PortLink::PortLink() = default;

PortLink::~PortLink() {
  joinWorkers();
  magic_ = 0;
}

void PortLink::fillHeader(MVL_REQUEST* block) const {
  block->handle = handle;
  // 47 characters and the zero at most; a longer name is cut.
  const std::size_t n = std::min<std::size_t>(printerName.size(), MVL_PRINTER_NAME_SIZE - 1);
  std::memcpy(block->printerName, printerName.data(), n);
  std::memset(block->printerName + n, 0, MVL_PRINTER_NAME_SIZE - n);
  block->threadId = threadId;
}

void PortLink::prime(MVL_REQUEST* block, int32_t answerCode) {
  block->formatTag = MVL_FORMAT_TAG;
  block->answerCode = answerCode;
  block->value = -1;
  block->outcome = -1;
  block->data[0] = 0xFF;
}

void PortLink::arm(MVL_REQUEST* block, int32_t answerCode, int32_t kind, bool timed) const {
  prime(block, answerCode);
  block->kind = kind;
  if (timed) {
    const int seconds = timeoutSeconds.load();
    block->timeoutArmed = 1;
    block->timeoutSeconds = seconds;
    block->ticksLeft = wrapped(static_cast<int64_t>(seconds) * (1000 / kTickMs));
  }
  setPending(block, 1);
}

void PortLink::queueIdentificationRequests() {
  std::vector<Held> fresh;
  for (int32_t kind :
       {exchange::kind::kModelId, exchange::kind::kTypeId, exchange::kind::kRomVersion}) {
    auto block = std::make_unique<MVL_REQUEST>();
    arm(block.get(), MVL_ANSWER_IDENTIFICATION, kind, false);
    MVL_REQUEST* raw = block.get();
    fresh.push_back({raw, MVL_ANSWER_IDENTIFICATION, std::move(block)});
  }
  platform::sync::LockGuard lock(stateMutex_);
  for (auto& w : fresh) statusAnswers_.push_back(std::move(w));
}

void PortLink::attachPending(MVL_REQUEST* block) {
  const int32_t code = block->answerCode;
  platform::sync::LockGuard lock(stateMutex_);
  pending_.push_back({block, code, nullptr});
}

void PortLink::attachStatusAnswer(MVL_REQUEST* block) {
  const int32_t code = block->answerCode;
  platform::sync::LockGuard lock(stateMutex_);
  statusAnswers_.push_back({block, code, nullptr});
}

namespace {
bool withdraw(std::vector<Held>& list, MVL_REQUEST* block) {
  // The last attachment of this block is the one the failing export made.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->block == block) {
      list.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}
}  // namespace

bool PortLink::withdrawPending(MVL_REQUEST* block) {
  platform::sync::LockGuard lock(stateMutex_);
  return withdraw(pending_, block);
}

bool PortLink::withdrawStatusAnswer(MVL_REQUEST* block) {
  platform::sync::LockGuard lock(stateMutex_);
  return withdraw(statusAnswers_, block);
}

void PortLink::attachRequest(Request which, MVL_REQUEST* block, PostList& posts) {
  platform::sync::LockGuard lock(stateMutex_);
  fillHeader(block);
  prime(block, 0);
  block->kind = 0;
  setPending(block, 1);
  MVL_REQUEST*& held = which == Request::Initialized ? initRequest_ : shutdownRequest_;
  MVL_REQUEST* earlier = std::exchange(held, block);
  if (earlier && earlier != block && blockWritable(earlier)) {
    earlier->reason = MVL_REASON_TIMEOUT;
    setPending(earlier, 0);
    queuePost(earlier, posts);
  }
}

void PortLink::attachClaimNotification(MVL_REQUEST* block) {
  fillHeader(block);
  prime(block, MVL_ANSWER_CLAIM_NOTIFICATION);
  block->timeoutArmed = 0;
  setPending(block, 1);
  attachPending(block);
}

bool PortLink::cancelClaimNotification(PostList& posts) {
  platform::sync::LockGuard lock(stateMutex_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [](const Held& h) {
    return h.answerCode == MVL_ANSWER_CLAIM_NOTIFICATION;
  });
  if (it == pending_.end()) return false;
  MVL_REQUEST* installed = it->block;
  pending_.erase(it);
  if (blockWritable(installed)) {
    setPending(installed, 0);
    queuePost(installed, posts);
  }
  return true;
}

bool PortLink::subscribe(std::size_t slot, MVL_REQUEST* block, bool enable) {
  platform::sync::LockGuard lock(stateMutex_);
  const bool writable = block && blockWritable(block);
  if (writable) fillHeader(block);
  if (enable && !writable) return false;
  easb_.at(slot) = enable ? block : nullptr;
  return true;
}

void PortLink::holdSubscriptions(std::span<MVL_REQUEST* const> blocks) {
  platform::sync::LockGuard lock(stateMutex_);
  for (std::size_t i = 0; i < blocks.size() && i < easb_.size(); ++i) easb_[i] = blocks[i];
}

// ---- exchange -----------------------------------------------------------------------------

int PortLink::openChannel(const std::string& sectionName, const std::string& commandEventName,
                          const std::string& answerEventName) {
  platform::sync::LockGuard lock(exchangeMutex_);
  // Named once, before the listener starts; a re-initialisation keeps it (the listener reads it).
  if (servingMutexName_.empty())
    servingMutexName_ = exchange::servingMutexName(portName, threadIdText);
  if (!section_) {
    auto section = platform::Section::create(sectionName, kSectionSize);
    if (!section || section->size() < kSectionSize) return MVL_E_SECTION;
    section_ = std::move(section);
  }
  // Already open on a re-initialised connection: keep them rather than open them a second time.
  if (!commandEvent_) {
    commandEvent_ =
        platform::Event::create(commandEventName, platform::Event::ResetMode::Manual, false);
  }
  if (!answerEvent_) {
    answerEvent_ =
        platform::Event::create(answerEventName, platform::Event::ResetMode::Manual, false);
  }
  if (!commandEvent_ || !answerEvent_) return MVL_E_SECTION;
  return MVL_OK;
}

bool PortLink::sectionHoldsLastCommandLocked() const {
  if (lastCommand_.empty()) return false;
  auto view = section_->view();
  return exchange::length(view) == lastCommand_[0] &&
         std::memcmp(view.data() + 1, lastCommand_.data() + 1, lastCommand_.size() - 1) == 0;
}

// The section is shared memory: every mapping of it, and read() of its file, sees a write at
// once, so the exchange never flushes it (a flush would only force it to disk).
int PortLink::send(std::string_view text) {
  // The section carries the text without its two leading blanks.
  constexpr std::size_t kSkipped = exchange::text::kLeadingBlanks.size();
  if (text.size() < kSkipped || text.size() > exchange::text::kMaxTextLength)
    return MVL_E_COMMAND_TOO_LONG;
  const auto payload =
      std::span(reinterpret_cast<const uint8_t*>(text.data()) + kSkipped, text.size() - kSkipped);
  const auto length = static_cast<uint8_t>(payload.size());

  // The section is ours once the monitor has reset the command event of the previous command
  // and byte 0 goes from 0 to our length in one step; the bound is real time even in sped-up
  // tests, it waits for another process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldOffMs);
  for (;;) {
    {
      platform::sync::LockGuard lock(exchangeMutex_);
      if (!section_ || !commandEvent_ || !answerEvent_) return MVL_E_EXCEPTION;
      if (!commandEvent_->isSet() && takeSectionLocked(length)) {
        auto view = section_->view();
        exchange::writePayload(view, payload);
        lastCommand_.assign(1, length);
        lastCommand_.insert(lastCommand_.end(), payload.begin(), payload.end());
        return commandEvent_->set() ? MVL_OK : MVL_E_SIGNAL_FAILED;
      }
    }
    // Nothing is written over a command or batch the other side has not taken.
    if (std::chrono::steady_clock::now() >= deadline) return MVL_E_SIGNAL_FAILED;
    clock::pause();
  }
}

bool PortLink::takeSectionLocked(uint8_t length) {
  auto view = section_->view();
  if (exchange::take(view, length)) return true;
  // A monitor that takes commands without zeroing the section leaves our last one there.
  return sectionHoldsLastCommandLocked() && exchange::take(view, length, lastCommand_[0]);
}

void PortLink::sayShutdown() {
  if (stopRequested.load() || !established.load()) return;
  // The last word to a monitor that may be gone already: nothing waits for its answer.
  static_cast<void>(send(commands::shutdown(threadIdText)));
}

void PortLink::requestStop() {
  stopRequested.store(true);
  platform::sync::LockGuard lock(exchangeMutex_);
  if (answerEvent_) answerEvent_->set();
}

std::size_t PortLink::readBatch(uint8_t* buffer) {
  platform::sync::LockGuard lock(exchangeMutex_);
  if (!section_ || !answerEvent_) return 0;
  auto view = section_->view();
  // Our own command, untaken or already taken, or nothing: the event came from a stop. The
  // monitor writes no batch while the answer event is set, so resetting it loses none.
  const uint8_t length = exchange::length(view);
  if (length == 0 || (commandEvent_ && commandEvent_->isSet()) || sectionHoldsLastCommandLocked()) {
    answerEvent_->reset();
    return 0;
  }
  // The length is a signed byte; a negative one is outside the format and nothing is read.
  const auto count = static_cast<int8_t>(length);
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  std::memcpy(buffer, view.data() + 1, n);
  lastCommand_.clear();
  // Byte 0 is free before the event is reset: the monitor writes only after both.
  exchange::giveBack(view);
  answerEvent_->reset();
  return n;
}

void PortLink::closeChannel() {
  platform::sync::LockGuard lock(exchangeMutex_);
  section_.reset();
  commandEvent_.reset();
  answerEvent_.reset();
  lastCommand_.clear();
}

// ---- workers ------------------------------------------------------------------------------

bool PortLink::startWorkers() {
  constexpr std::size_t kStack = 16 * 1024;
  listener_ = platform::Thread::start([this] { listen(); }, kStack);
  if (!listener_) return false;
  watcher_ = platform::Thread::start([this] { watch(); }, kStack);
  if (!watcher_) {
    watcherDone.store(true);
    return false;
  }
  return true;
}

void PortLink::joinWorkers() {
  if (listener_) listener_->join();
  if (watcher_) watcher_->join();
}

// The monitor's side owns the serving mutex while it serves us; it is free (released, or its
// owner died with the service) once that side has ended. Opened lazily: the monitor makes it
// when its connection starts, and a monitor that never makes it is not watched.
bool PortLink::monitorGone() {
  if (!serving_) {
    serving_ = platform::Mutex::open(servingMutexName_);
    if (!serving_) return false;
  }
  platform::Waitable* objects[] = {serving_.get()};
  const platform::WaitStatus st = platform::waitAny(objects, 0).status;
  if (st != platform::WaitStatus::Signaled && st != platform::WaitStatus::Abandoned) return false;
  // Just acquired by this thread, so it is ours to release; closing it would release it anyway.
  static_cast<void>(serving_->release());
  serving_.reset();
  return true;
}

void PortLink::listen() {
  platform::Event* event = nullptr;
  {
    platform::sync::LockGuard lock(exchangeMutex_);
    event = answerEvent_.get();  // stays open until this thread closes it
  }
  auto buffer = std::make_unique<uint8_t[]>(kSectionSize);
  using Clock = std::chrono::steady_clock;
  auto nextWatch = Clock::now();
  while (event && !stopRequested.load()) {
    const platform::WaitStatus st = event->wait(clock::scaled(kListenSliceMs));
    if (Clock::now() >= nextWatch) {
      nextWatch = Clock::now() + std::chrono::milliseconds(kServingCheckMs);
      if (monitorGone()) {
        // As if the monitor had sent its end-of-connection record.
        monitorEnded_ = true;
        break;
      }
    }
    if (st == platform::WaitStatus::Timeout) continue;
    if (st == platform::WaitStatus::Abandoned) break;
    if (st == platform::WaitStatus::Failed) clock::sleepMs(kListenSliceMs);  // do not spin

    const std::size_t n = readBatch(buffer.get());
    PostList posts;
    bool monitorShutdown = false;
    if (n > 0) dispatch({buffer.get(), n}, posts, &monitorShutdown);
    postAll(posts);
    batchesHandled.fetch_add(1, std::memory_order_release);
    if (monitorShutdown) {
      monitorEnded_ = true;
      requestStop();
      clock::sleepMs(1000);
    }
  }

  closeChannel();
  serving_.reset();
  initialized.store(false);
  stopRequested.store(true);
  PostList posts;
  {
    platform::sync::LockGuard lock(stateMutex_);
    if (shutdownRequest_) {
      if (blockWritable(shutdownRequest_)) {
        shutdownRequest_->value = 1;
        setPending(shutdownRequest_, 0);
        if (shutdownRequest_->window != 0) {
          queuePost(shutdownRequest_, posts);
          shutdownRequest_ = nullptr;
        }
      } else {
        shutdownRequest_ = nullptr;
      }
    }
    // No answer can come any more: what waits for one is handed back now, not at the release.
    if (monitorEnded_) handBackWaitingLocked(posts, true);
  }
  postAll(posts);
  listenerDone.store(true);
}

bool PortLink::watcherPass(PostList& posts) {
  platform::sync::LockGuard lock(stateMutex_);
  const std::size_t count = pending_.size();
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < count && i < pending_.size(); ++seen) {
    MVL_REQUEST* block = pending_[i].block;
    if (!blockWritable(block)) {
      // Freed behind our back: forget it, so it cannot hold up the blocks behind it.
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (block->timeoutArmed != 1) {
      ++i;
      continue;
    }
    if (block->ticksLeft != 0) {
      block->ticksLeft = wrapped(static_cast<int64_t>(block->ticksLeft) - 1);
      ++i;
      continue;
    }
    block->reason = MVL_REASON_TIMEOUT;
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    completeBlock(block, posts);
    return true;  // one expiry per pass
  }
  return false;
}

void PortLink::watch() {
  while (!stopRequested.load()) {
    clock::sleepMs(kTickMs);
    if (stopRequested.load()) break;
    PostList posts;
    const bool expired = watcherPass(posts);
    postAll(posts);
    // A monitor that is gone is found by the listener; the reset has nothing to add to that.
    if (expired) static_cast<void>(send(commands::timeoutReset(threadIdText)));
  }
  watcherDone.store(true);
}

// ---- release --------------------------------------------------------------------------------

void PortLink::handBackWaitingLocked(PostList& posts, bool keepStanding) {
  if (initRequest_ && blockWritable(initRequest_)) completeBlock(initRequest_, posts);
  initRequest_ = nullptr;
  for (auto it = statusAnswers_.rbegin(); it != statusAnswers_.rend(); ++it) {
    if (it->owned) continue;  // identification blocks are simply freed
    if (blockWritable(it->block)) {
      it->block->reason = MVL_REASON_TIMEOUT;
      completeBlock(it->block, posts);
    }
  }
  statusAnswers_.clear();
  std::vector<Held> standing;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (keepStanding && it->answerCode == MVL_ANSWER_CLAIM_NOTIFICATION) {
      standing.insert(standing.begin(), std::move(*it));
    } else if (blockWritable(it->block)) {
      it->block->reason = MVL_REASON_TIMEOUT;
      completeBlock(it->block, posts);
    }
  }
  pending_ = std::move(standing);
}

void PortLink::handBackAll(PostList& posts) {
  platform::sync::LockGuard lock(stateMutex_);
  // Release order: initRequest, shutdownRequest, status answers, pending, subscriptions.
  if (initRequest_ && blockWritable(initRequest_)) completeBlock(initRequest_, posts);
  initRequest_ = nullptr;
  if (shutdownRequest_ && blockWritable(shutdownRequest_)) completeBlock(shutdownRequest_, posts);
  shutdownRequest_ = nullptr;
  handBackWaitingLocked(posts, false);
  for (MVL_REQUEST*& block : easb_) {
    if (block && blockWritable(block)) {
      block->reason = MVL_REASON_RELEASED;
      completeBlock(block, posts);
    }
    block = nullptr;
  }
}

// ---- answers --------------------------------------------------------------------------------

namespace {

namespace code = exchange::code;

struct StatusRow {
  StatusBit bit;
  int slot;
};
// The order in which each byte's rows are compared and posted.
constexpr std::array<std::array<StatusRow, 4>, 4> kRows{{
    {{{bit::kCashDrawerOpen, MVL_EASB_CASH_DRAWER},
      {bit::kPrinterOnline, MVL_EASB_PRINTER_ONLINE},
      {bit::kPaperFeeding, MVL_EASB_PAPER_FEEDING},
      {bit::kDoorOpen, MVL_EASB_DOOR}}},
    {{{bit::kMechanicalError, MVL_EASB_MECHANICAL_ERROR},
      {bit::kKnifeError, MVL_EASB_KNIFE},
      {bit::kUnrecoverableError, MVL_EASB_UNRECOVERABLE_ERROR},
      {bit::kHeadOverTemperature, MVL_EASB_HEAD_OVER_TEMPERATURE}}},
    {{{bit::kReceiptPaperLow, MVL_EASB_RECEIPT_PAPER_LOW},
      {bit::kSlipPresent, MVL_EASB_SLIP_PRESENT},
      {bit::kReceiptPaperExhausted, MVL_EASB_RECEIPT_PAPER_EXHAUSTED},
      {bit::kSlipTrailingEdge, MVL_EASB_SLIP_TRAILING_EDGE}}},
    {{{bit::kSlipSelected, MVL_EASB_SLIP_SELECTED},
      {bit::kSlipPrintable, MVL_EASB_SLIP_PRINTABLE},
      {{}, -1},
      {{}, -1}}},
}};
constexpr bool rowsInTheirBytes() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    for (const StatusRow& row : kRows[i]) {
      if (row.slot >= 0 && row.bit.byte != i) return false;
    }
  }
  return true;
}
static_assert(rowsInTheirBytes(), "each row sits in the byte it is compared in");

// The request blocks' answer codes are the wire's.
static_assert(MVL_ANSWER_READY == code::kReady && MVL_ANSWER_RT_STATUS == code::kRealTimeStatus &&
              MVL_ANSWER_IDENTIFICATION == code::kIdentification &&
              MVL_ANSWER_MICR_READ == code::kMicrRead &&
              MVL_ANSWER_MICR_REREAD == code::kMicrReRead &&
              MVL_ANSWER_MICR_EXCEPTION == code::kMicrException &&
              MVL_ANSWER_PRINTER_STATUS == code::kPrinterStatus &&
              MVL_ANSWER_CLAIM == code::kClaimed && MVL_ANSWER_RELEASE == code::kReleased &&
              MVL_ANSWER_DIAGNOSTICS == code::kDiagnostics);

}  // namespace

MVL_REQUEST* PortLink::takePending(int32_t answerCode) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->answerCode == answerCode) {
      MVL_REQUEST* block = it->block;
      pending_.erase(it);
      return blockWritable(block) ? block : nullptr;
    }
  }
  return nullptr;
}

MVL_REQUEST* PortLink::firstPending(int32_t answerCode) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->answerCode == answerCode) {
      if (blockWritable(it->block)) return it->block;
      pending_.erase(it);  // freed behind our back
      return nullptr;
    }
  }
  return nullptr;
}

Held PortLink::takeStatusAnswer(int32_t answerCode) {
  for (auto it = statusAnswers_.begin(); it != statusAnswers_.end(); ++it) {
    if (it->answerCode == answerCode) {
      Held w = std::move(*it);
      statusAnswers_.erase(it);
      if (!w.owned && !blockWritable(w.block)) w.block = nullptr;
      return w;
    }
  }
  return {nullptr, 0, nullptr};
}

// A block in a slot or request field, if it can still be written; otherwise the holder lets
// go of it.
MVL_REQUEST* PortLink::usable(MVL_REQUEST*& holder) {
  if (holder && !blockWritable(holder)) holder = nullptr;
  return holder;
}

void PortLink::dispatch(std::span<const uint8_t> batch, PostList& posts, bool* monitorShutdown) {
  if (batch.size() > kMaxBatch) batch = batch.first(kMaxBatch);
  platform::sync::LockGuard lock(stateMutex_);
  std::size_t pos = 0;
  while (pos < batch.size()) {
    const auto record = batch.subspan(pos);
    if (record[0] == code::kShutdown) {
      // The monitor ends the connection; whatever follows in the batch is dropped.
      stopRequested.store(true);
      *monitorShutdown = true;
      return;
    }
    pos += applyRecord(record, posts);
  }
}

std::size_t PortLink::applyRecord(std::span<const uint8_t> record, PostList& posts) {
  switch (record[0]) {
    case code::kMicrRead:
    case code::kMicrData:
    case code::kMicrReRead:
    case code::kDiagnostics:
      return applyTextLine(record, posts);
    case code::kClaimed:
    case code::kClaimRefused:
    case code::kReleased:
    case code::kReleaseRefused:
      return applyClaimText(record, posts);
    default:
      return applyFixed(record, posts);
  }
}

// A record whose operands the batch cuts off is consumed without effect.
std::size_t PortLink::applyFixed(std::span<const uint8_t> record, PostList& posts) {
  const std::size_t size = exchange::record::fixedSize(record[0]);
  if (record.size() < size) return size;
  switch (record[0]) {
    case code::kReady:
      onReady(posts);
      break;
    case code::kStatus:
      onStatus(record.data() + 1, posts);
      break;
    case code::kRealTimeStatus:
      onRealTimeStatus(record[1], posts);
      break;
    case code::kIdentification:
      onIdentification(record[1]);
      break;
    case code::kMicrException:
      onMicrException(record.data() + 1, posts);
      break;
    case code::kPrinterStatus:
      onPrinterStatus(record[1], posts);
      break;
    case code::kStatusInvalid:
      statusInvalid.store(true);
      break;
    case code::kCommunication:
      onCommunication(record[1], posts);
      break;
    default:
      break;  // kUnrequested, kNoEffect and unknown codes: no effect
  }
  return size;
}

std::size_t PortLink::applyTextLine(std::span<const uint8_t> record, PostList& posts) {
  const exchange::record::Text line = exchange::record::textLine(record);
  if (record[0] == code::kDiagnostics) {
    onDiagnostics(line.text, posts);
  } else {
    onMicrText(record[0], line.text, posts);
  }
  return line.size;
}

std::size_t PortLink::applyClaimText(std::span<const uint8_t> record, PostList& posts) {
  const exchange::record::Text id = exchange::record::zeroText(record);
  if (record[0] == code::kClaimed || record[0] == code::kClaimRefused) {
    onClaimAnswer(record[0], id.text, posts);
  } else {
    onReleaseAnswer(record[0], posts);
  }
  return id.size;
}

void PortLink::onReady(PostList& posts) {
  initialized.store(true);
  if (usable(initRequest_)) {
    completeBlock(initRequest_, posts);
    initRequest_ = nullptr;
  }
}

void PortLink::onStatus(const uint8_t* bytes, PostList& posts) {
  statusInvalid.store(false);
  for (std::size_t i = 0; i < 4; ++i) {
    const uint8_t fresh = bytes[i];
    const uint8_t stored = status[i].load();
    for (const StatusRow& row : kRows[i]) {
      if (row.slot < 0) continue;
      const bool bit = (fresh & row.bit.mask) != 0;
      const bool changed = bit != ((stored & row.bit.mask) != 0);
      if (!changed && !firstStatus_) continue;
      if (MVL_REQUEST* block = usable(easb_[static_cast<std::size_t>(row.slot)])) {
        block->value = (bit != row.bit.inverted) ? 1 : 0;
        completeBlock(block, posts);
      }
    }
    status[i].store(fresh);
  }
  firstStatus_ = false;
}

void PortLink::onIdentification(uint8_t byte) {
  Held w = takeStatusAnswer(MVL_ANSWER_IDENTIFICATION);
  if (!w.block) return;
  switch (w.block->kind) {
    case exchange::kind::kModelId:
      modelId.store(byte);
      break;
    case exchange::kind::kTypeId:
      typeId.store(byte);
      break;
    case exchange::kind::kRomVersion:
      romVersion.store(byte);
      break;
    default:
      break;
  }
  // w.owned frees the library's block; a caller block cannot wait for code 5.
}

void PortLink::onCommunication(uint8_t byte, PostList& posts) {
  MVL_REQUEST* block = usable(easb_[MVL_EASB_COMMUNICATION_FAILURE]);
  if (!block) return;
  block->value = byte == 0 ? 1 : 0;
  queuePost(block, posts);  // its pending flag stays as it was
}

void PortLink::onRealTimeStatus(uint8_t byte, PostList& posts) {
  Held w = takeStatusAnswer(MVL_ANSWER_RT_STATUS);
  if (!w.block) return;
  const int32_t kind = w.block->kind;
  if (kind >= 1 && kind <= 6) realTimeStatus_[static_cast<std::size_t>(kind - 1)] = byte;
  w.block->data[0] = byte;
  if (!w.owned) completeBlock(w.block, posts);
}

void PortLink::onPrinterStatus(uint8_t byte, PostList& posts) {
  Held w = takeStatusAnswer(MVL_ANSWER_PRINTER_STATUS);
  if (!w.block) return;
  w.block->data[0] = byte;
  if (!w.owned) completeBlock(w.block, posts);
}

namespace {
void copyText(MVL_REQUEST* block, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), MVL_DATA_SIZE - 1);
  std::memcpy(block->data, text.data(), n);
  block->data[n] = 0;
}
}  // namespace

void PortLink::onMicrText(uint8_t code, std::string_view text, PostList& posts) {
  if (code == exchange::code::kMicrData) return;  // no export waits for it
  MVL_REQUEST* block = takePending(code);
  if (!block) return;
  copyText(block, text);
  completeBlock(block, posts);
}

void PortLink::onMicrException(const uint8_t* bytes, PostList& posts) {
  MVL_REQUEST* block = takePending(MVL_ANSWER_MICR_EXCEPTION);
  if (!block) return;
  std::memcpy(block->data, bytes, 3);
  block->data[3] = 0;
  completeBlock(block, posts);
}

void PortLink::onClaimAnswer(uint8_t code, std::string_view text, PostList& posts) {
  int32_t notification = MVL_OUTCOME_NOTIFICATION;
  if (MVL_REQUEST* claim = takePending(MVL_ANSWER_CLAIM)) {
    const bool ours = code == exchange::code::kClaimed && text == threadIdText;
    claim->outcome = ours ? MVL_OUTCOME_CLAIMED : MVL_OUTCOME_NOT_GRANTED;
    notification = claim->outcome;
    completeBlock(claim, posts);
  }
  if (MVL_REQUEST* watcher = firstPending(MVL_ANSWER_CLAIM_NOTIFICATION)) {
    watcher->outcome = notification;
    queuePost(watcher, posts);  // stays attached, pending unchanged
  }
}

void PortLink::onReleaseAnswer(uint8_t code, PostList& posts) {
  if (MVL_REQUEST* release = takePending(MVL_ANSWER_RELEASE)) {
    release->outcome =
        code == exchange::code::kReleased ? MVL_OUTCOME_RELEASED : MVL_OUTCOME_RELEASE_REFUSED;
    completeBlock(release, posts);
  }
  if (code != exchange::code::kReleased) return;
  if (MVL_REQUEST* watcher = firstPending(MVL_ANSWER_CLAIM_NOTIFICATION)) {
    watcher->outcome = MVL_OUTCOME_RELEASED;
    queuePost(watcher, posts);
  }
}

void PortLink::onDiagnostics(std::string_view text, PostList& posts) {
  MVL_REQUEST* block = takePending(MVL_ANSWER_DIAGNOSTICS);
  if (!block) return;
  copyText(block, text);
  completeBlock(block, posts);
}

}  // namespace mvl
