// The text page, the cheque and the franking printed for real: through the K310's driver, as a
// RAW job to the Spooler service, through the MVL language monitor to the emulated K310. What the
// printer kept (its text and its PNG images) is compared with what was drawn, line by line.
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Stationcheck.h"
#include "gui_test_support.h"
#include "platform/errors.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

// One entry of the printer's "printed" list.
struct Printed {
  int number = 0;
  std::string kind;
  int width = 0, height = 0;
  std::string image, text;
};

std::vector<Printed> printedList() {
  std::string answer;
  if (!platform::spooler::monitorControl("MVL Language Monitor", "printed", &answer)) return {};
  std::vector<Printed> out;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    Printed p;
    char x = 0;
    std::istringstream words(line);
    if (words >> p.number >> p.kind >> p.width >> x >> p.height >> p.image >> p.text && x == 'x') out.push_back(p);
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first row with ink in rows [top, bottom) of the image; -1 when there is none.
int firstInkRow(const QImage& image, int top, int bottom) {
  for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) < 128) return y;
    }
  }
  return -1;
}

class PrintToK310 : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (machine_.root() / "xdg").c_str(), 1);
    work_ = machine_.root() / "work";
    fs::create_directories(work_);
    previous_ = fs::current_path();
    fs::current_path(work_);
    machine_.installK310("K310", "LPT1:");
    // Every job goes to the printer for real and is recorded on the way.
    const appkit::DeviceContextFactory real = appkit::driverFactory("winspool");
    ASSERT_TRUE(real);
    const appkit::DeviceContextFactory record = appkit::recordingFactory(recorder_, {84, 84, 264, 16384});
    appkit::setDeviceContextFactory([real, record](const appkit::DeviceNames& names,
                                                   const std::optional<appkit::DeviceMode>& mode) {
      return std::unique_ptr<appkit::DeviceContext>(new Tee(record(names, mode), real(names, mode)));
    });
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
    appkit::setDeviceContextFactory({});
    fs::current_path(previous_);
  }

  // Draws on both device contexts.
  class Tee : public appkit::DeviceContext {
   public:
    Tee(std::unique_ptr<appkit::DeviceContext> a, std::unique_ptr<appkit::DeviceContext> b)
        : a_(std::move(a)), b_(std::move(b)) {}
    int startDoc(const std::string& n, const std::optional<std::string>& o) override {
      a_->startDoc(n, o);
      return b_ ? b_->startDoc(n, o) : 0;
    }
    bool startPage() override { return a_->startPage() && b_ && b_->startPage(); }
    void selectFont(const appkit::LogFont& f) override {
      a_->selectFont(f);
      if (b_) b_->selectFont(f);
    }
    bool textOut(int x, int y, std::string_view t) override { return a_->textOut(x, y, t) && b_ && b_->textOut(x, y, t); }
    bool endPage() override { return a_->endPage() && b_ && b_->endPage(); }
    bool endDoc() override { return a_->endDoc() && b_ && b_->endDoc(); }
    appkit::DeviceCaps caps() const override { return b_ ? b_->caps() : a_->caps(); }
    std::vector<appkit::PrinterFont> deviceFonts() const override { return b_ ? b_->deviceFonts() : a_->deviceFonts(); }

   private:
    std::unique_ptr<appkit::DeviceContext> a_, b_;
  };

  // The printer's settings: the receipt station, or the slip station by the paper source.
  void choosePrinter(bool slip) {
    appkit::PrinterChoice choice{{"winspool", "K310", "LPT1:", false}, appkit::DeviceMode::forPrinter("K310")};
    if (slip) {
      choice.mode.publicPart().fields |= 0x200;
      choice.mode.publicPart().defaultSource = 257;
    }
    app_->setCurrentPrinter(choice);
  }

  QPlainTextEdit* textBox() { return form_->controls().as<QPlainTextEdit>(1006); }

  bool control(const std::string& request) {
    std::string answer;
    return platform::spooler::monitorControl("MVL Language Monitor", request, &answer);
  }

  // Runs fn on a worker thread while the GUI thread serves its calls; then waits until the
  // printer has listed `count` sheets.
  std::vector<Printed> printAndWait(const std::function<void()>& fn, std::size_t count) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(guitest::waitUntil([&] { return done.load(); }));
    worker.join();
    std::vector<Printed> list;
    EXPECT_TRUE(guitest::waitUntil([&] {
      list = printedList();
      return list.size() >= count;
    }));
    return list;
  }

  // Compares a printed sheet with the recorded page: the device-font text it saw, and for every
  // line the first ink within the line's cell, never above it.
  void compare(const Printed& printed, const appkit::RecordedPage& page, bool deviceFont, int width,
               const char* keepAs) {
    QImage image(QString::fromStdString(printed.image));
    ASSERT_FALSE(image.isNull()) << printed.image;
    EXPECT_EQ(image.width(), width);
    EXPECT_EQ(printed.width, width);
    EXPECT_EQ(image.height(), printed.height);
    std::string expectedText;
    int bottom = 0;
    for (const appkit::DrawnText& t : page.texts) {
      const int h = t.font.height;
      bottom = std::max(bottom, t.y + h);
      if (deviceFont) expectedText += std::to_string(t.y) + " " + std::to_string(t.x) + " " + t.text + "\n";
      const int ink = firstInkRow(image, t.y, t.y + h);
      if (t.text.find_first_not_of(' ') == std::string::npos) continue;
      EXPECT_GE(ink, t.y) << "\"" << t.text << "\"";
      EXPECT_LT(ink, t.y + h) << "\"" << t.text << "\"";
    }
    EXPECT_EQ(firstInkRow(image, 0, page.texts.empty() ? 0 : page.texts.front().y), -1) << "ink above the first line";
    EXPECT_LE(image.height(), std::max(bottom, 9));
    EXPECT_EQ(readFile(printed.text), expectedText);
    // For a person to look at.
    const fs::path dir = testsupport::buildDirectory() / "test-images";
    fs::create_directories(dir);
    image.scaled(image.width() * 3, image.height() * 3).save(QString::fromStdString((dir / keepAs).string()));
  }

  testsupport::TestMachine machine_;
  fs::path work_, previous_;
  std::shared_ptr<appkit::Recorder> recorder_ = std::make_shared<appkit::Recorder>();
  std::unique_ptr<CStationcheckApp> app_;
  CCommandsDlg* form_ = nullptr;
};

