// Platform kernel objects and windows.
//
// EventPingPong crosses two processes through two named auto-reset events; RawFutexPingPong
// does the same round trip with bare futex calls on shared memory and is the baseline it is
// judged against (the platform's median should stay within twice the baseline's). The window
// benchmark posts one message and takes it back on the same thread.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_root.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/windows.h"

namespace fs = std::filesystem;

namespace {

void futexWait(uint32_t* word, uint32_t expected) {
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}
void futexWake(uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

void stopChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Baseline: the child answers each ping by copying the sequence number into pong.
void RawFutexPingPong(benchmark::State& state) {
  void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* words = static_cast<uint32_t*>(memory);
  uint32_t& ping = words[0];
  uint32_t& pong = words[16];  // another cache line
  pid_t child = ::fork();
  if (child == 0) {
    for (uint32_t seen = 0;;) {
      uint32_t now;
      while ((now = std::atomic_ref(ping).load(std::memory_order_acquire)) == seen) futexWait(&ping, seen);
      seen = now;
      std::atomic_ref(pong).store(seen, std::memory_order_release);
      futexWake(&pong);
    }
  }
  uint32_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    std::atomic_ref(ping).store(sequence, std::memory_order_release);
    futexWake(&ping);
    uint32_t now;
    while ((now = std::atomic_ref(pong).load(std::memory_order_acquire)) != sequence) futexWait(&pong, now);
  }
  stopChild(child);
  ::munmap(memory, 4096);
}

void EventPingPong(benchmark::State& state) {
  static BenchRoot root;
  auto ping = platform::Event::create("MVLUserDLLtoLangMon_LPT1:1", platform::Event::ResetMode::Auto, false);
  auto pong = platform::Event::create("MVLLangMontoUserDLL_LPT1:1", platform::Event::ResetMode::Auto, false);
  pid_t child = ::fork();
  if (child == 0) {
    auto in = platform::Event::open("MVLUserDLLtoLangMon_LPT1:1");
    auto out = platform::Event::open("MVLLangMontoUserDLL_LPT1:1");
    if (!in || !out) ::_exit(1);
    for (;;) {
      in->wait(platform::kInfinite);
      out->set();
    }
  }
  for (auto _ : state) {
    ping->set();
    pong->wait(platform::kInfinite);
  }
  stopChild(child);
}

void WindowPostAndTake(benchmark::State& state) {
  const platform::WindowHandle window = platform::createMessageWindow();
  platform::Message message{};
  for (auto _ : state) {
    if (!platform::postMessage(window, 0x8001, 0, 0) || !platform::getMessage(window, &message, 0)) {
      state.SkipWithError("the message did not go through the window");
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  static_cast<void>(platform::destroyWindow(window));  // the window goes with the process anyway
}

BENCHMARK(RawFutexPingPong)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(EventPingPong)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(WindowPostAndTake)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return runInterleaved(argc, argv); }
