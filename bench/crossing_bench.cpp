// Commands per second from sixteen connections of one process to the real monitor, with real-time
// status requests crossing them (every second call, the printer's status pushed to every
// connection every 50 ms) against the same commands alone, same machine root, same run. Each
// iteration's time is the slowest thread's from its first command to its last answer; the
// library is the shared one applications get, so Initialize and Shutdown run at full length
// outside the measured time. Also shown: the median and 99th percentile of a command call and of
// a status request to its answer (microseconds), and what was lost: counted commands the printer
// did not do, and status answers missing or not the request's own.
// And the Spooler service's resident memory under four connections: after N commands (its
// baseline, everything warmed) and after 10 N; memory kept for good would show as growth
// between the two.
#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench_main.h"
#include "crossing_load.h"
#include "platform/machine_root.h"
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

// The resident size of a process in KiB (-1: unknown).
long residentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + std::strlen("VmRSS:"), nullptr, 10);
  }
  return -1;
}

void BM_SpoolerServiceMemory(benchmark::State& state) {
  constexpr int kConnections = 4;
  const int rounds = static_cast<int>(state.range(0));  // per connection: N = 4 * rounds commands
  for (auto _ : state) {
    crossing::Tally t = crossing::runThreads(kConnections, rounds, true);  // warm: caches, threads, arenas
    pid_t pid = 0;
    std::ifstream(platform::runDirectory() / "spoolerd.pid") >> pid;
    const long warm = pid > 0 ? residentKib(pid) : -1;
    if (warm < 0) {
      state.SkipWithError("the Spooler service's pid file names no process");
      break;
    }
    t += crossing::runThreads(kConnections, rounds, true);
    const long afterN = residentKib(pid);
    for (int i = 1; i < 10; ++i) t += crossing::runThreads(kConnections, rounds, true);
    const long after10N = residentKib(pid);
    if (t.notReady) {
      state.SkipWithError("a connection was not ready");
      break;
    }
    state.counters["refused"] = static_cast<double>(t.refused);
    const double n = static_cast<double>(kConnections) * rounds;
    state.counters["rss_warm_kib"] = static_cast<double>(warm);
    state.counters["rss_after_N_kib"] = static_cast<double>(afterN);
    state.counters["rss_after_10N_kib"] = static_cast<double>(after10N);
    state.counters["growth_bytes_per_command"] = static_cast<double>(after10N - afterN) * 1024.0 / (9.0 * n);
  }
}

void BM_CommandsOnly(benchmark::State& state) { run(state, false); }
void BM_CommandsWithAnswersCrossing(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_CommandsOnly)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CommandsWithAnswersCrossing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SpoolerServiceMemory)->Arg(600)->Arg(6000)->Unit(benchmark::kMillisecond)->Iterations(1);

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