TEST_F(PrintToK310, TextPageOnTheReceipt) {
  choosePrinter(false);
  form_->ApplyFont({"Liberation Mono", 120, 400, false, false, false});  // 16 dots a line
  textBox()->setPlainText("K310 text page\nsecond line, a little longer\nthird");
  // Print Text takes the Device entry and the driver name from the initialisation.
  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<appkit::PrintSetupDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->printerList()->setCurrentIndex(dialog->printerList()->findText("K310 on LPT1:"));
    dialog->accept();
  });
  form_->OnInitButton();
  ASSERT_TRUE(guitest::waitUntil([&] { return form_->thread(1)->initialized(); }));
  const auto list = printAndWait([&] { form_->PrintTextJob(); }, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, "receipt");
  const auto documents = recorder_->documents();
  ASSERT_EQ(documents.size(), 1u);
  ASSERT_GE(documents[0].pages.at(0).texts.size(), 3u);  // the second line wraps in the box
  compare(list[0], documents[0].pages[0], false, 264, "k310-text-page.png");

  // k310ctl lists it and saves it.
  const QString tool = QString::fromStdString((testsupport::buildDirectory() / "bin" / "k310ctl").string());
  const fs::path saved = work_ / "saved.png";
  EXPECT_EQ(QProcess::execute(tool, {"printed", "save", "1", QString::fromStdString(saved.string())}), 0);
  EXPECT_EQ(readFile(saved.string()), readFile(list[0].image));
  EXPECT_TRUE(fs::exists(work_ / "saved.txt"));
  EXPECT_EQ(QProcess::execute(tool, {"printed", "save", "2", QString::fromStdString(saved.string())}), 1);
}

