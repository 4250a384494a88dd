// Printing to a CUPS queue through Qt's print support: a private CUPS server with a raw queue
// whose device is the kit's backend; the documents arrive at the Spooler service as PDF with
// their pages.
#include <QPrinterInfo>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "Stationcheck.h"
#include "gui_test_support.h"
#include "platform/spooler.h"
#include "testsupport/cups_server.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

// Page objects of a PDF ("/Type /Page", not "/Pages").
int pdfPages(const std::string& pdf) {
  static const std::regex page(R"(/Type\s*/Page[^s])");
  return static_cast<int>(std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
}

class PrintToCups : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (machine_.root() / "xdg").c_str(), 1);
    cups_ = std::make_unique<testsupport::CupsServer>(machine_.root());
    ::setenv("CUPS_SERVER", cups_->socketPath().c_str(), 1);
    // The queue's device is the kit's backend for a port of the Spooler service, whose job
    // records keep what arrived.
    machine_.installK310("Office", "LPT2:");
    cups_->addQueue("Office", "LPT2:");
  }
  void TearDown() override { ::unsetenv("CUPS_SERVER"); }

  // Waits until the Spooler service has taken a job from the queue holding a complete PDF with
  // `pages` pages.
  bool arrived(int pages) {
    std::string pdf;
    const bool ok = guitest::waitUntil([&] {
      std::vector<platform::spooler::JobRecord> jobs;
      if (!platform::spooler::enumJobRecords(&jobs)) return false;
      for (const auto& job : jobs) {
        if (job.portName != "LPT2:") continue;
        pdf.assign(job.data.begin(), job.data.end());
        if (pdf.rfind("%PDF", 0) == 0 && pdf.find("%%EOF") != std::string::npos && pdfPages(pdf) == pages) return true;
      }
      return false;
    }, std::chrono::seconds(30));
    if (!ok) {
      ADD_FAILURE() << pdf.size() << " bytes, " << pdfPages(pdf) << " pages, starting \"" << pdf.substr(0, 16)
                    << "\"\n" << cups_->errorLog();
    }
    return ok;
  }

  testsupport::TestMachine machine_;
  std::unique_ptr<testsupport::CupsServer> cups_;
};

TEST_F(PrintToCups, DocumentArrivesWithItsPages) {
  ASSERT_FALSE(QPrinterInfo::printerInfo("Office").isNull()) << cups_->errorLog();
  auto dc = appkit::createDeviceContext({"cups", "Office", "CUPS", false});
  ASSERT_TRUE(dc);
  EXPECT_GT(dc->caps().dotsPerInchX, 0);
  EXPECT_GT(dc->startDoc("MVL Print Test Job", std::nullopt), 0);
  dc->selectFont({40, 0, 0, 0, 400, false, false, false, "Liberation Serif"});
  for (int page = 1; page <= 3; ++page) {
    ASSERT_TRUE(dc->startPage());
    EXPECT_TRUE(dc->textOut(0, 10, "page " + std::to_string(page)));
    EXPECT_TRUE(dc->endPage());
  }
  EXPECT_TRUE(dc->endDoc());
  EXPECT_TRUE(arrived(3)) << cups_->errorLog();
}

TEST_F(PrintToCups, StationchecksChequeOnACupsQueue) {
  CStationcheckApp app;
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  ASSERT_TRUE(app.InitInstance("/usr/bin/Stationcheck", &error)) << error;
  app.setCurrentPrinter({{"cups", "Office", "CUPS", false}, appkit::DeviceMode::forPrinter("Office")});
  std::atomic<bool> done{false};
  std::thread worker([&] {
    app.form()->printJobs().PrintSampleCheck(2);
    done = true;
  });
  EXPECT_TRUE(guitest::waitUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(arrived(1)) << cups_->errorLog();
  app.frame()->close();
}

TEST_F(PrintToCups, UnknownQueueGivesNoDeviceContext) {
  EXPECT_EQ(appkit::createDeviceContext({"cups", "No Such Queue", "CUPS", false}), nullptr);
}

}  // namespace
