// The test form: start-up, handlers of its controls, the library's notifications, the test
// threads and the progress window.
#include "Commands.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QWindow>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <tuple>


namespace {

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int32_t pendingOf(const MVL_REQUEST* block) {
  return std::atomic_ref<int32_t>(const_cast<MVL_REQUEST*>(block)->pending).load(std::memory_order_acquire);
}

std::string printerNameOf(const MVL_REQUEST* block) {
  return std::string(block->printerName, strnlen(block->printerName, sizeof block->printerName));
}

std::string dataText(const MVL_REQUEST* block) {
  const char* text = reinterpret_cast<const char*>(block->data);
  return std::string(text, strnlen(text, sizeof block->data));
}

}  // namespace

// --- progress window ------------------------------------------------------------------------

CProgressDlg::CProgressDlg(const appkit::ResourceScript& resources, QWidget* owner)
    : appkit::TemplateDialog(resources.dialog(131), owner) {
  setModal(false);
  bar()->setRange(0, 200);
  bar()->setValue(0);
  controls().control(2)->setEnabled(false);
  if (auto* text = controls().as<QLabel>(1037)) text->setText(QString::fromLatin1(resources.string(7042).c_str()));
  if (auto* text = controls().as<QLabel>(1038)) text->clear();
}

QProgressBar* CProgressDlg::bar() const { return controls().as<QProgressBar>(1036); }

void CProgressDlg::StepIt() { bar()->setValue(std::min(bar()->maximum(), bar()->value() + 10)); }

// --- test threads ---------------------------------------------------------------------------

CTestThread::CTestThread(CCommandsDlg* owner, int number) : owner_(owner), number_(number) {
  std::promise<uint32_t> started;
  std::future<uint32_t> id = started.get_future();
  thread_ = std::thread([this, &started] {
    running_ = true;
    started.set_value(static_cast<uint32_t>(::gettid()));
    Body();
  });
  threadId_ = id.get();
}

void CTestThread::Post(int request) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;  // a thread that is ending takes no more work
    request_ = request;
  }
  wake_.notify_one();
}

void CTestThread::Body() {
  while (true) {
    int request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || request_ != -1; });
      if (request_ == -1) break;  // quit with nothing left to do
      request = std::exchange(request_, -1);  // taken once, whatever is posted meanwhile
      busy_ = true;
    }
    Run(request);
    busy_ = false;
    ended_.wake();  // a waiter may be watching for the thread to be idle
  }
  running_ = false;
  ended_.wake();
}

void CTestThread::Run(int request) {
  switch (request) {
    case kInitialize: Initialize(); break;
    case kExecute: owner_->SendCommand(handle_.load()); break;
    case kShutdown:
      MVLSystem_Shutdown(handle_.load());
      initialized_ = 0;
      break;
    case kPrintText: owner_->PrintTextJob(); break;
    case kSelectStation: SelectStationForModel(owner_->SelectedDevice()); break;
    default: break;
  }
}

void CTestThread::Initialize() {
  const appkit::DeviceNames names = owner_->ChosenPrinter();
  // A second initialisation on this thread first ends the connection it replaces, so its
  // notification blocks come back and the library keeps no orphan.
  if (initialized_.load()) {
    MVLSystem_Shutdown(handle_.load());
    initialized_ = 0;
  }
  int handle = handle_.load();
  const int result = MVLSystem_Initialize(&handle, names.driver.c_str(), names.device.c_str(),
                                          names.output.c_str(), nullptr);
  handle_ = handle;
  owner_->RecordDevice(names.device, number_, handle);
  SelectStationForModel(names.device);
  if (result != 0) {
    owner_->AppendResult(owner_->LoadString(7030) + std::to_string(result) + "\r\n");
    return;
  }
  MVL_REQUEST* block = owner_->NewBlock(msg::kInitialized);
  if (MVLSystem_IsInitializedAsync(handle, block) != 0) owner_->ReleaseUnlessAttached(block);
  block = owner_->NewBlock(msg::kShuttingDown);
  if (MVLSystem_IsShuttingDownAsync(handle, block) != 0) owner_->ReleaseUnlessAttached(block);
  for (int slot = 0; slot <= 15; ++slot) {
    block = owner_->NewBlock(msg::kEasbFirst + static_cast<uint32_t>(slot));
    if (MVL_STAT_EASB(handle, slot, block, 1) != 0) owner_->ReleaseUnlessAttached(block);
  }
  initialized_ = 1;
}

