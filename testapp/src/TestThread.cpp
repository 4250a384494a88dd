/*
 * Runs one worker thread per test connection. The constructor starts the thread and blocks until
 * the thread reports its kernel thread id. Post puts a request into a one-entry slot under the
 * mutex and wakes the thread. Body takes the request, runs it outside the lock with busy_ set, and
 * wakes ended_ after each one. Library calls use handle_, which Initialize sets, and they reach
 * the form through Owner. The destructor sets quit_, lets a request still in the slot run, waits
 * on ended_ until running_ clears, then joins.
 */
#include "TestThread.h"

#include <unistd.h>

#include <future>
#include <utility>

#include "RequestBlocks.h"
#include "Resource.h"

namespace {

// The model checks below match a plain substring anywhere in the printer name.
bool containsText(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

CTestThread::CTestThread(Owner& owner, int number) : owner_(owner), number_(number) {
  std::promise<uint32_t> started;
  std::future<uint32_t> id = started.get_future();
  // The constructor waits on the future, so threadId_ holds the thread's id by the time it
  // returns.
  thread_ = std::thread([this, &started] {
    // running_ is set before the id is sent, so the destructor's wait never sees it still false
    // from start-up.
    running_ = true;
    started.set_value(static_cast<uint32_t>(::gettid()));
    Body();
  });
  threadId_ = id.get();
}

void CTestThread::Post(Request request) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;  // a thread that is ending takes no more work
    // Overwrites any request not yet taken: posting kExecute and then kShutdown before the thread
    // wakes runs only kShutdown.
    request_ = request;
  }
  wake_.notify_one();
}

void CTestThread::Body() {
  while (true) {
    int request;
    {
      std::unique_lock lock(mutex_);
      // The predicate also covers spurious wakeups.
      wake_.wait(lock, [&] { return quit_ || request_ != -1; });
      if (request_ == -1) break;              // quit with nothing left to do
      request = std::exchange(request_, -1);  // taken once, whatever is posted meanwhile
      busy_ = true;
    }
    // Running outside the lock keeps Post from blocking during a long library call.
    Run(request);
    busy_ = false;
    ended_.wake();  // a waiter may be watching for the thread to be idle
  }
  running_ = false;
  // A last wake, so the destructor's wait sees running_ false.
  ended_.wake();
}

void CTestThread::Run(int request) {
  switch (request) {
    case kInitialize:
      Initialize();
      break;
    case kExecute:
      owner_.SendCommand(handle_.load());
      break;
    case kShutdown:
      MVLSystem_Shutdown(handle_.load());
      initialized_ = 0;
      break;
    case kPrintText:
      owner_.PrintTextJob();
      break;
    case kSelectStation:
      SelectStationForModel(owner_.SelectedDevice());
      break;
    default:
      break;
  }
}

void CTestThread::Initialize() {
  const appkit::DeviceNames names = owner_.ChosenPrinter();
  // A second initialisation on this thread first ends the connection it replaces, so its
  // notification blocks come back and the library keeps no orphan.
  if (initialized_.load()) {
    MVLSystem_Shutdown(handle_.load());
    initialized_ = 0;
  }
  // The handle goes in and out by pointer; it is stored and recorded with the owner even when
  // initialisation fails.
  int handle = handle_.load();
  const int result = MVLSystem_Initialize(&handle, names.driver.c_str(), names.device.c_str(),
                                          names.output.c_str(), nullptr);
  handle_ = handle;
  owner_.RecordDevice(names.device, number_, handle);
  // The station is selected before the result is checked, so this also runs after a failed
  // initialisation.
  SelectStationForModel(names.device);
  if (result != 0) {
    owner_.AppendResult(owner_.LoadString(IDS_INIT_ERROR) + std::to_string(result) + "\r\n");
    return;
  }
  CRequestBlocks& blocks = owner_.blocks();
  MVL_REQUEST* block = blocks.New(WM_MVL_INITIALIZED);
  // A block that a failed call did not take goes back to the pool.
  if (MVLSystem_IsInitializedAsync(handle, block) != 0) blocks.ReleaseUnlessAttached(block);
  block = blocks.New(WM_MVL_SHUTTING_DOWN);
  if (MVLSystem_IsShuttingDownAsync(handle, block) != 0) blocks.ReleaseUnlessAttached(block);
  // Sixteen slots, each with its own message: slot 3 reports as WM_MVL_EASB_FIRST + 3.
  for (int slot = 0; slot <= 15; ++slot) {
    block = blocks.New(WM_MVL_EASB_FIRST + static_cast<uint32_t>(slot));
    if (MVL_STAT_EASB(handle, slot, block, 1) != 0) blocks.ReleaseUnlessAttached(block);
  }
  // Set only on the success path, so a failed initialisation leaves the flag at 0.
  initialized_ = 1;
}

void CTestThread::SelectStationForModel(const std::string& printerName) {
  const int handle = handle_.load();
  auto line = [&](int result, int textId) {
    if (result == 0) {
      owner_.AppendResult(owner_.LoadString(textId) + "\r\n");
    } else {
      owner_.AppendResult(owner_.LoadString(IDS_STATION_ERROR) + std::to_string(result) + "\r\n");
    }
  };
  // The two checks are independent, so a name containing both "K180" and "K310" selects the slip
  // station and then the receipt station.
  if (containsText(printerName, "K160") || containsText(printerName, "K180"))
    line(MVL_CMD_SelectSlipStation(handle), IDS_SLIP_STATION_SELECTED);
  if (containsText(printerName, "K230") || containsText(printerName, "K310"))
    line(MVL_CMD_SelectReceiptStation(handle), IDS_RECEIPT_STATION_SELECTED);
}

CTestThread::~CTestThread() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;  // a request still in the slot (the shutdown) runs first
  }
  wake_.notify_one();
  // Waits up to 24 hours for running_ to clear, then joins the finished thread.
  ended_.wait([this] { return !running_.load(); }, std::chrono::hours(24));
  thread_.join();
}
