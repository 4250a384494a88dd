// The test form: start-up and teardown, the handlers of its controls and the library's
// notifications.
#include "Commands.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "ProgressDlg.h"

namespace {

std::string lowerCase(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid for tolower; this is used for the
  // case-insensitive match of Device entries.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string printerNameOf(const MVL_REQUEST* block) {
  // strnlen is bounded by the field size, so a name that fills the whole field without a
  // terminator still stops at the field's end.
  return std::string(block->printerName, strnlen(block->printerName, sizeof block->printerName));
}

std::string dataText(const MVL_REQUEST* block) {
  // The data bytes are read as text up to their first zero, or to the end of the field when there
  // is none.
  const char* text = reinterpret_cast<const char*>(block->data);
  return std::string(text, strnlen(text, sizeof block->data));
}

}  // namespace

// blocks_ is built from the message window's handle, so messages_ must be declared, and therefore
// constructed, before it.
CCommandsDlg::CCommandsDlg(const appkit::ResourceScript& resources, Hooks hooks, QWidget* parent)
    : appkit::FormWidget(resources.dialog(IDD_COMMANDS), parent),
      resources_(resources),
      hooks_(std::move(hooks)),
      messages_(std::make_unique<appkit::MessageWindow>()),
      blocks_(std::make_unique<CRequestBlocks>(messages_->handle())) {
  device_ = controls().as<QComboBox>(IDC_DEVICE);
  parameters_ = controls().as<QComboBox>(IDC_PARAMETERS);
  commandList_ = controls().as<QListWidget>(IDC_COMMAND_LIST);
  results_ = controls().as<QPlainTextEdit>(IDC_RESULTS);
  text_ = controls().as<QPlainTextEdit>(IDC_TEXT);
  // The print jobs get callbacks into the form rather than values, so the printer, font and lines
  // are read when a job runs.
  printJobs_ =
      std::make_unique<CPrintJobs>(resources_, CPrintJobs::Sources{[this] { return TextTarget(); },
                                                                   [this] { return TextLines(); },
                                                                   hooks_.printerSettings, this});
  Bind();
  // The notification handlers are registered before StartThreads, so any message the threads post
  // already finds its handler.
  HandleNotifications();

  // Start-up, in order.
  if (hooks_.storeFormWindow) hooks_.storeFormWindow(notificationWindow());
  FillCommandList();
  ResetParameterArea();
  // These stay disabled until later handlers enable them; OnInitButton re-enables Execute.
  for (int id : {IDC_ADDITIONAL_DATA, IDC_ADDITIONAL_DATA_LABEL, IDC_COMMAND_DATA,
                 IDC_COMMAND_DATA_LABEL, IDC_EXECUTE})
    controls().control(id)->setEnabled(false);
  // Thread 1 becomes the current thread, matching no radio choice until the operator clicks one.
  StartThreads();
  const QScreen* screen = QGuiApplication::primaryScreen();
  // The logical DPI is rounded to the nearest whole number, so 120.4 becomes 120. The value is 96
  // when there is no screen.
  pixelsPerInch_ = screen ? static_cast<int>(screen->logicalDotsPerInchX() + 0.5) : 96;
  appkit::FontChoice startup;
  startup.face = fontFace_;
  startup.pointSizeTenths = fontSizeTenths_;
  startup.weight = fontWeight_;
  // The start-up choice comes from the member defaults: Courier New at 120 tenths, which is 12
  // points, and weight 400.
  ApplyFont(startup);
}

CCommandsDlg::~CCommandsDlg() {
  // Both threads end before blocks_ is touched, so no thread can hand back a block while the queue
  // is drained and the pool freed.
  EndThread(thread1_);
  EndThread(thread2_);
  currentThread_ = nullptr;
  textFont_.reset();
  // The blocks handed back at the shutdowns are still queued: their handlers free them.
  messages_->dispatchPending();
  blocks_.reset();  // frees what is left
}

void CCommandsDlg::StartThreads() {
  CTestThread::Owner& owner = *this;
  thread1_ = std::make_unique<CTestThread>(owner, 1);
  thread2_ = std::make_unique<CTestThread>(owner, 2);
  // ThreadPrefix compares against this id only; any other thread id is labelled as thread 2.
  thread1Id_ = thread1_->threadId();
  currentThread_ = thread1_.get();
}

