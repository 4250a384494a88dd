// Text printing and the cheque and franking samples on a recording device context: every line
// at its device coordinates, the font, the settings a job prints with, the operator's messages.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Stationcheck.h"
#include "gui_test_support.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

// Thirty-five spaces: the cheque's first line and every franking line are expected to start with
// this indent.
const std::string kBlanks(35, ' ');

// Each test gets its own machine root, XDG data directory, working directory, recording
// device-context factory and a freshly initialised app; TearDown undoes the process-wide pieces
// (factory, current directory).
class Printing : public ::testing::Test {
 protected:
  // Order matters: the environment, working directory and factory are set before the app is built,
  // so everything the app creates sees them.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (machine_.root() / "xdg").c_str(), 1);
    // The samples read "frnkinfo.dat" from the current directory: each test has its own.
    work_ = machine_.root() / "work";
    fs::create_directories(work_);
    previous_ = fs::current_path();
    // The working directory is process-wide, so TearDown must restore it before machine_ removes
    // the root it lies in.
    fs::current_path(work_);
    // Every device context the app opens from here on is recorded into recorder_ instead of
    // reaching a printer.
    appkit::setDeviceContextFactory(appkit::recordingFactory(recorder_));
    app_ = std::make_unique<CStationcheckApp>();
    // An empty printer source means no printer settings exist until choosePrinter supplies them;
    // the missing-settings test relies on this.
    app_->setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
    std::string error;
    // A fatal failure here stops SetUp, and gtest then skips the test body; TearDown still runs
    // and closes whatever app_ holds.
    ASSERT_TRUE(app_->InitInstance("/usr/bin/Stationcheck", &error)) << error;
    form_ = app_->form();
    form_->SetProgressStep(std::chrono::milliseconds(5));
  }
  // The frame is closed and the app destroyed before the factory is cleared, so nothing the app
  // does while shutting down falls back to a real device context.
  void TearDown() override {
    if (app_) {
      app_->frame()->close();
      app_.reset();
    }
    appkit::setDeviceContextFactory({});
    fs::current_path(previous_);
  }

  // Looks up a form control by its numeric id and casts it to W.
  template <class W>
  W* as(int id) {
    return form_->controls().as<W>(id);
  }

  // The printer the operator chose in Print Setup.
  appkit::PrinterChoice choosePrinter() {
    // Device mode of 40 bytes, all 0x5A, so the franking test can tell each byte taken from
    // frnkinfo.dat from the ones left unchanged.
    appkit::PrinterChoice choice{{"winspool", "K310", "LPT1:", false},
                                 appkit::DeviceMode::forPrinter("K310", std::vector<uint8_t>(40, 0x5A))};
    app_->setCurrentPrinter(choice);
    return choice;
  }

  // Runs fn on a worker thread, as a test thread does, while the GUI thread serves its calls.
  void onWorker(const std::function<void()>& fn) {
    // Atomic because the worker writes it while the polling predicate reads it on another thread;
    // if waitUntil times out, join still blocks until fn returns.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(guitest::waitUntil([&] { return done.load(); }));
    worker.join();
  }

  // Answers the next message box and keeps its text.
  void answerMessageBox(std::string* text) {
    // qobject_cast yields null for other modal widgets, which are then left alone; the caller's
    // string must outlive the wait for the box.
    guitest::whenModalShows([text](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        *text = box->text().toStdString();
        box->accept();
      }
    });
  }

  // Binary and truncating, so embedded zero bytes are written exactly and each case replaces the
  // previous file's content.
  void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The one recorded document, with one page.
  appkit::RecordedDocument onlyDocument() {
    // Returns an empty document when nothing was recorded, so callers' size assertions fail
    // instead of indexing an empty vector.
    const auto documents = recorder_->documents();
    EXPECT_EQ(documents.size(), 1u);
    if (documents.empty()) return {};
    EXPECT_EQ(documents[0].name, "MVL Print Test Job");
    EXPECT_TRUE(documents[0].ended);
    EXPECT_EQ(documents[0].pages.size(), 1u);
    if (!documents[0].pages.empty()) {
      EXPECT_TRUE(documents[0].pages[0].ended);
    }
    return documents[0];
  }

  // Declared first, so it is destroyed last: the root is removed only after the app and the other
  // members are gone.
  testsupport::TestMachine machine_;
  fs::path work_, previous_;
  // Shared with the factory installed in SetUp, which appends each job's document to it.
  std::shared_ptr<appkit::Recorder> recorder_ = std::make_shared<appkit::Recorder>();
  std::unique_ptr<CStationcheckApp> app_;
  // Owned by app_; dangling once TearDown resets the app.
  CCommandsDlg* form_ = nullptr;
};

