// The test form (IDD_COMMANDS): its controls and their handlers, the library's notifications,
// the command catalogue and the text printing area. The test threads (TestThread.h), the request
// blocks (RequestBlocks.h) and the print jobs (PrintJobs.h) are classes of their own that the
// form owns.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrintJobs.h"
#include "RequestBlocks.h"
#include "Resource.h"
#include "TestThread.h"
#include "Veltrane310.h"
#include "appkit/application.h"
#include "appkit/device_context.h"
#include "appkit/dialog.h"
#include "appkit/message_window.h"

class QComboBox;
class QFont;
class QListWidget;
class QPlainTextEdit;

class CCommandsDlg : public appkit::FormWidget, private CTestThread::Owner {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<bool()> printSetup;              // the application's print-setup dialog
    std::function<appkit::DeviceNames()> printer;  // the application's device names
    std::function<void()> markModified;            // the document's modified flag
    std::function<void(VT_HWND)> storeFormWindow;  // kept by the application
    // The application's current printer and its settings (GUI thread only); null when absent.
    std::function<const std::optional<appkit::PrinterChoice>*()> printerSettings;
  };

  CCommandsDlg(const appkit::ResourceScript& resources, Hooks hooks, QWidget* parent);
  // Shuts each initialised thread's connection down with the progress window, ends both
  // threads, runs the notifications still queued and frees the blocks left.
  ~CCommandsDlg() override;

  // The window that receives the library's notifications and WM_SET_PRINT_TARGET.
  VT_HWND notificationWindow() const { return messages_->handle(); }
  appkit::MessageWindow& messages() { return *messages_; }
  std::string LoadString(int id) const override { return resources_.string(id); }
  const appkit::ResourceScript& resources() const { return resources_; }

  // The time of each of the progress window's twenty steps (500 ms; tests shorten it).
  void SetProgressStep(std::chrono::milliseconds step) { progressStep_ = step; }
  std::chrono::milliseconds ProgressStep() const { return progressStep_; }
  CTestThread* thread(int number) const { return number == 1 ? thread1_.get() : thread2_.get(); }
  CTestThread* currentThread() const { return currentThread_; }
  int commandCode() const { return commandCode_; }
  CRequestBlocks& blocks() override { return *blocks_; }
  CPrintJobs& printJobs() { return *printJobs_; }

  // Called by the test threads ----------------------------------------------------------------
  // Runs the chosen catalogue entry with the form's fields as they are now (request kExecute).
  void SendCommand(int handle) override;
  // Appends text at the results box's caret, from any thread.
  void AppendResult(const std::string& text) override;
  // The printer chosen with "MVL Init.", copied on the GUI thread.
  appkit::DeviceNames ChosenPrinter() override;
  // After an initialisation: the Device entry for the printer (added once, matched whole and
  // case-insensitively) now names this thread's connection and is selected.
  void RecordDevice(const std::string& deviceName, int threadNumber, int handle) override;
  std::string SelectedDevice() override;
  // Request kPrintText: every line of the text box on one page.
  void PrintTextJob() override { printJobs_->PrintTextJob(); }

  // Handlers (also driven by tests through the controls) -----------------------------------
  void OnInitButton();
  void OnShutdownButton();
  void OnExecuteButton();
  void OnSelchangeCommandList();
  void OnSelchangeDevice(int index);
  void FillCommandList();
  // Shuts the thread's connection down while the progress window shows its ten seconds; the
  // form takes no operator input meanwhile.
  void ShutdownWithProgress(CTestThread& thread);

  // Text printing area ------------------------------------------------------------------------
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
  // The text box's lines as the box counts them (a wrapped line counts as several), from any
  // thread.
  std::vector<std::string> TextLines();

 private:
  void Bind();
  void StartThreads();
  void EndThread(std::unique_ptr<CTestThread>& thread);
  void ResetParameterArea();
  void FillParameterList(int firstId, int lastId);
  void SetPrintTarget(const std::string& deviceName);
  void ShowFont();
  // The Print Text job's printer (the selected Device entry) and font, from any thread.
  CPrintJobs::TextTarget TextTarget();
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
  std::unique_ptr<CRequestBlocks> blocks_;
  std::unique_ptr<CPrintJobs> printJobs_;

  // Controls
  QComboBox* device_;
  QComboBox* parameters_;
  QListWidget* commandList_;
  QPlainTextEdit* results_;
  QPlainTextEdit* text_;

  int threadChoice_ = -1;
  int commandIndex_ = -1;
  int commandCode_ = CAT_NONE;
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
};
