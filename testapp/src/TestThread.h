// One test thread: its own library connection and one request slot that the form fills. What
// the thread needs of the form it asks through CTestThread::Owner.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "appkit/device_context.h"
#include "appkit/gui_call.h"

class CRequestBlocks;

class CTestThread {
 public:
  enum Request { kInitialize = 0, kExecute = 1, kShutdown = 2, kPrintText = 3, kSelectStation = 4 };

  // The form as a test thread uses it. Every call is made on the test thread; those that touch
  // controls cross to the GUI thread themselves.
  class Owner {
   public:
    // The printer chosen with "MVL Init.".
    virtual appkit::DeviceNames ChosenPrinter() = 0;
    // After an initialisation: the Device entry for the printer names this thread's connection.
    virtual void RecordDevice(const std::string& deviceName, int threadNumber, int handle) = 0;
    virtual std::string SelectedDevice() = 0;
    virtual void AppendResult(const std::string& text) = 0;
    virtual std::string LoadString(int id) const = 0;
    virtual CRequestBlocks& blocks() = 0;
    virtual void SendCommand(int handle) = 0;  // kExecute: the chosen catalogue entry
    virtual void PrintTextJob() = 0;           // kPrintText: the text box on one page

   protected:
    ~Owner() = default;
  };

  CTestThread(Owner& owner, int number);
  // Ends the thread, serving its calls into the form meanwhile; a request still in the slot
  // (a shutdown) runs first. The owner shuts an initialised connection down before.
  ~CTestThread();
  CTestThread(const CTestThread&) = delete;
  CTestThread& operator=(const CTestThread&) = delete;

  // Fills the request slot and wakes the thread; only the last request posted before the
  // thread takes it runs, once. Ignored once the thread is ending.
  void Post(Request request);

  int number() const { return number_; }
  uint32_t threadId() const { return threadId_; }
  int handle() const { return handle_.load(); }
  bool initialized() const { return initialized_.load() == 1; }
  bool busy() const { return busy_.load(); }

 private:
  void Body();
  void Run(int request);
  void Initialize();
  void SelectStationForModel(const std::string& printerName);

  Owner& owner_;
  const int number_;
  std::atomic<int> handle_{-1};
  std::atomic<int> initialized_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  int request_ = -1;  // the slot; -1: empty
  bool quit_ = false;
  uint32_t threadId_ = 0;
  appkit::ServingWait ended_;
  std::thread thread_;
};