// Labels 1026 to 1028 show face, points and style; the text box font's pixel size follows the same
// height.
TEST_F(Printing, ChosenFontSetsTheLabelsAndTheHeightRule) {
  EXPECT_EQ(as<QLabel>(1026)->text(), "Courier New");
  EXPECT_EQ(as<QLabel>(1027)->text(), "12");
  EXPECT_EQ(as<QLabel>(1028)->text(), "");
  EXPECT_EQ(form_->TextFontDescription().height, 16);  // 12 points at 96 an inch

  struct Case {
    appkit::FontChoice choice;
    const char* face;
    const char* points;
    const char* style;
    int height;  // points (whole) * 96 / 72
  };
  // Points are in tenths and truncated before scaling: 95 gives 9, and 9*96/72 is 12; 225 gives
  // 22, and 22*96/72 = 29.33 becomes 29. Weight 600 reads as Bold but 599 does not.
  const Case cases[] = {
      {{"DejaVu Sans", 100, 700, true, false, false}, "DejaVu Sans", "10", "Italic Bold ", 13},
      {{"Liberation Serif", 95, 400, false, true, true}, "Liberation Serif", "9", "Underline Strikeout ", 12},
      {{"Liberation Mono", 225, 600, false, false, false}, "Liberation Mono", "22", "Bold ", 29},
      {{"", 120, 599, false, false, false}, "Courier New", "12", "", 16},  // empty face: the default
  };
  for (const Case& c : cases) {
    form_->ApplyFont(c.choice);
    EXPECT_EQ(as<QLabel>(1026)->text().toStdString(), c.face) << c.face;
    EXPECT_EQ(as<QLabel>(1027)->text().toStdString(), c.points) << c.face;
    EXPECT_EQ(as<QLabel>(1028)->text().toStdString(), c.style) << c.face;
    const appkit::LogFont font = form_->TextFontDescription();
    EXPECT_EQ(font.height, c.height) << c.face;
    EXPECT_EQ(font.face, c.face) << c.face;
    EXPECT_EQ(font.weight, c.choice.weight) << c.face;
    EXPECT_EQ(font.italic, c.choice.italic) << c.face;
    EXPECT_EQ(as<QPlainTextEdit>(1006)->font().pixelSize(), c.height) << c.face;
  }
}

TEST_F(Printing, ImportTextTakesAtMost1023BytesUpToAZeroByte) {
  auto* box = as<QPlainTextEdit>(1006);
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no such file
    std::string expected;                // the box's text afterwards
  };
  // The cases run in order on one box: after zero.txt leaves "abcd", the empty and missing files
  // are expected to leave it untouched.
  const Case cases[] = {
      {"big.txt", big, big.substr(0, 1023)},
      {"zero.txt", std::string("abcd\0efgh", 9), "abcd"},
      {"empty.txt", std::string(), "abcd"},  // unchanged
      {"missing.txt", std::nullopt, "abcd"},
      {"lines.txt", std::string("one\ntwo"), "one\ntwo"},
  };
  box->setPlainText("what was there");
  for (const Case& c : cases) {
    const fs::path path = work_ / c.name;
    if (c.content) writeFile(path, *c.content);
    form_->ImportTextFrom(path.string());
    EXPECT_EQ(box->toPlainText().toStdString(), c.expected) << c.name;
  }
}

// A 10-point font gives height 13, so the lines land at y 10, 23 and 36.
TEST_F(Printing, PrintTextDrawsEveryLineAtXZeroFromY10ByTheLineStep) {
  form_->ApplyFont({"Liberation Mono", 100, 400, false, false, false});  // step 13
  as<QPlainTextEdit>(1006)->setPlainText("first line\nsecond line\nthird line");
  onWorker([&] { form_->PrintTextJob(); });
  const appkit::RecordedDocument document = onlyDocument();
  ASSERT_EQ(document.pages.size(), 1u);
  const auto& texts = document.pages[0].texts;
  ASSERT_EQ(texts.size(), 3u);
  const char* expected[] = {"first line", "second line", "third line"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(texts[i].x, 0);
    EXPECT_EQ(texts[i].y, 10 + i * 13);
    EXPECT_EQ(texts[i].text, expected[i]);
    EXPECT_EQ(texts[i].font, form_->TextFontDescription());
  }
  // No printer was chosen, so the job carries no device mode of its own.
  EXPECT_FALSE(document.mode.has_value());  // the driver's defaults
}