void CTestThread::SelectStationForModel(const std::string& printerName) {
  const int handle = handle_.load();
  auto line = [&](int result, int textId) {
    if (result == 0) {
      owner_->AppendResult(owner_->LoadString(textId) + "\r\n");
    } else {
      owner_->AppendResult(owner_->LoadString(7043) + std::to_string(result) + "\r\n");
    }
  };
  if (containsText(printerName, "K160") || containsText(printerName, "K180"))
    line(MVL_CMD_SelectSlipStation(handle), 7040);
  if (containsText(printerName, "K230") || containsText(printerName, "K310"))
    line(MVL_CMD_SelectReceiptStation(handle), 7041);
}

void CTestThread::ShutdownWithProgress() {
  Post(kShutdown);
  CProgressDlg progress(owner_->resources(), owner_);
  progress.show();
  // The form takes no operator input meanwhile; the wait still serves the threads' calls.
  owner_->setEnabled(false);
  for (int i = 0; i < 20; ++i) {
    appkit::servingSleep(owner_->ProgressStep());
    progress.StepIt();
  }
  owner_->setEnabled(true);
}

CTestThread::~CTestThread() {
  if (initialized()) ShutdownWithProgress();
  {
    std::lock_guard lock(mutex_);
    quit_ = true;  // a request still in the slot (the shutdown) runs first
  }
  wake_.notify_one();
  ended_.wait([this] { return !running_.load(); }, std::chrono::hours(24));
  thread_.join();
}

// --- the form --------------------------------------------------------------------------------

CCommandsDlg::CCommandsDlg(const appkit::ResourceScript& resources, Hooks hooks, QWidget* parent)
    : appkit::FormWidget(resources.dialog(130), parent),
      resources_(resources),
      hooks_(std::move(hooks)),
      messages_(std::make_unique<appkit::MessageWindow>()) {
  device_ = controls().as<QComboBox>(1000);
  parameters_ = controls().as<QComboBox>(1012);
  commandList_ = controls().as<QListWidget>(1039);
  results_ = controls().as<QPlainTextEdit>(1004);
  text_ = controls().as<QPlainTextEdit>(1006);
  Bind();
  HandleNotifications();

  // Start-up, in order.
  if (hooks_.storeFormWindow) hooks_.storeFormWindow(notificationWindow());
  FillCommandList();
  ResetParameterArea();
  for (int id : {1042, 1043, 1044, 1045, 1041}) controls().control(id)->setEnabled(false);
  thread1_ = std::make_unique<CTestThread>(this, 1);
  thread2_ = std::make_unique<CTestThread>(this, 2);
  thread1Id_ = thread1_->threadId();
  currentThread_ = thread1_.get();
  const QScreen* screen = QGuiApplication::primaryScreen();
  pixelsPerInch_ = screen ? static_cast<int>(screen->logicalDotsPerInchX() + 0.5) : 96;
  appkit::FontChoice startup;
  startup.face = fontFace_;
  startup.pointSizeTenths = fontSizeTenths_;
  startup.weight = fontWeight_;
  ApplyFont(startup);
}

CCommandsDlg::~CCommandsDlg() {
  thread1_->Post(5);
  appkit::servingSleep(std::chrono::milliseconds(20));
  thread1_.reset();
  thread2_.reset();
  currentThread_ = nullptr;
  textFont_.reset();
  // The blocks handed back at the shutdowns are still queued: their handlers free them.
  messages_->dispatchPending();
  std::lock_guard lock(blocksMutex_);
  for (const MVL_REQUEST* block : blocks_) std::free(const_cast<MVL_REQUEST*>(block));
  blocks_.clear();
}