// Set Font offers the printer's device font; chosen, Print Text sends its lines as text in it.
TEST_F(PrintToK310, SetFontOffersTheDeviceFontAndPrintTextPrintsInIt) {
  choosePrinter(false);
  textBox()->setPlainText("in the printer's own font\nsecond line");
  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<appkit::FontDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    const auto device = dialog->familyList()->findItems("CP 437 (13.9 CPI)", Qt::MatchExactly);
    ASSERT_EQ(device.size(), 1);
    EXPECT_TRUE(device[0]->data(appkit::FontDialog::kPrinterFontRole).toBool());
    EXPECT_FALSE(dialog->familyList()->findItems("Liberation Mono", Qt::MatchExactly).isEmpty());
    dialog->familyList()->setCurrentItem(device[0]);
    dialog->familyList()->scrollToItem(device[0]);
    // For a person to look at.
    const fs::path dir = testsupport::buildDirectory() / "test-images";
    fs::create_directories(dir);
    dialog->grab().save(QString::fromStdString((dir / "font-dialog-printer-font.png").string()));
    dialog->accept();
  });
  form_->OnSetFont();
  EXPECT_EQ(form_->controls().as<QLabel>(1026)->text(), "CP 437 (13.9 CPI)");
  EXPECT_EQ(form_->controls().as<QLabel>(1027)->text(), "7");
  EXPECT_EQ(form_->TextFontDescription().face, "CP 437 (13.9 CPI)");
  EXPECT_EQ(form_->TextFontDescription().height, 9);  // 7 points by the height rule: the cell

  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<appkit::PrintSetupDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->printerList()->setCurrentIndex(dialog->printerList()->findText("K310 on LPT1:"));
    dialog->accept();
  });
  form_->OnInitButton();
  ASSERT_TRUE(guitest::waitUntil([&] { return form_->thread(1)->initialized(); }));
  const auto list = printAndWait([&] { form_->PrintTextJob(); }, 1);
  ASSERT_EQ(list.size(), 1u);
  const auto documents = recorder_->documents();
  ASSERT_EQ(documents.size(), 1u);
  ASSERT_EQ(documents[0].pages.at(0).texts.size(), 2u);
  // The printer saw the lines as text in its font (an image of text leaves no text behind).
  EXPECT_EQ(readFile(list[0].text), "10 0 in the printer's own font\n19 0 second line\n");
  compare(list[0], documents[0].pages[0], true, 264, "k310-text-page-device-font.png");
}

TEST_F(PrintToK310, EmptyPageIsABlankReceipt) {
  choosePrinter(false);
  const auto list = printAndWait([&] { form_->printJobs().PrintSampleCheck(3); }, 0);  // no such font: nothing
  EXPECT_TRUE(list.empty());
  textBox()->clear();
  app_->setCurrentPrinter({{"winspool", "K310", "LPT1:", false}, appkit::DeviceMode::forPrinter("K310")});
  // The form prints on the Device entry's printer; without an initialisation it has none, so
  // the page goes straight through a device context here.
  const auto blank = printAndWait([&] {
    auto dc = appkit::createDeviceContext({"winspool", "K310", "", false});
    ASSERT_TRUE(dc);
    dc->startDoc("MVL Print Test Job", std::nullopt);
    dc->startPage();
    dc->endPage();
    dc->endDoc();
  }, 1);
  ASSERT_EQ(blank.size(), 1u);
  QImage image(QString::fromStdString(blank[0].image));
  EXPECT_EQ(firstInkRow(image, 0, image.height()), -1);
  EXPECT_EQ(readFile(blank[0].text), "");
}