// An initialised connection is shut down with the progress window first; a request still in the
// thread's slot runs before it ends.
void CCommandsDlg::EndThread(std::unique_ptr<CTestThread>& thread) {
  if (thread && thread->initialized()) ShutdownWithProgress(*thread);
  thread.reset();
}

void CCommandsDlg::ShutdownWithProgress(CTestThread& thread) {
  // Only the shutdown request is posted here. The wait below lasts a fixed time and does not end
  // when the thread finishes.
  thread.Post(CTestThread::kShutdown);
  CProgressDlg progress(resources_, this);
  progress.show();
  // The form takes no operator input meanwhile; the wait still serves the threads' calls.
  setEnabled(false);
  // The wait takes twenty steps of progressStep_, which is ten seconds at the default 500 ms.
  for (int i = 0; i < 20; ++i) {
    appkit::servingSleep(progressStep_);
    progress.StepIt();
  }
  // The form is re-enabled however the shutdown went.
  setEnabled(true);
}

void CCommandsDlg::Bind() {
  auto button = [&](int id) { return controls().as<QPushButton>(id); };
  connect(button(IDC_CLEAR_RESULTS), &QPushButton::clicked, this, [this] {
    results_->clear();
    if (hooks_.markModified) hooks_.markModified();
  });
  // Every change to the results box, including each AppendResult, marks the application's document
  // modified.
  connect(results_, &QPlainTextEdit::textChanged, this, [this] {
    if (hooks_.markModified) hooks_.markModified();
  });
  connect(button(IDC_INIT), &QPushButton::clicked, this, &CCommandsDlg::OnInitButton);
  connect(button(IDC_SHUTDOWN), &QPushButton::clicked, this, &CCommandsDlg::OnShutdownButton);
  connect(button(IDC_EXECUTE), &QPushButton::clicked, this, &CCommandsDlg::OnExecuteButton);
  connect(controls().as<QRadioButton>(IDC_THREAD1), &QRadioButton::clicked, this, [this] {
    // threadChoice_ counts from 0 while the thread numbers are 1 and 2.
    threadChoice_ = 0;
    currentThread_ = thread1_.get();
  });
  connect(controls().as<QRadioButton>(IDC_THREAD2), &QRadioButton::clicked, this, [this] {
    threadChoice_ = 1;
    currentThread_ = thread2_.get();
  });
  connect(commandList_, &QListWidget::itemSelectionChanged, this,
          &CCommandsDlg::OnSelchangeCommandList);
  connect(device_, &QComboBox::activated, this, &CCommandsDlg::OnSelchangeDevice);
  // Typing in the Device box enables MVL Init.
  connect(device_, &QComboBox::editTextChanged, this,
          [this] { controls().control(IDC_INIT)->setEnabled(true); });
  connect(button(IDC_SET_FONT), &QPushButton::clicked, this, &CCommandsDlg::OnSetFont);
  connect(button(IDC_IMPORT_TEXT), &QPushButton::clicked, this, &CCommandsDlg::OnImportText);
  connect(button(IDC_PRINT_TEXT), &QPushButton::clicked, this,
          [this] { currentThread_->Post(CTestThread::kPrintText); });
}

void CCommandsDlg::SetPrintTarget(const std::string& deviceName) {
  controls()
      .as<QPushButton>(IDC_PRINT_TEXT)
      ->setText(QString::fromLatin1((LoadString(IDS_PRINT_TO) + deviceName).c_str()));
}

void CCommandsDlg::OnInitButton() {
  // Nothing is stored or posted when there is no print-setup hook or its dialog returns false.
  if (!hooks_.printSetup || !hooks_.printSetup()) return;
  const appkit::DeviceNames names = hooks_.printer();
  driverName_ = names.driver;
  deviceName_ = names.device;
  portName_ = names.output;
  // The names are stored before the post, because the thread reads them back through
  // ChosenPrinter. The WM_SET_PRINT_TARGET handler relabels the Print Text button.
  messages_->send(WM_SET_PRINT_TARGET, 0, reinterpret_cast<intptr_t>(deviceName_.c_str()));
  currentThread_->Post(CTestThread::kInitialize);
  controls().control(IDC_EXECUTE)->setEnabled(true);
}