void CCommandsDlg::Bind() {
  auto button = [&](int id) { return controls().as<QPushButton>(id); };
  connect(button(1007), &QPushButton::clicked, this, [this] {
    results_->clear();
    if (hooks_.markModified) hooks_.markModified();
  });
  connect(results_, &QPlainTextEdit::textChanged, this, [this] {
    if (hooks_.markModified) hooks_.markModified();
  });
  connect(button(1021), &QPushButton::clicked, this, &CCommandsDlg::OnInitButton);
  connect(button(1022), &QPushButton::clicked, this, &CCommandsDlg::OnShutdownButton);
  connect(button(1041), &QPushButton::clicked, this, &CCommandsDlg::OnExecuteButton);
  connect(controls().as<QRadioButton>(1035), &QRadioButton::clicked, this, [this] {
    threadChoice_ = 0;
    currentThread_ = thread1_.get();
  });
  connect(controls().as<QRadioButton>(1036), &QRadioButton::clicked, this, [this] {
    threadChoice_ = 1;
    currentThread_ = thread2_.get();
  });
  connect(commandList_, &QListWidget::itemSelectionChanged, this, &CCommandsDlg::OnSelchangeCommandList);
  connect(device_, &QComboBox::activated, this, &CCommandsDlg::OnSelchangeDevice);
  connect(device_, &QComboBox::editTextChanged, this, [this] { controls().control(1021)->setEnabled(true); });
  connect(button(1025), &QPushButton::clicked, this, &CCommandsDlg::OnSetFont);
  connect(button(1030), &QPushButton::clicked, this, &CCommandsDlg::OnImportText);
  connect(button(1029), &QPushButton::clicked, this, [this] { currentThread_->Post(CTestThread::kPrintText); });
}

void CCommandsDlg::SetPrintTarget(const std::string& deviceName) {
  controls().as<QPushButton>(1029)->setText(QString::fromLatin1((LoadString(1026) + deviceName).c_str()));
}

void CCommandsDlg::OnInitButton() {
  if (!hooks_.printSetup || !hooks_.printSetup()) return;
  const appkit::DeviceNames names = hooks_.printer();
  driverName_ = names.driver;
  deviceName_ = names.device;
  portName_ = names.output;
  messages_->send(WM_SET_PRINT_TARGET, 0, reinterpret_cast<intptr_t>(deviceName_.c_str()));
  currentThread_->Post(CTestThread::kInitialize);
  controls().control(1041)->setEnabled(true);
}

void CCommandsDlg::OnShutdownButton() { currentThread_->ShutdownWithProgress(); }

void CCommandsDlg::OnExecuteButton() { currentThread_->Post(CTestThread::kExecute); }

void CCommandsDlg::OnSelchangeDevice(int index) {
  if (index < 0) return;
  SetPrintTarget(device_->itemText(index).toStdString());
  // The station command goes over the connection that initialised this printer.
  const int owner = device_->itemData(index, Qt::UserRole).toInt();
  CTestThread* thread = owner == 2 ? thread2_.get() : owner == 1 ? thread1_.get() : currentThread_;
  thread->Post(CTestThread::kSelectStation);
}

appkit::DeviceNames CCommandsDlg::ChosenPrinter() {
  appkit::DeviceNames names;
  appkit::callOnGui([&] { names = {driverName_, deviceName_, portName_, false}; });
  return names;
}

void CCommandsDlg::RecordDevice(const std::string& deviceName, int threadNumber, int handle) {
  appkit::callOnGui([&] {
    const QString name = QString::fromLatin1(deviceName.c_str());
    int index = -1;
    for (int i = 0; i < device_->count(); ++i) {
      if (lowerCase(device_->itemText(i).toStdString()) == lowerCase(deviceName)) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      device_->addItem(name);
      index = device_->count() - 1;
    }
    device_->setItemData(index, threadNumber, Qt::UserRole);
    device_->setItemData(index, handle, Qt::UserRole + 1);
    device_->setCurrentIndex(index);
  });
}