// The driver module is loaded by the name its driver record gives: a file that is missing, is
// no module, or lacks the entry point fails the document start with the system's error, and
// nothing is spooled.
TEST_F(PrintToK310, DocumentStartFailsWithTheSystemsErrorWithoutAUsableDriverModule) {
  namespace spl = platform::spooler;
  namespace err = platform::err;
  std::vector<spl::DriverInfo3> drivers;
  ASSERT_TRUE(spl::enumPrinterDrivers(spl::kEnvironment, &drivers));
  const auto k310 = std::find_if(drivers.begin(), drivers.end(), [](const auto& d) { return d.name == "K310"; });
  ASSERT_NE(k310, drivers.end());
  EXPECT_EQ(k310->driverPath, "RASDD.DLL");
  spl::PrinterInfo2 printer;
  ASSERT_TRUE(spl::getPrinter("K310", &printer));
  const appkit::DeviceContextFactory real = appkit::driverFactory("winspool");
  struct Case {
    const char* driverFile;
    uint32_t error;
  };
  const Case cases[] = {
      {"NODRIVER.DLL", err::kModNotFound},   // not there
      {"RASDDUI.HLP", err::kBadExeFormat},   // a text file
      {"RASDDUI.DLL", err::kProcNotFound},   // a module without the driver's entry point
  };
  for (const Case& c : cases) {
    spl::DriverInfo3 driver = *k310;
    driver.name = std::string("K310 with ") + c.driverFile;
    driver.driverPath = c.driverFile;
    ASSERT_TRUE(spl::addPrinterDriver(driver)) << c.driverFile;
    spl::PrinterInfo2 broken = printer;
    broken.printerName = driver.name;
    broken.driverName = driver.name;
    ASSERT_TRUE(spl::addPrinter(broken)) << c.driverFile;
    std::unique_ptr<appkit::DeviceContext> dc = real({"winspool", driver.name, "LPT1:", false}, std::nullopt);
    ASSERT_TRUE(dc) << c.driverFile;  // the model data is there: fonts and resolution are known
    EXPECT_EQ(dc->caps().dotsPerInchY, 84);
    platform::setLastError(0);
    EXPECT_EQ(dc->startDoc("MVL Print Test Job", std::nullopt), 0) << c.driverFile;
    EXPECT_EQ(platform::lastError(), c.error) << c.driverFile;
    EXPECT_FALSE(dc->startPage());
    EXPECT_FALSE(dc->endDoc());
  }
  std::vector<spl::JobRecord> jobs;
  ASSERT_TRUE(spl::enumJobRecords(&jobs));
  EXPECT_TRUE(jobs.empty());
  // The printer's own driver still prints.
  std::unique_ptr<appkit::DeviceContext> dc = real({"winspool", "K310", "LPT1:", false}, std::nullopt);
  ASSERT_TRUE(dc);
  EXPECT_GT(dc->startDoc("MVL Print Test Job", std::nullopt), 0);
  EXPECT_TRUE(dc->endDoc());
}

struct SlipCase {
  const char* name;
  bool franking;
  int choice;
  const char* keepAs;
};

TEST_F(PrintToK310, ChequeAndFrankingOnTheSlipWithBothFonts) {
  choosePrinter(true);
  std::ofstream("frnkinfo.dat") << "K310";
  const SlipCase cases[] = {
      {"cheque, device font", false, 1, "k310-cheque-device-font.png"},
      {"cheque, TrueType", false, 2, "k310-cheque.png"},
      {"franking, device font", true, 1, "k310-franking.png"},
      {"franking, TrueType", true, 2, "k310-franking-truetype.png"},
  };
  std::size_t expected = 0;
  for (const SlipCase& c : cases) {
    ASSERT_TRUE(control("slip in")) << c.name;
    const auto list = printAndWait([&] {
      if (c.franking) {
        form_->printJobs().PrintSampleFrank(c.choice);
      } else {
        form_->printJobs().PrintSampleCheck(c.choice);
      }
    }, ++expected);
    ASSERT_EQ(list.size(), expected) << c.name;
    EXPECT_EQ(list.back().kind, "slip") << c.name;
    const auto documents = recorder_->documents();
    ASSERT_EQ(documents.size(), expected);
    compare(list.back(), documents.back().pages.at(0), c.choice == 1, 588, c.keepAs);
  }
}

TEST_F(PrintToK310, SlipJobWithoutASlipFailsAndPrintsNothing) {
  choosePrinter(true);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    form_->printJobs().PrintSampleCheck(1);
    done = true;
  });
  ASSERT_TRUE(guitest::waitUntil([&] { return done.load(); }));
  worker.join();
  std::vector<platform::spooler::JobRecord> jobs;
  ASSERT_TRUE(guitest::waitUntil([&] { return platform::spooler::enumJobRecords(&jobs) && !jobs.empty(); }));
  EXPECT_NE(jobs.back().status, 0u);  // out of paper
  EXPECT_TRUE(printedList().empty());

  // The document's end tells why: closing the printer afterwards does not wipe the error.
  appkit::DeviceMode slip = appkit::DeviceMode::forPrinter("K310");
  slip.publicPart().fields |= 0x200;
  slip.publicPart().defaultSource = 257;
  std::unique_ptr<appkit::DeviceContext> dc =
      appkit::driverFactory("winspool")({"winspool", "K310", "LPT1:", false}, slip);
  ASSERT_TRUE(dc);
  ASSERT_GT(dc->startDoc("MVL Print Test Job", std::nullopt), 0);
  ASSERT_TRUE(dc->startPage());
  dc->textOut(0, 10, "no slip");
  dc->endPage();
  platform::setLastError(0);
  EXPECT_FALSE(dc->endDoc());
  EXPECT_EQ(platform::lastError(), platform::err::kOutOfPaper);
  EXPECT_TRUE(printedList().empty());
}

}  // namespace
