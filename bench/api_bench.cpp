// libVeltrane310: how fast a command reaches the monitor, how fast an answer reaches the
// caller's window, what the cached getters cost, and what an idle connection costs.
//
// Baselines measured in the same run: EventPingPong (a round trip over two named events between
// two processes) for the two exchange paths, which should stay within three times its median;
// a thread that only wakes like the two workers do (every 50 ms and every 100 ms) for the idle
// connection. The library runs on real time here (libVeltrane310.so, as applications get it).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane310.h"
#include "bench_main.h"
#include "bench_root.h"
#include "exchange/names.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "platform/windows.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPort[] = "LPT1:";

BenchRoot& root() {
  static BenchRoot r;
  return r;
}

// The names a monitor opens for a connection of port and thread tid.
std::string tidText() { return std::to_string(platform::currentThreadId()); }
std::string sectionName(const std::string& tid) { return exchange::sectionName(platform::systemDirectory(), kPort, tid); }
std::string commandEventName(const std::string& tid) { return exchange::commandEventName(kPort, tid); }
std::string answerEventName(const std::string& tid) { return exchange::answerEventName(kPort, tid); }

// One connection of the benchmark thread, opened on first use and kept for the whole run.
struct Connection {
  int handle = -1;
  std::string tid;
  std::unique_ptr<platform::Section> section;
  std::unique_ptr<platform::Event> command, answer;
  Connection() {
    root();
    MVLSystem_Initialize(&handle, "K310", "K310 Receipt", kPort, nullptr);
    tid = tidText();
    section = platform::Section::open(sectionName(tid));
    command = platform::Event::open(commandEventName(tid));
    answer = platform::Event::open(answerEventName(tid));
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(section->view().data()); }
};
bool g_connected = false;
Connection& connection() {
  static Connection c;
  g_connected = true;
  return c;
}

// ---- baseline: a round trip over two named events between two processes ----

// The answering process is started before any connection exists (fork() with the workers
// running would copy a process in the middle of their work).
pid_t g_pingChild = -1;

void startPingChild() {
  root();
  static auto ping = platform::Event::create("api-bench-ping", platform::Event::ResetMode::Auto, false);
  static auto pong = platform::Event::create("api-bench-pong", platform::Event::ResetMode::Auto, false);
  g_pingChild = ::fork();
  if (g_pingChild == 0) {
    auto in = platform::Event::open("api-bench-ping");
    auto out = platform::Event::open("api-bench-pong");
    if (!in || !out) ::_exit(1);
    for (;;) {
      in->wait(platform::kInfinite);
      out->set();
    }
  }
}

void EventPingPong(benchmark::State& state) {
  auto ping = platform::Event::open("api-bench-ping");
  auto pong = platform::Event::open("api-bench-pong");
  for (auto _ : state) {
    ping->set();
    pong->wait(platform::kInfinite);
  }
}

// ---- a command export until the monitor has taken the command ----

// A thread plays the monitor: it takes each command the way a monitor does (length byte and
// text out of the section, length byte cleared, command event reset) and acknowledges it.
void CommandToMonitorTaken(benchmark::State& state) {
  Connection& c = connection();
  auto ack = platform::Event::create("api-bench-ack", platform::Event::ResetMode::Auto, false);
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    auto taken = platform::Event::open("api-bench-ack");
    char text[256];
    while (!stop.load()) {
      if (c.command->wait(100) != platform::WaitStatus::Signaled) continue;
      const uint8_t length = c.bytes()[0];
      std::memcpy(text, c.bytes() + 1, length);
      benchmark::DoNotOptimize(text);
      c.bytes()[0] = 0;
      c.command->reset();
      taken->set();
    }
  });
  for (auto _ : state) {
    if (MVL_CMD_KnifeCut(c.handle) != MVL_OK) state.SkipWithError("command failed");
    ack->wait(platform::kInfinite);
  }
  stop.store(true);
  monitor.join();
}

// ---- the monitor signalling an answer until the message is in the caller's window ----

