// Commands per second from sixteen connections of one process to the real monitor, with real-time
// status requests crossing them (every second call, the printer's status pushed to every
// connection every 50 ms) against the same commands alone, same machine root, same run. Each
// iteration's time is the slowest thread's from its first command to its last answer; the
// library is the shared one applications get, so Initialize and Shutdown run at full length
// outside the measured time. Also shown: the median and 99th percentile of a command call and of
// a status request to its answer (microseconds), and what was lost: counted commands the printer
// did not do, and status answers missing or not the request's own.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_main.h"
#include "crossing_load.h"
#include "testsupport/test_machine.h"

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 600;

std::unique_ptr<testsupport::TestMachine> g_machine;

void run(benchmark::State& state, bool withStatus) {
  uint64_t commands = 0, lost = 0;
  double seconds = 0;
  crossing::Latencies times;
  for (auto _ : state) {
    crossing::Tally t;
    const crossing::PrinterTallies before = crossing::printerTallies();
    if (withStatus) {
      crossing::StatusPusher pusher(50ms);
      t = crossing::runThreads(kThreads, kRounds, true, &times);
    } else {
      t = crossing::runThreads(kThreads, kRounds, false, &times);
    }
    const crossing::PrinterTallies after = crossing::printerTallies();
    if (t.notReady || !before.read || !after.read) {
      state.SkipWithError("a connection was not ready or the printer's tallies could not be read");
      break;
    }
    const uint64_t done = (after.knifeCuts - before.knifeCuts) + (after.tones - before.tones) +
                          (after.receiptLines - before.receiptLines);
    lost += (t.commands() > done ? t.commands() - done : 0) + t.statusMismatched + t.statusMissing;
    const double s = std::chrono::duration<double>(t.busy).count();
    state.SetIterationTime(s);
    seconds += s;
    commands += t.commands();
  }
  if (seconds > 0) state.counters["commands/s"] = static_cast<double>(commands) / seconds;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["call_p50_us"] = crossing::percentile(times.commandCalls, 0.5);
  state.counters["call_p99_us"] = crossing::percentile(times.commandCalls, 0.99);
  if (withStatus) {
    state.counters["answer_p50_us"] = crossing::percentile(times.statusAnswers, 0.5);
    state.counters["answer_p99_us"] = crossing::percentile(times.statusAnswers, 0.99);
  }
}

void BM_CommandsOnly(benchmark::State& state) { run(state, false); }
void BM_CommandsWithAnswersCrossing(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_CommandsOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CommandsWithAnswersCrossing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  g_machine = std::make_unique<testsupport::TestMachine>();
  g_machine->installK310(crossing::kPrinter, crossing::kPort);
  if (!crossing::preparePrinter()) {
    std::fprintf(stderr, "crossing_bench: the emulated printer could not be prepared\n");
    return 1;
  }
  const int rc = runInterleaved(argc, argv);
  g_machine.reset();
  return rc;
}