std::string CCommandsDlg::SelectedDevice() {
  std::string text;
  appkit::callOnGui([&] {
    if (device_->currentIndex() >= 0) text = device_->itemText(device_->currentIndex()).toStdString();
  });
  return text;
}

void CCommandsDlg::AppendResult(const std::string& text) {
  appkit::callOnGui([&] {
    // Shown with the box's own line ends; the text keeps "\r\n" where a line ends.
    QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QTextCursor cursor = results_->textCursor();
    cursor.insertText(shown);
    results_->setTextCursor(cursor);
  });
}

MVL_REQUEST* CCommandsDlg::NewBlock(uint32_t message) {
  auto* block = static_cast<MVL_REQUEST*>(std::calloc(1, sizeof(MVL_REQUEST)));
  if (!block) return nullptr;
  block->message = message;
  block->window = notificationWindow();
  std::lock_guard lock(blocksMutex_);
  blocks_.insert(block);
  return block;
}

void CCommandsDlg::FreeBlock(MVL_REQUEST* block) {
  {
    std::lock_guard lock(blocksMutex_);
    if (blocks_.erase(block) == 0) return;
  }
  std::free(block);
}

bool CCommandsDlg::OwnsBlock(const MVL_REQUEST* block) {
  std::lock_guard lock(blocksMutex_);
  return blocks_.contains(block);
}

void CCommandsDlg::ReleaseUnlessAttached(MVL_REQUEST* block) {
  if (block && pendingOf(block) == 0) FreeBlock(block);
}

std::size_t CCommandsDlg::BlockCount() {
  std::lock_guard lock(blocksMutex_);
  return blocks_.size();
}

// --- notifications ----------------------------------------------------------------------------

std::string CCommandsDlg::ThreadPrefix(const MVL_REQUEST* block) const {
  return LoadString(10447) + (block->threadId == thread1Id_ ? "1, " : "2, ") + LoadString(10448) +
         printerNameOf(block) + ", ";
}

std::string CCommandsDlg::NameLead(const MVL_REQUEST* block) const { return printerNameOf(block) + " "; }

void CCommandsDlg::HandleNotifications() {
  messages_->on(WM_SET_PRINT_TARGET, [this](uintptr_t, intptr_t lParam) -> intptr_t {
    if (lParam) SetPrintTarget(reinterpret_cast<const char*>(lParam));
    return 0;
  });
  HandleStatusSlots();
  for (auto [message, text] : {std::pair{msg::kInitialized, 261}, {msg::kShuttingDown, 294}}) {
    OnBlock(message, [this, text = text](MVL_REQUEST* b) {
      AppendResult(ThreadPrefix(b) + LoadString(text));
      FreeBlock(b);
    });
  }
  HandleMicrAnswers();
  HandleClaimAnswers();
  HandleDataAnswers();
}

