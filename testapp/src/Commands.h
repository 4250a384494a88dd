// The test form (dialog 130) with its handlers and notification handlers, its two test threads
// and the progress window shown while a thread shuts down.
#pragma once
#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane310.h"
#include "appkit/application.h"
#include "appkit/device_context.h"
#include "appkit/dialog.h"
#include "appkit/gui_call.h"
#include "appkit/message_window.h"

class QComboBox;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class CCommandsDlg;

// Messages of the test form: the library's notifications and one of its own.
inline constexpr uint32_t WM_SET_PRINT_TARGET = 2064;
namespace msg {
inline constexpr uint32_t kInitialized = 2026;
inline constexpr uint32_t kEasbFirst = 2040;  // slot 0; slot n is 2040 + n, up to 2055
inline constexpr uint32_t kEasbLast = 2055;
inline constexpr uint32_t kShuttingDown = 2056;
inline constexpr uint32_t kMicrReadAndEject = 2057;
inline constexpr uint32_t kMicrReRead = 2059;
inline constexpr uint32_t kMicrException = 2060;
inline constexpr uint32_t kClaim = 2061;
inline constexpr uint32_t kRelease = 2062;
inline constexpr uint32_t kClaimNotification = 2063;
inline constexpr uint32_t kDiagnostics = 2066;
inline constexpr uint32_t kRealTimeStatus = 2067;
inline constexpr uint32_t kRealTimePrinterStatus = 2068;
}  // namespace msg

// Dialog 131: a fixed ten-step show while a thread shuts down.
class CProgressDlg : public appkit::TemplateDialog {
 public:
  CProgressDlg(const appkit::ResourceScript& resources, QWidget* owner);
  void StepIt();
  QProgressBar* bar() const;
};

// One test thread: its own library connection, and one request slot that the form fills.
class CTestThread {
 public:
  enum Request { kInitialize = 0, kExecute = 1, kShutdown = 2, kPrintText = 3, kSelectStation = 4 };

  CTestThread(CCommandsDlg* owner, int number);
  // Shuts an initialised connection down with the progress window, then ends the thread while
  // serving its calls into the form.
  ~CTestThread();
  CTestThread(const CTestThread&) = delete;
  CTestThread& operator=(const CTestThread&) = delete;

  // Fills the request slot and wakes the thread; only the last request posted before the
  // thread takes it runs, once. Ignored once the thread is ending.
  void Post(int request);
  void ShutdownWithProgress();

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

  CCommandsDlg* owner_;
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

class CCommandsDlg : public appkit::FormWidget {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<bool()> printSetup;             // the application's print-setup dialog
    std::function<appkit::DeviceNames()> printer;  // the application's device names
    std::function<void()> markModified;           // the document's modified flag
    std::function<void(VT_HWND)> storeFormWindow;  // kept by the application
    // The application's current printer and its settings (GUI thread only); null when absent.
    std::function<const std::optional<appkit::PrinterChoice>*()> printerSettings;
  };

  CCommandsDlg(const appkit::ResourceScript& resources, Hooks hooks, QWidget* parent);
  ~CCommandsDlg() override;

  // The window that receives the library's notifications and WM_SET_PRINT_TARGET.
  VT_HWND notificationWindow() const { return messages_->handle(); }
  appkit::MessageWindow& messages() { return *messages_; }
  std::string LoadString(int id) const { return resources_.string(id); }
  const appkit::ResourceScript& resources() const { return resources_; }

  // The time of each of the progress window's twenty steps (500 ms; tests shorten it).
  void SetProgressStep(std::chrono::milliseconds step) { progressStep_ = step; }
  std::chrono::milliseconds ProgressStep() const { return progressStep_; }
  CTestThread* thread(int number) const { return number == 1 ? thread1_.get() : thread2_.get(); }
  CTestThread* currentThread() const { return currentThread_; }
  int commandCode() const { return commandCode_; }