// Even with no text, the job still opens and ends exactly one page, which onlyDocument checks; any
// text drawn must be empty.
TEST_F(Printing, EmptyTextBoxPrintsAnEmptyPage) {
  as<QPlainTextEdit>(1006)->clear();
  onWorker([&] { form_->PrintTextJob(); });
  const appkit::RecordedDocument document = onlyDocument();
  ASSERT_EQ(document.pages.size(), 1u);
  for (const appkit::DrawnText& t : document.pages[0].texts) EXPECT_EQ(t.text, "");
}

// Each visual line of a wrapped paragraph is drawn separately, one line step apart (16 for the
// default 12-point font), and the pieces join back into the paragraph, trailing spaces included.
TEST_F(Printing, AWrappedLineCountsAsSeveralLines) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  as<QPlainTextEdit>(1006)->setPlainText(QString::fromStdString(words + "\nlast"));
  onWorker([&] { form_->PrintTextJob(); });
  const appkit::RecordedDocument document = onlyDocument();
  ASSERT_EQ(document.pages.size(), 1u);
  const auto& texts = document.pages[0].texts;
  ASSERT_GT(texts.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    joined += texts[i].text;
    EXPECT_EQ(texts[i].y, 10 + static_cast<int>(i) * 16);
  }
  EXPECT_EQ(joined, words);
  EXPECT_EQ(texts.back().text, "last");
}

// Font choice passed to the sample jobs, the font expected back, and the y of each cheque and
// franking line.
struct SampleCase {
  int choice;
  const char* face;
  int height;
  std::vector<int> chequeY, frankingY;
};
// Franking lines step by the font height from one step below 10 (19, 28, ... for 9; 22, 34, ...
// for 12); cheque gaps are not uniform.
const SampleCase kSamples[] = {
    {1, "CP 437 (13.9 CPI)", 9, {10, 21, 40}, {19, 28, 37, 46, 55}},
    {2, "Times New Roman", 12, {10, 24, 46}, {22, 34, 46, 58, 70}},
};

// The cheque prints on the chosen printer with the operator's device-mode bytes unchanged, and
// each call adds exactly one document.
TEST_F(Printing, ChequeLinesForBothFontChoices) {
  const appkit::PrinterChoice printer = choosePrinter();
  for (const SampleCase& s : kSamples) {
    const std::size_t before = recorder_->count();
    onWorker([&] { form_->printJobs().PrintSampleCheck(s.choice); });
    ASSERT_EQ(recorder_->count(), before + 1);
    const appkit::RecordedDocument document = recorder_->documents().back();
    EXPECT_EQ(document.name, "MVL Print Test Job");
    EXPECT_EQ(document.printer.device, "K310");
    ASSERT_TRUE(document.mode);
    EXPECT_EQ(document.mode->bytes(), printer.mode.bytes());
    ASSERT_EQ(document.pages.size(), 1u);
    const auto& texts = document.pages[0].texts;
    ASSERT_EQ(texts.size(), 3u);
    const std::string expected[] = {kBlanks + "O C T  0 4         9 7",
                                    "Y O U R  N A M E  H E R E                            1 2 . 6 7",
                                    "T W E L V E  A N D  6 7 / 1 0 0"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(texts[i].x, 0);
      EXPECT_EQ(texts[i].y, s.chequeY[i]) << s.face;
      EXPECT_EQ(texts[i].text, expected[i]);
      EXPECT_EQ(texts[i].font.face, s.face);
      EXPECT_EQ(texts[i].font.height, s.height);
      EXPECT_EQ(texts[i].font.weight, 400);
    }
  }
}