void CCommandsDlg::OnShutdownButton() { ShutdownWithProgress(*currentThread_); }

void CCommandsDlg::OnExecuteButton() { currentThread_->Post(CTestThread::kExecute); }

void CCommandsDlg::OnSelchangeDevice(int index) {
  // An index of -1 means no entry was chosen.
  if (index < 0) return;
  SetPrintTarget(device_->itemText(index).toStdString());
  // The station command goes over the connection that initialised this printer.
  const int owner = device_->itemData(index, Qt::UserRole).toInt();
  // An entry's UserRole holds the thread number that RecordDevice stored. An entry without one
  // reads as 0 and falls back to the current thread; for example, an owner of 2 uses thread 2
  // whichever thread is current.
  CTestThread* thread = owner == 2 ? thread2_.get() : owner == 1 ? thread1_.get() : currentThread_;
  thread->Post(CTestThread::kSelectStation);
}

appkit::DeviceNames CCommandsDlg::ChosenPrinter() {
  appkit::DeviceNames names;
  // The members are copied on the GUI thread, so a test thread gets a consistent set of names.
  appkit::callOnGui([&] { names = {driverName_, deviceName_, portName_, false}; });
  return names;
}

void CCommandsDlg::RecordDevice(const std::string& deviceName, int threadNumber, int handle) {
  appkit::callOnGui([&] {
    const QString name = QString::fromLatin1(deviceName.c_str());
    int index = -1;
    for (int i = 0; i < device_->count(); ++i) {
      // "Printer A" matches an entry "printer a" but not "Printer"; the first match wins.
      if (lowerCase(device_->itemText(i).toStdString()) == lowerCase(deviceName)) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      device_->addItem(name);
      index = device_->count() - 1;
    }
    // A later initialisation of the same printer from the other thread overwrites both roles, so
    // the station command follows the latest connection.
    device_->setItemData(index, threadNumber, Qt::UserRole);
    device_->setItemData(index, handle, Qt::UserRole + 1);
    device_->setCurrentIndex(index);
  });
}

std::string CCommandsDlg::SelectedDevice() {
  std::string text;
  appkit::callOnGui([&] {
    // The result is empty when no entry is selected.
    if (device_->currentIndex() >= 0)
      text = device_->itemText(device_->currentIndex()).toStdString();
  });
  return text;
}

void CCommandsDlg::AppendResult(const std::string& text) {
  appkit::callOnGui([&] {
    // Shown with the box's own line ends; the text keeps "\r\n" where a line ends.
    QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    // Only the "\r\n" pairs are turned into "\n"; a lone "\r" stays in the text.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QTextCursor cursor = results_->textCursor();
    cursor.insertText(shown);
    results_->setTextCursor(cursor);
  });
}

// --- notifications ----------------------------------------------------------------------------

std::string CCommandsDlg::ThreadPrefix(const MVL_REQUEST* block) const {
  return LoadString(IDS_THREAD_NUMBER) + (block->threadId == thread1Id_ ? "1, " : "2, ") +
         LoadString(IDS_PRINTER_NAME) + printerNameOf(block) + ", ";
}

std::string CCommandsDlg::NameLead(const MVL_REQUEST* block) const {
  return printerNameOf(block) + " ";
}

void CCommandsDlg::HandleNotifications() {
  messages_->on(WM_SET_PRINT_TARGET, [this](uintptr_t, intptr_t lParam) -> intptr_t {
    // A zero lParam is ignored.
    if (lParam) SetPrintTarget(reinterpret_cast<const char*>(lParam));
    return 0;
  });
  HandleStatusSlots();
  for (auto [message, text] : {std::pair{WM_MVL_INITIALIZED, IDS_INITIALIZED},
                               {WM_MVL_SHUTTING_DOWN, IDS_SHUTTING_DOWN}}) {
    // Each of these notifications prints one line and then frees its block.
    OnBlock(message, [this, text = text](MVL_REQUEST* b) {
      AppendResult(ThreadPrefix(b) + LoadString(text));
      blocks_->Free(b);
    });
  }
  HandleMicrAnswers();
  HandleClaimAnswers();
  HandleDataAnswers();
}

