// Stationcheck driven as an operator would, against the emulated K310 behind the Spooler service:
// initialise on each thread, run catalogue entries, watch the notification lines, shut down with
// the progress window and close the program.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "ProgressDlg.h"
#include "Stationcheck.h"
#include "gui_test_support.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

class Operator : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (machine_.root() / "xdg").c_str(), 1);
    machine_.installK310("K310", "LPT1:");
    app_ = std::make_unique<CStationcheckApp>();
    app_->setPrinterSource([] { return appkit::availablePrinters(false); });
    std::string error;
    ASSERT_TRUE(app_->InitInstance("/usr/bin/Stationcheck", &error)) << error;
    form_ = app_->form();
    form_->SetProgressStep(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    if (app_) {
      app_->frame()->close();
      app_.reset();
    }
  }

  QWidget* control(int id) { return form_->controls().control(id); }
  template <class W>
  W* as(int id) {
    return form_->controls().as<W>(id);
  }
  std::string results() { return as<QPlainTextEdit>(1004)->toPlainText().toStdString(); }
  int count(const std::string& text) {
    const std::string all = results();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitFor(const std::string& text, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return guitest::waitUntil([&] { return count(text) >= times; }, timeout);
  }
  bool threadsIdle() {
    return guitest::waitUntil([&] { return !form_->thread(1)->busy() && !form_->thread(2)->busy(); });
  }

  // Picks a thread and presses "MVL Init.", choosing the K310 in the print-setup dialog.
  void initialise(int thread) {
    QTest::mouseClick(as<QRadioButton>(thread == 1 ? 1035 : 1036), Qt::LeftButton);
    guitest::whenModalShows([](QWidget* modal) {
      auto* dialog = qobject_cast<appkit::PrintSetupDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      dialog->printerList()->setCurrentIndex(dialog->printerList()->findText("K310 on LPT1:"));
      dialog->accept();
    });
    const int stations = count("Receipt Station Selected\n");
    QTest::mouseClick(as<QPushButton>(1021), Qt::LeftButton);
    ASSERT_TRUE(waitFor("Receipt Station Selected\n", stations + 1)) << results();
    // The "initialized" line comes when the printer's ready answer follows the subscription;
    // an answer that came first is told at the release. The thread's own flag is certain.
    ASSERT_TRUE(guitest::waitUntil([&] { return form_->thread(thread)->initialized(); })) << results();
    ASSERT_TRUE(threadsIdle());
  }

  // Picks a catalogue line (and a parameter), fills the data fields and presses Execute.
  void execute(const char* entry, int parameter = -1, const char* commandData = nullptr,
               const char* additionalData = nullptr) {
    auto* list = as<QListWidget>(1039);
    const auto found = list->findItems(entry, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << entry;
    list->setCurrentItem(found.front());
    if (parameter >= 0) as<QComboBox>(1012)->setCurrentIndex(parameter);
    if (commandData) as<QLineEdit>(1044)->setText(commandData);
    if (additionalData) as<QLineEdit>(1042)->setText(additionalData);
    QTest::mouseClick(as<QPushButton>(1041), Qt::LeftButton);
  }

  bool k310ctl(const QStringList& args) {
    const QString tool = QString::fromStdString((testsupport::buildDirectory() / "bin" / "k310ctl").string());
    return QProcess::execute(tool, args) == 0;
  }

  testsupport::TestMachine machine_;
  std::unique_ptr<CStationcheckApp> app_;
  CCommandsDlg* form_ = nullptr;
};

TEST_F(Operator, InitialiseRunCommandsAndSeeTheirLinesAndNotifications) {
  initialise(1);
  EXPECT_TRUE(control(1041)->isEnabled());
  EXPECT_EQ(as<QPushButton>(1029)->text(), "Print to K310");
  EXPECT_THAT(results(), HasSubstr("Receipt Station Selected\n"));
  ASSERT_EQ(as<QComboBox>(1000)->count(), 1);
  EXPECT_EQ(as<QComboBox>(1000)->currentText(), "K310");

  // Immediate lines of status queries and commands.
  struct Immediate {
    const char* entry;
    int parameter;
    const char* commandData;
    const char* line;  // the line that must appear
  };
  const Immediate immediate[] = {
      {"MVL_STAT_GetModelID()", -1, nullptr, "Printer Model ID = "},
      {"MVL_STAT_GetCashDrawerStatus()", -1, nullptr, "Cash Drawer Status = LOW\n"},
      {"MVL_STAT_IsReceiptPaperLow()", -1, nullptr, "EASB Receipt Paper Low = FALSE\n"},
      {"MVL_STAT_GetDoorStatus()", -1, nullptr, "EASB Door Status = FALSE\n"},
      {"MVL_CMD_WriteRawData()", -1, "", "EASB Unrecoverable Error = TRUE -2\n"},
  };
  for (const Immediate& c : immediate) {
    const int before = count(c.line);
    execute(c.entry, c.parameter, c.commandData);
    EXPECT_TRUE(waitFor(c.line, before + 1)) << c.entry << "\n" << results();
  }
  // Commands that succeed write nothing. The subscriptions' first notifications may still be
  // arriving (a loaded machine), so only the lines that are not notifications are compared.
  const auto commandLines = [&] {
    std::istringstream all(results());
    std::string lines;
    for (std::string line; std::getline(all, line);) {
      if (line.rfind("Thread #", 0) != 0) lines += line + "\n";
    }
    return lines;
  };
  const std::string commandsBefore = commandLines();
  execute("MVL_CMD_OpenCashDrawer()");
  execute("MVL_CMD_PrinterKnifeCut()");
  ASSERT_TRUE(threadsIdle());
  EXPECT_EQ(commandLines(), commandsBefore) << results();

  // Status bits pushed by the printer reach their subscriptions.
  ASSERT_TRUE(k310ctl({"paper-low", "on"}));
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, EASB Paper Low = TRUE\n")) << results();
  execute("MVL_STAT_IsReceiptPaperLow()");
  EXPECT_TRUE(waitFor("EASB Receipt Paper Low = TRUE\n")) << results();
  ASSERT_TRUE(k310ctl({"door", "open"}));
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, EASB Door Status = ON\n")) << results();

  // MICR: without a claim the library refuses; claimed, it reads and ejects an inserted cheque.
  execute("MVL_MICR_ReadAndEject()");
  EXPECT_TRUE(waitFor("Error Sending MICR ReadAndEject Command ! Error =  -20\n")) << results();
  execute("MVLSystem_ClaimMICR()");
  EXPECT_TRUE(waitFor("K310 Thread #1, Printer - K310, Claim MICR Command Succeeded \n")) << results();
  execute("MVL_MICR_ReadAndEject()");
  ASSERT_TRUE(threadsIdle());
  ASSERT_TRUE(k310ctl({"cheque", "T021000021T 123456789O 1001"}));
  EXPECT_TRUE(waitFor("MICR Data Read (ReadAndEject) = T021000021T 123456789O 1001\n")) << results();

  // Diagnostics: the knife-cut tally.
  execute("MVL_CMD_ReadRemoteDiagnostics", 7);  // "135" Return knife cut tally
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, Returned from Remote Diagnostics = ")) << results();
  const std::string all = results();
  const std::size_t at = all.find("Returned from Remote Diagnostics = ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(all[at + 35]))) << all.substr(at);

  // Real-time status: the answer byte in hexadecimal.
  execute("MVL_RT_SendRealTimeStatus", 0);  // 1 - Printer RT Status
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, Real Time Status = 0x")) << results();
  execute("MVL_RT_SendRealTimePrinterStatus");
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, Real Time Printer Status = 0x")) << results();
  // What the operator sees now, for a person to look at.
  const fs::path shot = fs::path(testing::TempDir()) / "stationcheck-operator.png";
  EXPECT_TRUE(app_->frame()->grab().save(QString::fromStdString(shot.string()), "PNG"));

  // The empty entry of the status kinds does nothing.
  const std::size_t before = results().size();
  execute("MVL_RT_SendRealTimeStatus", 5);
  ASSERT_TRUE(threadsIdle());
  EXPECT_EQ(results().size(), before);
}

// Parameter areas follow the chosen line.
TEST_F(Operator, ChoosingALineSetsUpItsParameterArea) {
  struct Area {
    const char* entry;
    int entries;  // in list 1012; -1: disabled
    bool additional, command;
    const char* first;
  };
  const Area areas[] = {
      {"MVL_MICR_SetParseParams()", 10, false, false, "\"S018A\""},
      {"MVL_CMD_WriteRawData()", -1, true, true, nullptr},
      {"MVL_CMD_PrintCheck", 2, false, false, "1- Device Fonts"},
      {"MVL_CMD_WriteRemoteDiagnostics", 18, true, false, "\"032\" Write Serial Number"},
      {"MVL_CMD_ReadRemoteDiagnostics", 11, false, false, "\"035\" Read Serial Number"},
      {"MVL_RT_SendRealTimeRequest", 3, false, false, "1 - Recover and Restart"},
      {"MVL_RT_SendRealTimeStatus", 6, false, false, "1 - Printer RT Status"},
      {"MVL_STAT_GetModelID()", -1, false, false, nullptr},
  };
  for (const Area& a : areas) {
    auto* list = as<QListWidget>(1039);
    list->setCurrentItem(list->findItems(a.entry, Qt::MatchExactly).front());
    auto* parameters = as<QComboBox>(1012);
    EXPECT_EQ(parameters->isEnabled(), a.entries >= 0) << a.entry;
    EXPECT_EQ(control(1017)->isEnabled(), a.entries >= 0) << a.entry;
    if (a.entries >= 0) {
      EXPECT_EQ(parameters->count(), a.entries) << a.entry;
      EXPECT_EQ(parameters->currentText().toStdString(), a.first) << a.entry;
    }
    EXPECT_EQ(control(1042)->isEnabled(), a.additional) << a.entry;
    EXPECT_EQ(control(1043)->isEnabled(), a.additional) << a.entry;
    EXPECT_EQ(control(1044)->isEnabled(), a.command) << a.entry;
    EXPECT_EQ(control(1045)->isEnabled(), a.command) << a.entry;
  }
}

TEST_F(Operator, ExecutingOnAThreadNeverInitialisedShowsTheLibrarysFailure) {
  initialise(1);
  QTest::mouseClick(as<QRadioButton>(1036), Qt::LeftButton);
  execute("MVL_STAT_GetModelID()");
  EXPECT_TRUE(waitFor("Printer Model ID = -17\n")) << results();
  execute("MVL_STAT_IsSlipPresent()");
  EXPECT_TRUE(waitFor("Slip Present = -17\n")) << results();
  const std::size_t held = form_->blocks().Count();
  execute("MVLSystem_ClaimMICR()");
  EXPECT_TRUE(waitFor("Error Sending Claim Micr Command! Error =  -17\n")) << results();
  ASSERT_TRUE(threadsIdle());
  // The failed claim's block was released at once.
  EXPECT_LE(form_->blocks().Count(), held);
}

TEST_F(Operator, BothThreadsThenShutdownWithProgressFreesEveryBlock) {
  initialise(1);
  const std::size_t heldByThread1 = form_->blocks().Count();  // 16 subscriptions and up to 2 more
  EXPECT_GE(heldByThread1, 16u);
  EXPECT_LE(heldByThread1, 18u);
  initialise(2);
  EXPECT_EQ(as<QComboBox>(1000)->count(), 1);  // the same printer is listed once
  EXPECT_GE(form_->blocks().Count(), heldByThread1 + 16);

  // Shutdown of thread 2 (the current one): the progress window, then sixteen released slots.
  bool progressSeen = false;
  QString progressText;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* p = dynamic_cast<CProgressDlg*>(w); p && p->isVisible()) {
        progressSeen = true;
        progressText = p->controls().as<QLabel>(1037)->text();
        EXPECT_FALSE(p->controls().control(2)->isEnabled());
      }
    }
  });
  probe.start(1);
  QTest::mouseClick(as<QPushButton>(1022), Qt::LeftButton);
  probe.stop();
  EXPECT_TRUE(progressSeen);
  EXPECT_EQ(progressText, "Shutting down an active thread!");
  // Every block of thread 2 came back and was freed.
  ASSERT_TRUE(guitest::waitUntil([&] { return form_->blocks().Count() <= heldByThread1; })) << results();
  EXPECT_FALSE(form_->thread(2)->initialized());
  // Sixteen released slots (and sixteen more when the printer's first status block came after
  // the subscriptions: it posts every subscribed slot once).
  EXPECT_GE(count("Thread #2, Printer - K310, EASB "), 16) << results();
  EXPECT_EQ(count("Thread #2, Printer - K310, The MVL Language System is Shutting Down!\n"), 1);
  // Slot 15's label has no blank before its word.
  EXPECT_THAT(results(), HasSubstr("Thread #2, Printer - K310, EASB Printer Communication Failure =FALSE\n"));

  // Closing the program with thread 1 still initialised ends without a hang.
  app_->frame()->close();
  EXPECT_EQ(app_->form(), nullptr);
  app_.reset();
}

TEST_F(Operator, SecondInitialisationOnOneThreadReplacesItsConnection) {
  initialise(1);
  initialise(1);
  // The old connection's sixteen slots came back released and were freed.
  ASSERT_TRUE(guitest::waitUntil([&] { return form_->blocks().Count() <= 18u; })) << results();
  EXPECT_GE(form_->blocks().Count(), 16u);
  EXPECT_GE(count("Thread #1, Printer - K310, EASB "), 16) << results();
  EXPECT_EQ(count("Thread #1, Printer - K310, The MVL Language System is Shutting Down!\n"), 1);
  EXPECT_EQ(count("Receipt Station Selected\n"), 2);
  ASSERT_TRUE(k310ctl({"paper-low", "on"}));
  EXPECT_TRUE(waitFor("Thread #1, Printer - K310, EASB Paper Low = TRUE\n")) << results();
}

TEST_F(Operator, ClosingWithBothThreadsInitialisedEndsWithoutAHang) {
  initialise(1);
  initialise(2);
  const auto start = std::chrono::steady_clock::now();
  app_->frame()->close();
  EXPECT_EQ(app_->form(), nullptr);
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