TEST_F(Printing, FrankingLinesForBothFontChoicesAndWithMicrText) {
  choosePrinter();
  // A relative path, so the file lands in work_, where the sample jobs look for it.
  writeFile("frnkinfo.dat", "K3");
  const std::string expected[] = {"****************************** ", "FOR DEPOSIT ONLY ", "Veltrane Incorportated ",
                                  "First Federal Savings and Loan", "Account #    994009876543210 "};
  for (const SampleCase& s : kSamples) {
    onWorker([&] { form_->printJobs().PrintSampleFrank(s.choice); });
    const auto texts = recorder_->documents().back().pages.at(0).texts;
    ASSERT_EQ(texts.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(texts[i].x, 0);
      EXPECT_EQ(texts[i].y, s.frankingY[i]) << s.face;
      EXPECT_EQ(texts[i].text, kBlanks + expected[i]);
      EXPECT_EQ(texts[i].font.face, s.face);
    }
  }
  onWorker([&] { form_->printJobs().PrintSampleFrank(2, "T021000021T 123456789O 1001"); });
  const auto texts = recorder_->documents().back().pages.at(0).texts;
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[5].text, kBlanks + "MICR DATA");
  EXPECT_EQ(texts[6].text, kBlanks + "T021000021T 123456789O 1001");
  // MICR text extends the 12-pixel franking step: the fifth line is at 70, "MICR DATA" at 82, the
  // data at 94.
  EXPECT_EQ(texts[6].y, 10 + 7 * 12);
}

TEST_F(Printing, FrankingSettingsFileChangesOnlyItsBytesForTheJobAndIsUndoneAfter) {
  const appkit::PrinterChoice printer = choosePrinter();
  const std::vector<uint8_t> before = printer.mode.bytes();
  struct Case {
    const char* name;
    std::string file;
    std::size_t changed;  // leading bytes of the job's settings taken from the file
  };
  std::string longer(2000, '\x33');  // claims sizes far beyond the record
  // Identical to the current settings except byte 0, so byte 0 shows the file was applied.
  std::string sameSize(reinterpret_cast<const char*>(before.data()), before.size());
  sameSize[0] = 'Q';
  const Case cases[] = {
      {"ten bytes", "0123456789", 10},
      {"a whole record", sameSize, before.size()},
      {"longer than the record", longer, before.size()},
  };
  // Cases share the fixture: each job rewrites the file and must start again from the operator's
  // unchanged settings.
  for (const Case& c : cases) {
    writeFile("frnkinfo.dat", c.file);
    onWorker([&] { form_->printJobs().PrintSampleFrank(2); });
    const appkit::RecordedDocument document = recorder_->documents().back();
    ASSERT_TRUE(document.mode) << c.name;
    const std::vector<uint8_t> used = document.mode->bytes();
    ASSERT_EQ(used.size(), before.size()) << c.name;
    // For "ten bytes", bytes 0 to 9 come from the file and 10 to 39 stay 0x5A; in the other two
    // cases the record is 40 bytes, so all 40 are expected from the file.
    for (std::size_t i = 0; i < used.size(); ++i) {
      const bool sizeField = i >= 36 && i < 40;  // a record keeps its own size
      if (i < c.changed && !(sizeField && c.changed > 40 && c.file.size() > before.size())) {
        ASSERT_EQ(used[i], static_cast<uint8_t>(c.file[i])) << c.name << " byte " << i;
      } else {
        ASSERT_EQ(used[i], before[i]) << c.name << " byte " << i;
      }
    }
    // The operator's settings are byte for byte what they were.
    ASSERT_TRUE(app_->currentPrinter());
    // The file's bytes go only into the job's copy of the settings; the current printer keeps its
    // own.
    EXPECT_EQ(app_->currentPrinter()->mode.bytes(), before) << c.name;
  }
}

TEST_F(Printing, MessagesWhenSettingsOrTheFrankingFileAreMissing) {
  struct Case {
    const char* name;
    bool settings;
    bool franking;  // else the cheque
    const char* message;
  };
  const Case cases[] = {
      {"cheque without settings", false, false, "Please set printer properties in the printer setup menu"},
      {"franking without settings", false, true, "Please set printer properties in the printer setup menu"},
      {"franking without its file", true, true, "Need frnkinfo.dat file - please create"},
  };
  // Cases run in order on one fixture: the first two find no settings because the printer source
  // is empty; the third has settings but no frnkinfo.dat.
  for (const Case& c : cases) {
    if (c.settings) choosePrinter();
    std::string message;
    answerMessageBox(&message);
    onWorker([&] {
      if (c.franking) {
        form_->printJobs().PrintSampleFrank(1);
      } else {
        form_->printJobs().PrintSampleCheck(1);
      }
    });
    EXPECT_EQ(message, c.message) << c.name;
    // No device context was opened at all, so both checks happen before printing starts.
    EXPECT_EQ(recorder_->contexts(), 0) << c.name;  // nothing printed
  }
}