// Every notification is for one of the form's own blocks; a post that comes after the block was
// freed (a status slot or the claim notification posted again) is dropped.
void CCommandsDlg::OnBlock(uint32_t message, std::function<void(MVL_REQUEST*)> handler) {
  messages_->on(
      message,
      [this, message, handler = std::move(handler)](uintptr_t, intptr_t lParam) -> intptr_t {
        auto* block = reinterpret_cast<MVL_REQUEST*>(lParam);
        // The Owns check drops a post whose block has been freed. The message check drops a block
        // that was posted under another message.
        if (!blocks_->Owns(block) || block->message != message) return 0;
        handler(block);
        return 0;
      });
}

// The sixteen status slots: a label and the words for the flag's two values.
void CCommandsDlg::HandleStatusSlots() {
  struct Slot {
    int label;
    int onWord, offWord;  // string ids; slot 0 adds its own line end
  };
  constexpr int kYes = IDS_TRUE_LINE, kNo = IDS_FALSE_LINE, kOn = IDS_ON_LINE, kOff = IDS_OFF_LINE;
  static const Slot kSlots[16] = {{IDS_EASB_CASH_DRAWER, IDS_HIGH, IDS_LOW},
                                  {IDS_EASB_ONLINE, kYes, kNo},
                                  {IDS_EASB_PAPER_FEEDING, kYes, kNo},
                                  {IDS_EASB_MECHANICAL_ERROR, kYes, kNo},
                                  {IDS_KNIFE_STATUS, kOn, kOff},
                                  {IDS_EASB_UNRECOVERABLE_ERROR, kYes, kNo},
                                  {IDS_DOOR_STATUS, kOn, kOff},
                                  {IDS_HEAD_OVER_TEMPERATURE, kOn, kOff},
                                  {IDS_EASB_PAPER_LOW, kYes, kNo},
                                  {IDS_RECEIPT_PAPER_EXHAUSTED, kOn, kOff},
                                  {IDS_SLIP_LEADING_EDGE, kOn, kOff},
                                  {IDS_SLIP_TRAILING_EDGE, kOn, kOff},
                                  {IDS_EASB_SLIP_PRESENT, kYes, kNo},
                                  {IDS_EASB_SLIP_SELECTED, kYes, kNo},
                                  {IDS_EASB_SLIP_PRINTABLE, kYes, kNo},
                                  {IDS_EASB_COMMUNICATION_FAILURE, kYes, kNo}};
  for (uint32_t message = WM_MVL_EASB_FIRST; message <= WM_MVL_EASB_LAST; ++message) {
    // Slots are indexed by their offset from WM_MVL_EASB_FIRST; for example, WM_MVL_EASB_FIRST + 4
    // is the knife status.
    const Slot slot = kSlots[message - WM_MVL_EASB_FIRST];
    const bool first = message == WM_MVL_EASB_FIRST;
    OnBlock(message, [this, slot, first](MVL_REQUEST* b) {
      AppendResult(ThreadPrefix(b) + LoadString(slot.label));
      // Only a value of 1 selects onWord; every other value selects offWord.
      AppendResult(LoadString(b->value == 1 ? slot.onWord : slot.offWord));
      if (first) AppendResult("\r\n");
      // Any other reason leaves the block allocated, so it can come back with a later status.
      if (b->reason == MVL_REASON_RELEASED) blocks_->Free(b);
    });
  }
}