  // Test threads ---------------------------------------------------------------------------
  // Runs the chosen catalogue entry with the form's fields as they are now (request 1).
  void SendCommand(int handle);
  // Appends text at the results box's caret, from any thread.
  void AppendResult(const std::string& text);
  // The printer chosen with "MVL Init.", copied on the GUI thread.
  appkit::DeviceNames ChosenPrinter();
  // After an initialisation: the Device entry for the printer (added once, matched whole and
  // case-insensitively) now names this thread's connection and is selected.
  void RecordDevice(const std::string& deviceName, int threadNumber, int handle);
  std::string SelectedDevice();
  // Request blocks: zeroed, with message and window set; the form keeps track of the blocks
  // that are its own and ignores notifications for any other.
  MVL_REQUEST* NewBlock(uint32_t message);
  void FreeBlock(MVL_REQUEST* block);
  bool OwnsBlock(const MVL_REQUEST* block);
  // A block the library did not take: freed at once; one it holds stays (a message follows).
  void ReleaseUnlessAttached(MVL_REQUEST* block);
  std::size_t BlockCount();

  // Handlers (also driven by tests through the controls) -----------------------------------
  void OnInitButton();
  void OnShutdownButton();
  void OnExecuteButton();
  void OnSelchangeCommandList();
  void OnSelchangeDevice(int index);
  void FillCommandList();

  // Text printing -----------------------------------------------------------------------------
  void OnSetFont();     // the font dialog, then ApplyFont
  void OnImportText();  // the open-file dialog, then ImportTextFrom
  // A confirmed font choice: the members, the text box's font and the three labels.
  void ApplyFont(const appkit::FontChoice& choice);
  // The first 1023 bytes of the file (up to its first zero byte) replace the text box's text;
  // nothing happens when the file cannot be read or is empty.
  void ImportTextFrom(const std::string& path);
  // The description of the text box's font as a print job uses it (a copy: Set Font may
  // replace the font while a job runs).
  appkit::LogFont TextFontDescription() const { return textFontDescription_; }
  // The text box's lines as the box counts them (a wrapped line counts as several).
  std::vector<std::string> TextLines();
  // Request 3, on a test thread: every line of the text box on one page.
  void PrintTextJob();
  // The samples of catalogue entries 204 and 205, on a test thread. Font choice 1: the
  // printer's device font; 2: a TrueType font.
  void PrintSampleCheck(int fontChoice);
  void PrintSampleFrank(int fontChoice, const char* micrText = nullptr);

 private:
  void Bind();
  void ResetParameterArea();
  void FillParameterList(int firstId, int lastId);
  void SetPrintTarget(const std::string& deviceName);
  void ShowFont();
  // Common steps of both samples: the settings (locked copy), device context, font, page.
  void PrintSample(int fontChoice, const appkit::DeviceMode& settings, const std::function<void(appkit::DeviceContext&, int)>& draw);
  // Shows a message box owned by the form, from any thread.
  void ShowMessage(const std::string& text);
  std::string ThreadPrefix(const MVL_REQUEST* block) const;
  std::string NameLead(const MVL_REQUEST* block) const;
  void HandleNotifications();
  // Runs handler for each post of message that carries one of the form's own blocks.
  void OnBlock(uint32_t message, std::function<void(MVL_REQUEST*)> handler);
  void HandleStatusSlots();
  void HandleMicrAnswers();
  void HandleClaimAnswers();
  void HandleDataAnswers();

  const appkit::ResourceScript& resources_;
  Hooks hooks_;
  std::unique_ptr<appkit::MessageWindow> messages_;

  // Controls
  QComboBox* device_;
  QComboBox* parameters_;
  QListWidget* commandList_;
  QPlainTextEdit* results_;
  QPlainTextEdit* text_;

  int threadChoice_ = -1;
  int commandIndex_ = -1;
  int commandCode_ = -1;
  // The text font as the operator chose it.
  std::string fontFace_ = "Courier New";
  int fontPoints_ = 12;
  int fontSizeTenths_ = 120;
  int fontWeight_ = 400;
  int fontItalic_ = 0, fontUnderline_ = 0, fontStrikeOut_ = 0;
  int pixelsPerInch_ = 96;
  std::unique_ptr<QFont> textFont_;
  appkit::LogFont textFontDescription_;
  std::unique_ptr<CTestThread> thread1_, thread2_;
  CTestThread* currentThread_ = nullptr;
  uint32_t thread1Id_ = 0;  // kept apart from the thread so handlers never reach a deleted one
  std::string driverName_, deviceName_, portName_;
  std::chrono::milliseconds progressStep_{500};

  std::mutex blocksMutex_;
  std::set<const MVL_REQUEST*> blocks_;
};
