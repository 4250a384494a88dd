// Printing to the emulated K310: pages a second from the document's start to its job handed to
// the Spooler service (the text page and the sample cheque through the K310's device context),
// and the emulated printer's rendering of a page; each next to the same page drawn into a plain
// QImage. Memory: the resident size after N and after 10 N jobs in a row (a job that left
// memory behind would show as growth between the two), and the allocations one job makes in
// this process.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>

#include "appkit/device_context.h"
#include "bench_main.h"
#include "platform/errors.h"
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

// The process's resident size now.
double residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Wall time of a job's steps, summed over the jobs of a benchmark.
struct Steps {
  double create = 0, startDoc = 0, page = 0, endDoc = 0;
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["create_ms"] = create / n;
    state.counters["startDoc_ms"] = startDoc / n;
    state.counters["page_ms"] = page / n;
    state.counters["endDoc_ms"] = endDoc / n;
  }
};

// What the last failed job failed at, with the system's error.
std::string g_failure;
bool failed(const char* step) {
  g_failure = std::string(step) + ", error " + std::to_string(platform::lastError());
  return false;
}

bool printPage(const std::vector<Line>& lines, const appkit::LogFont& font, const std::optional<appkit::DeviceMode>& mode,
               Steps* steps = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto mark = Clock::now();
  auto lap = [&](double Steps::*field) {
    const auto now = Clock::now();
    if (steps) steps->*field += std::chrono::duration<double, std::milli>(now - mark).count();
    mark = now;
  };
  auto dc = appkit::createDeviceContext({"winspool", "K310", "", false}, mode);
  lap(&Steps::create);
  if (!dc) return failed("no device context");
  if (dc->startDoc("MVL Print Test Job", std::nullopt) == 0) return failed("startDoc");
  lap(&Steps::startDoc);
  dc->startPage();
  dc->selectFont(font);
  for (const Line& l : lines) dc->textOut(0, l.y, l.text);
  dc->endPage();
  lap(&Steps::page);
  const bool ok = dc->endDoc();
  lap(&Steps::endDoc);
  return ok || failed("endDoc");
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

bool slipIn() {
  std::string answer;
  return platform::spooler::monitorControl("MVL Language Monitor", "slip in", &answer);
}

void BM_TextPageToSpooler(benchmark::State& state) {
  Steps steps;
  for (auto _ : state) {
    if (!printPage(kTextPage, kTextFont, std::nullopt, &steps)) {
      state.SkipWithError(("the job failed: " + g_failure).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  steps.report(state);
}

void BM_ChequeToSpooler(benchmark::State& state) {
  Steps steps;
  for (auto _ : state) {
    state.PauseTiming();
    const bool slip = slipIn();
    state.ResumeTiming();
    if (!slip) {
      state.SkipWithError("the emulated printer took no slip");
      break;
    }
    if (!printPage(kCheque, kChequeFont, slipMode(), &steps)) {
      state.SkipWithError(("the job failed: " + g_failure).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  steps.report(state);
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
  if (mode && !slipIn()) {  // a slip job needs a slip
    state.SkipWithError("the emulated printer took no slip");
    return;
  }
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

}  // namespace

// Every allocation of this process, counted (operator new of the whole program); not in the
// sanitizer trees, whose allocators must see every new and delete themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef BENCH_COUNTS_ALLOCATIONS
#define BENCH_COUNTS_ALLOCATIONS 1
#endif

std::atomic<long> g_allocations{0};

#if BENCH_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// Text-page jobs in a row: the resident size after N and after 10 N jobs, and the allocations
// of one job (device context, page, encoding, spooling) in this process.
void BM_MemoryOfJobs(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) printPage(kTextPage, kTextFont, std::nullopt);  // warm: fonts, connections
    const double start = residentKb();
    const long allocationsBefore = g_allocations.load();
    for (int i = 0; i < n; ++i) printPage(kTextPage, kTextFont, std::nullopt);
    const long allocations = g_allocations.load() - allocationsBefore;
    const double afterN = residentKb();
    for (int i = n; i < 10 * n; ++i) printPage(kTextPage, kTextFont, std::nullopt);
    const double after10N = residentKb();
    state.counters["rss_start_kb"] = start;
    state.counters["rss_after_N_kb"] = afterN;
    state.counters["rss_after_10N_kb"] = after10N;
    state.counters["growth_N_to_10N_bytes_per_job"] = (after10N - afterN) * 1024.0 / (9.0 * n);
    if (BENCH_COUNTS_ALLOCATIONS) state.counters["allocations_per_job"] = static_cast<double>(allocations) / n;
  }
}

// Pages a second of wall time: a job's time is mostly waiting for the services.
BENCHMARK(BM_TextPageToSpooler)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BaselineTextPageIntoQImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChequeToSpooler)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BaselineChequeIntoQImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmulatorRendersTextPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmulatorRendersCheque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryOfJobs)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);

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