// Every notification is for one of the form's own blocks; a post that comes after the block was
// freed (a status slot or the claim notification posted again) is dropped.
void CCommandsDlg::OnBlock(uint32_t message, std::function<void(MVL_REQUEST*)> handler) {
  messages_->on(message, [this, message, handler = std::move(handler)](uintptr_t, intptr_t lParam) -> intptr_t {
    auto* block = reinterpret_cast<MVL_REQUEST*>(lParam);
    if (!OwnsBlock(block) || block->message != message) return 0;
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
  static const Slot kSlots[16] = {{266, 301, 302}, {267, 263, 264}, {269, 263, 264}, {270, 263, 264},
                                  {312, 250, 251}, {271, 263, 264}, {313, 250, 251}, {310, 250, 251},
                                  {265, 263, 264}, {304, 250, 251}, {308, 250, 251}, {309, 250, 251},
                                  {262, 263, 264}, {272, 263, 264}, {273, 263, 264}, {315, 263, 264}};
  for (uint32_t message = msg::kEasbFirst; message <= msg::kEasbLast; ++message) {
    const Slot slot = kSlots[message - msg::kEasbFirst];
    const bool first = message == msg::kEasbFirst;
    OnBlock(message, [this, slot, first](MVL_REQUEST* b) {
      AppendResult(ThreadPrefix(b) + LoadString(slot.label));
      AppendResult(LoadString(b->value == 1 ? slot.onWord : slot.offWord));
      if (first) AppendResult("\r\n");
      if (b->reason == MVL_REASON_RELEASED) FreeBlock(b);
    });
  }
}

void CCommandsDlg::HandleMicrAnswers() {
  for (auto [message, label] : {std::pair{msg::kMicrReadAndEject, 296}, {msg::kMicrReRead, 298},
                                {msg::kMicrException, 299}}) {
    const bool lead = message == msg::kMicrException;
    OnBlock(message, [this, label = label, lead](MVL_REQUEST* b) {
      if (lead) AppendResult(NameLead(b));
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(label) + LoadString(10436));
      } else {
        AppendResult(ThreadPrefix(b) + LoadString(label));
        AppendResult(dataText(b));
      }
      AppendResult("\r\n");
      FreeBlock(b);
    });
  }
}

// Claiming and releasing the MICR reader, and the notification of its claim.
void CCommandsDlg::HandleClaimAnswers() {
  // The outcome that means success differs: 0 for a claim, 2 for a release.
  for (auto [message, text, success] : {std::tuple{msg::kClaim, 10438, 0}, {msg::kRelease, 10440, 2}}) {
    OnBlock(message, [this, text = text, success = success](MVL_REQUEST* b) {
      AppendResult(NameLead(b));
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(text) + LoadString(10436));
      } else {
        AppendResult(ThreadPrefix(b) + LoadString(text) + LoadString(b->outcome == success ? 10437 : 10439));
      }
      AppendResult("\r\n");
      FreeBlock(b);
    });
  }
  OnBlock(msg::kClaimNotification, [this](MVL_REQUEST* b) {
    AppendResult(NameLead(b));
    if (b->reason == MVL_REASON_TIMEOUT) {
      AppendResult(ThreadPrefix(b) + LoadString(10438) + LoadString(10436) + "\r\n");
      FreeBlock(b);
    } else if (pendingOf(b) == 0) {
      AppendResult(ThreadPrefix(b) + LoadString(10441) + "\r\n");
      FreeBlock(b);
    } else {
      static const int kOutcomeText[] = {10437, 10444, 10446, 10445};
      std::string line = ThreadPrefix(b) + LoadString(10442);
      if (b->outcome >= 0 && b->outcome <= 3) line += LoadString(kOutcomeText[b->outcome]);
      AppendResult(line + "\r\n");
    }
  });
}

// Diagnostics and real-time status: a time-out is told as one, not shown as empty data.
void CCommandsDlg::HandleDataAnswers() {
  OnBlock(msg::kDiagnostics, [this](MVL_REQUEST* b) {
    if (b->reason == MVL_REASON_TIMEOUT) {
      AppendResult(ThreadPrefix(b) + LoadString(314) + LoadString(10436) + "\r\n");
    } else {
      AppendResult(ThreadPrefix(b) + LoadString(314) + dataText(b) + "\r\n");
    }
    FreeBlock(b);
  });
  for (auto [message, label] : {std::pair{msg::kRealTimeStatus, 400}, {msg::kRealTimePrinterStatus, 401}}) {
    OnBlock(message, [this, label = label](MVL_REQUEST* b) {
      if (b->reason == MVL_REASON_TIMEOUT) {
        AppendResult(ThreadPrefix(b) + LoadString(label) + LoadString(10436) + "\r\n");
      } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(b->data[0]));
        AppendResult(ThreadPrefix(b) + LoadString(label) + hex + "\r\n");
      }
      FreeBlock(b);
    });
  }
}
