// The language monitor's answer time.
//
// MonitorCommand writes a real-time printer-status command into a connection's section and
// signals the command event, as the library does, then measures (a) until the monitor has taken
// the command (the command event is reset) and (b) until the answer event is signalled. The
// monitor must answer within 1 ms (median). EventPingPong is the baseline of the same run: a
// thread that waits on the same kind of event pair (command event and a wake event, 100 ms
// slices), resets the command event and signals the answer event, with no monitor in between.
// Both run in one process; each counter is the median over every iteration of the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "monitor.h"
#include "bench_root.h"
#include "exchange/names.h"
#include "exchange/section.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double medianMicros(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Waits for the monitor to reset the command event without taking a core from it for long.
void waitReset(platform::Event& event) {
  for (int turn = 0; event.isSet(); ++turn) {
    if (turn > 64) std::this_thread::yield();
  }
}

struct Exchange {
  std::unique_ptr<platform::Section> section;
  std::unique_ptr<platform::Event> command;
  std::unique_ptr<platform::Event> answer;

  Exchange(const std::string& port, uint32_t tid) {
    const std::string id = std::to_string(tid);
    section = platform::Section::create(exchange::sectionName(platform::systemDirectory(), port, id),
                                        exchange::kSectionSize);
    command = platform::Event::create(exchange::commandEventName(port, id), platform::Event::ResetMode::Manual, false);
    answer = platform::Event::create(exchange::answerEventName(port, id), platform::Event::ResetMode::Manual, false);
  }
  bool ok() const { return section && command && answer; }

  // The library's reading of a batch: copy, zero the section, reset the event.
  std::size_t takeAnswer() {
    auto view = section->view();
    const auto count = static_cast<int8_t>(view[0]);
    std::memset(view.data(), 0, view.size());
    answer->reset();
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }
};

void EventPingPong(benchmark::State& state) {
  BenchRoot root;
  Exchange exchange("LPT9:", 77);
  auto wake = platform::Event::create("", platform::Event::ResetMode::Auto, false);
  if (!exchange.ok() || !wake) {
    state.SkipWithError("cannot create the events");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    platform::Waitable* objects[] = {exchange.command.get(), wake.get()};
    while (!stop.load()) {
      platform::waitAny(objects, 100);
      if (exchange.command->isSet()) {
        exchange.command->reset();
        exchange.answer->set();
      }
    }
  });
  std::vector<double> taken, answered;
  for (auto _ : state) {
    const auto start = Clock::now();
    exchange.command->set();
    waitReset(*exchange.command);
    const auto reset = Clock::now();
    exchange.answer->wait(platform::kInfinite);
    const auto end = Clock::now();
    exchange.answer->reset();
    taken.push_back(micros(reset - start));
    answered.push_back(micros(end - start));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  stop = true;
  wake->set();
  server.join();
  state.counters["taken_median_us"] = medianMicros(taken);
  state.counters["answered_median_us"] = medianMicros(answered);
}
BENCHMARK(EventPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void MonitorCommand(benchmark::State& state) {
  BenchRoot root;
  const uint32_t tid = platform::currentThreadId();
  const std::string port = "LPT9:";
  Exchange exchange(port, tid);
  if (!exchange.ok()) {
    state.SkipWithError("cannot create the exchange objects");
    return;
  }
  mvlmon::Monitor monitor(mvlmon::MonitorOptions{root.path() / "run" / "mvlmon.log", {}, std::chrono::milliseconds(2000), {}});
  const std::string id = std::to_string(tid);
  if (!monitor.initialize(port, "  1234567@MVL System System Initialize " + port + " K160 " + id + "\x0C") ||
      exchange.answer->wait(5000) != platform::WaitStatus::Signaled) {
    state.SkipWithError("the monitor did not answer the initialisation");
    return;
  }
  exchange.takeAnswer();

  const std::string text = "1234567@MVL Veltrane RealTime PrinterStatus " + id + "\x0C";
  std::vector<double> taken, answered;
  for (auto _ : state) {
    auto view = exchange.section->view();
    view[0] = static_cast<std::byte>(text.size());
    std::memcpy(view.data() + 1, text.data(), text.size());
    const auto start = Clock::now();
    exchange.command->set();
    waitReset(*exchange.command);
    const auto reset = Clock::now();
    exchange.answer->wait(platform::kInfinite);
    const auto end = Clock::now();
    if (exchange.takeAnswer() != 2) {
      state.SkipWithError("unexpected answer");
      break;
    }
    taken.push_back(micros(reset - start));
    answered.push_back(micros(end - start));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["taken_median_us"] = medianMicros(taken);
  state.counters["answered_median_us"] = medianMicros(answered);
}
BENCHMARK(MonitorCommand)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