// A request waiting in a thread's slot when the form closes still runs before the thread ends:
// closing posts nothing of its own that could take the slot's place.
TEST_F(Printing, PrintRequestWaitingWhenTheFormClosesStillPrints) {
  as<QPlainTextEdit>(1006)->setPlainText("last words");
  // The body runs on the GUI thread and does not pump events here, so the thread's first call to
  // the GUI thread stays unanswered.
  CTestThread* thread1 = form_->thread(1);
  // The thread takes the execute request and waits in its first call to the GUI thread, which
  // does not serve it before the form closes; Print Text waits in the slot meanwhile.
  thread1->Post(CTestThread::kExecute);
  while (!thread1->busy()) std::this_thread::yield();
  thread1->Post(CTestThread::kPrintText);
  app_->frame()->close();
  // Destroying the app must let thread 1 carry out the queued Print Text, which is why exactly one
  // document is expected afterwards.
  app_.reset();
  ASSERT_EQ(recorder_->count(), 1u);
  const appkit::RecordedDocument page = onlyDocument();
  ASSERT_EQ(page.pages.at(0).texts.size(), 1u);
  EXPECT_EQ(page.pages[0].texts[0].text, "last words");
}

// The operator's way: "MVL Init." on the K310, "Print to K310", and the two catalogue entries.
TEST_F(Printing, ButtonAndCatalogueEntriesPrintOnTheCurrentThread) {
  // Installs the real driver records and starts the Spooler, so availablePrinters below finds a
  // K310 queue to choose in Print Setup.
  machine_.installK310("K310", "LPT1:");
  app_->setPrinterSource([] { return appkit::availablePrinters(false); });
  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<appkit::PrintSetupDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->printerList()->setCurrentIndex(dialog->printerList()->findText("K310 on LPT1:"));
    dialog->accept();
  });
  form_->OnInitButton();
  // Initialisation runs on thread 1, so the test waits for it before checking that a printer was
  // chosen.
  ASSERT_TRUE(guitest::waitUntil([&] { return form_->thread(1)->initialized(); }));
  ASSERT_TRUE(app_->currentPrinter());

  as<QPlainTextEdit>(1006)->setPlainText("one\ntwo");
  QTest::mouseClick(as<QPushButton>(1029), Qt::LeftButton);
  // The job runs on a test thread; wait until its document has also ended before reading it.
  ASSERT_TRUE(guitest::waitUntil([&] { return recorder_->count() == 1 && recorder_->documents()[0].ended; }));
  appkit::RecordedDocument text = recorder_->documents()[0];
  EXPECT_EQ(text.printer.driver, "winspool");
  EXPECT_EQ(text.printer.device, "K310");
  ASSERT_EQ(text.pages.at(0).texts.size(), 2u);
  EXPECT_EQ(text.pages[0].texts[1].text, "two");

  // Four bytes for the franking entry to find; only these leading bytes of the job's settings
  // change.
  writeFile("frnkinfo.dat", "K310");
  for (const char* entry : {"MVL_CMD_PrintCheck", "MVL_CMD_PrintFrank"}) {
    auto* list = as<QListWidget>(1039);
    list->setCurrentItem(list->findItems(entry, Qt::MatchExactly).front());
    // Index 1 selects the second font choice, so every line is expected in Times New Roman.
    as<QComboBox>(1012)->setCurrentIndex(1);  // "2 - True Type Fonts"
    const std::size_t before = recorder_->count();
    QTest::mouseClick(as<QPushButton>(1041), Qt::LeftButton);
    ASSERT_TRUE(guitest::waitUntil([&] {
      return recorder_->count() == before + 1 && recorder_->documents().back().ended;
    })) << entry;
    const auto texts = recorder_->documents().back().pages.at(0).texts;
    ASSERT_FALSE(texts.empty()) << entry;
    EXPECT_EQ(texts[0].font.face, "Times New Roman") << entry;
    // Without MICR text, the cheque draws 3 lines and the franking 5.
    EXPECT_EQ(texts.size(), std::string(entry) == "MVL_CMD_PrintCheck" ? 3u : 5u) << entry;
  }
}

}  // namespace