void CCommandsDlg::HandleMicrAnswers() {
  for (auto [message, label] : {std::pair{WM_MVL_MICR_READ_AND_EJECT, IDS_MICR_READ_AND_EJECT},
                                {WM_MVL_MICR_RE_READ, IDS_MICR_RE_READ},
                                {WM_MVL_MICR_EXCEPTION, IDS_MICR_EXCEPTION}}) {
    // Only the exception answer begins with the printer name on its own.
    const bool lead = message == WM_MVL_MICR_EXCEPTION;
    OnBlock(message, [this, label = label, lead](MVL_REQUEST* b) {
      if (lead) AppendResult(NameLead(b));
      // A time-out prints the label with "timed out" and shows no data.
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(label) + LoadString(IDS_TIMED_OUT));
      } else {
        AppendResult(ThreadPrefix(b) + LoadString(label));
        AppendResult(dataText(b));
      }
      AppendResult("\r\n");
      blocks_->Free(b);
    });
  }
}

// Claiming and releasing the MICR reader, and the notification of its claim.
void CCommandsDlg::HandleClaimAnswers() {
  // The outcome that means success differs: 0 for a claim, 2 for a release.
  for (auto [message, text, success] :
       {std::tuple{WM_MVL_CLAIM, IDS_CLAIM_MICR, 0}, {WM_MVL_RELEASE, IDS_RELEASE_MICR, 2}}) {
    OnBlock(message, [this, text = text, success = success](MVL_REQUEST* b) {
      AppendResult(NameLead(b));
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(text) + LoadString(IDS_TIMED_OUT));
      } else {
        // The outcome is compared with 0 for a claim and with 2 for a release.
        AppendResult(ThreadPrefix(b) + LoadString(text) +
                     LoadString(b->outcome == success ? IDS_SUCCEEDED : IDS_FAILED));
      }
      AppendResult("\r\n");
      blocks_->Free(b);
    });
  }
  OnBlock(WM_MVL_CLAIM_NOTIFICATION, [this](MVL_REQUEST* b) {
    AppendResult(NameLead(b));
    if (b->reason == MVL_REASON_TIMEOUT) {
      AppendResult(ThreadPrefix(b) + LoadString(IDS_CLAIM_MICR) + LoadString(IDS_TIMED_OUT) +
                   "\r\n");
      blocks_->Free(b);
    } else if (CRequestBlocks::Pending(b) == 0) {
      AppendResult(ThreadPrefix(b) + LoadString(IDS_CLAIM_NOTIFICATION_CANCELLED) + "\r\n");
      blocks_->Free(b);
    } else {
      static const int kOutcomeText[] = {IDS_SUCCEEDED, IDS_CLAIMED_BY_ANOTHER, IDS_CLAIM_RELEASED,
                                         IDS_CLAIM_FAILED};
      std::string line = ThreadPrefix(b) + LoadString(IDS_CLAIM_NOTIFY_RESPONSE);
      // An outcome outside 0 to 3 leaves the line with only its prefix and response text.
      if (b->outcome >= 0 && b->outcome <= 3) line += LoadString(kOutcomeText[b->outcome]);
      AppendResult(line + "\r\n");
    }
  });
}

// Diagnostics and real-time status: a time-out is told as one, not shown as empty data.
void CCommandsDlg::HandleDataAnswers() {
  OnBlock(WM_MVL_DIAGNOSTICS, [this](MVL_REQUEST* b) {
    if (b->reason == MVL_REASON_TIMEOUT) {
      AppendResult(ThreadPrefix(b) + LoadString(IDS_REMOTE_DIAGNOSTICS) +
                   LoadString(IDS_TIMED_OUT) + "\r\n");
    } else {
      AppendResult(ThreadPrefix(b) + LoadString(IDS_REMOTE_DIAGNOSTICS) + dataText(b) + "\r\n");
    }
    blocks_->Free(b);
  });
  for (auto [message, label] : {std::pair{WM_MVL_REAL_TIME_STATUS, IDS_REAL_TIME_STATUS},
                                {WM_MVL_REAL_TIME_PRINTER_STATUS, IDS_REAL_TIME_PRINTER_STATUS}}) {
    OnBlock(message, [this, label = label](MVL_REQUEST* b) {
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(label) + LoadString(IDS_TIMED_OUT) + "\r\n");
      } else {
        char hex[16];
        // Only the first data byte is shown, in hexadecimal; a byte of 18 prints as "0x12".
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(b->data[0]));
        AppendResult(ThreadPrefix(b) + LoadString(label) + hex + "\r\n");
      }
      blocks_->Free(b);
    });
  }
}