void AnswerToWindowMessage(benchmark::State& state) {
  Connection& c = connection();
  const platform::WindowHandle window = platform::createMessageWindow();
  MVL_REQUEST block{};
  block.message = 0x8100;
  block.window = window;
  MVL_STAT_EASB(c.handle, MVL_EASB_COMMUNICATION_FAILURE, &block, 1);
  platform::Message message{};
  for (auto _ : state) {
    // As the monitor: the last batch has been read, so write the next and signal it.
    c.bytes()[1] = 25;
    c.bytes()[2] = 0;
    c.bytes()[0] = 2;
    c.answer->set();
    if (!platform::getMessage(window, &message, 5000)) state.SkipWithError("no message");
  }
  MVL_STAT_EASB(c.handle, MVL_EASB_COMMUNICATION_FAILURE, nullptr, 0);
  static_cast<void>(platform::destroyWindow(window));  // this thread's own window
}

// ---- cached getters ----

void GetDoorStatus(benchmark::State& state) {
  const int h = connection().handle;
  int out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MVL_STAT_GetDoorStatus(h, &out));
    benchmark::DoNotOptimize(out);
  }
}

void GetModelID(benchmark::State& state) {
  const int h = connection().handle;
  for (auto _ : state) benchmark::DoNotOptimize(MVL_STAT_GetModelID(h));
}

void IsInitialized(benchmark::State& state) {
  const int h = connection().handle;
  for (auto _ : state) benchmark::DoNotOptimize(MVLSystem_IsInitialized(h));
}

// ---- an idle connection ----

struct ThreadCpu {
  uint64_t ns = 0;
  uint64_t switches = 0;
};
// CPU time and voluntary context switches of the threads of this process, by thread id.
std::vector<std::pair<int, ThreadCpu>> threads() {
  std::vector<std::pair<int, ThreadCpu>> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ThreadCpu t;
    std::ifstream sched(e.path() / "schedstat");
    sched >> t.ns;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::stoull(line.substr(24));
    }
    out.push_back({std::stoi(e.path().filename().string()), t});
  }
  return out;
}

// The CPU that threads started by start() use while the benchmark thread sleeps 3 s.
template <class Start, class Stop>
void measureIdle(benchmark::State& state, Start start, Stop stop) {
  for (auto _ : state) {
    std::set<int> before;
    for (auto& [tid, _] : threads()) before.insert(tid);
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them settle
    auto first = threads();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    auto last = threads();
    uint64_t ns = 0, switches = 0;
    for (auto& [tid, now] : last) {
      if (before.count(tid)) continue;
      for (auto& [tid0, then] : first) {
        if (tid0 == tid) {
          ns += now.ns - then.ns;
          switches += now.switches - then.switches;
        }
      }
    }
    stop();
    state.counters["cpu_us_per_s"] = static_cast<double>(ns) / 1000.0 / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
  }
}

void IdleConnection(benchmark::State& state) {
  root();
  int h = -1;
  measureIdle(
      state, [&] { MVLSystem_Initialize(&h, "K310", "K310 Receipt", "LPT9:", nullptr); },
      [&] { MVLSystem_Shutdown(h); });
}

// Baseline: two bare threads that wake like the workers (a 100 ms wait on an event and a
// 50 ms sleep), doing nothing else.
void IdleWakeupsOnly(benchmark::State& state) {
  root();
  std::atomic<bool> stop{false};
  std::unique_ptr<platform::Event> never;
  std::thread a, b;
  measureIdle(
      state,
      [&] {
        never = platform::Event::create("", platform::Event::ResetMode::Manual, false);
        a = std::thread([&] {
          while (!stop.load()) never->wait(100);
        });
        b = std::thread([&] {
          while (!stop.load()) platform::sleepMs(50);
        });
      },
      [&] {
        stop.store(true);
        a.join();
        b.join();
      });
}

BENCHMARK(EventPingPong)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(CommandToMonitorTaken)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(AnswerToWindowMessage)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(GetDoorStatus)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(GetModelID)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(IsInitialized)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(IdleConnection)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(IdleWakeupsOnly)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  startPingChild();
  const int status = runInterleaved(argc, argv);
  ::kill(g_pingChild, SIGKILL);
  ::waitpid(g_pingChild, nullptr, 0);
  if (g_connected) MVLSystem_Shutdown(connection().handle);
  return status;
}
