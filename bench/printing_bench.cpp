// Printing to the emulated K310: pages a second from the document's start to its job handed to
// the Spooler service (the text page and the sample cheque through the K310's device context),
// and the emulated printer's rendering of a page; each next to the same page drawn into a plain
// QImage. The memory of 200 jobs in a row shows that a job leaves nothing behind.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <sys/resource.h>

#include <memory>
#include <optional>

#include "appkit/device_context.h"
#include "bench_main.h"
#include "platform/spooler.h"
#include "printout.h"
#include "testsupport/test_machine.h"

namespace {

struct Line {
  int y;
  std::string text;
};
const std::vector<Line> kTextPage = {{10, "K310 text page"}, {26, "second line of the page"}, {42, "third"}};
const appkit::LogFont kTextFont{16, 0, 0, 0, 400, false, false, false, "Liberation Mono"};
const std::string kBlanks(35, ' ');
const std::vector<Line> kCheque = {{10, kBlanks + "O C T  0 4         9 7"},
                                   {24, "Y O U R  N A M E  H E R E                            1 2 . 6 7"},
                                   {46, "T W E L V E  A N D  6 7 / 1 0 0"}};
const appkit::LogFont kChequeFont{12, 0, 0, 0, 400, false, false, false, "Times New Roman"};

std::unique_ptr<testsupport::TestMachine> g_machine;

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool printPage(const std::vector<Line>& lines, const appkit::LogFont& font, const std::optional<appkit::DeviceMode>& mode) {
  auto dc = appkit::createDeviceContext({"winspool", "K310", "", false}, mode);
  if (!dc || dc->startDoc("MVL Print Test Job", std::nullopt) == 0) return false;
  dc->startPage();
  dc->selectFont(font);
  for (const Line& l : lines) dc->textOut(0, l.y, l.text);
  dc->endPage();
  return dc->endDoc();
}

void drawIntoImage(const std::vector<Line>& lines, const appkit::LogFont& font, int width) {
  QImage image(width, 64, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  QFont f(QString::fromStdString(font.face));
  f.setPixelSize(font.height);
  painter.setFont(f);
  for (const Line& l : lines) painter.drawText(0, l.y + font.height, QString::fromLatin1(l.text.c_str()));
  painter.end();
  benchmark::DoNotOptimize(image.constBits());
}

std::optional<appkit::DeviceMode> slipMode() {
  appkit::DeviceMode mode = appkit::DeviceMode::forPrinter("K310");
  mode.publicPart().fields |= 0x200;
  mode.publicPart().defaultSource = 257;
  return mode;
}

void BM_TextPageToSpooler(benchmark::State& state) {
  for (auto _ : state) {
    if (!printPage(kTextPage, kTextFont, std::nullopt)) {
      state.SkipWithError("the job failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChequeToSpooler(benchmark::State& state) {
  std::string answer;
  for (auto _ : state) {
    state.PauseTiming();
    platform::spooler::monitorControl("MVL Language Monitor", "slip in", &answer);
    state.ResumeTiming();
    if (!printPage(kCheque, kChequeFont, slipMode())) {
      state.SkipWithError("the job failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineTextPageIntoQImage(benchmark::State& state) {
  for (auto _ : state) drawIntoImage(kTextPage, kTextFont, 264);
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineChequeIntoQImage(benchmark::State& state) {
  for (auto _ : state) drawIntoImage(kCheque, kChequeFont, 588);
  state.SetItemsProcessed(state.iterations());
}

// The bytes of the last job the service took.
std::vector<uint8_t> lastJobBytes() {
  std::vector<platform::spooler::JobRecord> jobs;
  if (!platform::spooler::enumJobRecords(&jobs) || jobs.empty()) return {};
  return jobs.back().data;
}

void emulatorRenders(benchmark::State& state, const std::vector<Line>& lines, const appkit::LogFont& font,
                     const std::optional<appkit::DeviceMode>& mode) {
  std::string answer;
  platform::spooler::monitorControl("MVL Language Monitor", "slip in", &answer);
  if (!printPage(lines, font, mode)) {
    state.SkipWithError("the job failed");
    return;
  }
  const std::vector<uint8_t> bytes = lastJobBytes();
  for (auto _ : state) {
    mvlmon::Printout printout;
    printout.feed(bytes, [](mvlmon::PrintedSheet::Kind) { return true; });
    for (const mvlmon::PrintedSheet& sheet : printout.takeFinished()) benchmark::DoNotOptimize(mvlmon::sheetPng(sheet));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["job_bytes"] = static_cast<double>(bytes.size());
}

void BM_EmulatorRendersTextPage(benchmark::State& state) { emulatorRenders(state, kTextPage, kTextFont, std::nullopt); }
void BM_EmulatorRendersCheque(benchmark::State& state) { emulatorRenders(state, kCheque, kChequeFont, slipMode()); }

// 200 text-page jobs: the process's peak memory before and after.
void BM_MemoryOf200Jobs(benchmark::State& state) {
  for (auto _ : state) {
    printPage(kTextPage, kTextFont, std::nullopt);  // warm: fonts, connections
    const long before = maxRssKb();
    for (int i = 0; i < 200; ++i) printPage(kTextPage, kTextFont, std::nullopt);
    state.counters["peak_rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
    state.counters["peak_rss_kb"] = static_cast<double>(maxRssKb());
  }
}

BENCHMARK(BM_TextPageToSpooler)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BaselineTextPageIntoQImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChequeToSpooler)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BaselineChequeIntoQImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmulatorRendersTextPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmulatorRendersCheque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOf200Jobs)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  g_machine = std::make_unique<testsupport::TestMachine>();
  g_machine->installK310("K310", "LPT1:");
  const int rc = runInterleaved(argc, argv);
  g_machine.reset();
  return rc;
}
