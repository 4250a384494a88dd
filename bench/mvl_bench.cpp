// What a script pays for one command, against mvl --version (a process start that loads the
// library and connects to nothing) as the floor; and for status + drawer + cut: three mvl runs
// (each its own connection) against one mvl batch of the three over one connection. Same
// machine root, same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/test_machine.h"

extern char** environ;

namespace {

std::unique_ptr<testsupport::TestMachine> g_machine;

// Runs mvl with its output to /dev/null; its exit status.
int mvl(std::vector<std::string> args) {
  args.insert(args.begin(), (testsupport::buildDirectory() / "bin" / "mvl").string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_VersionOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (mvl({"--version"}) != 0) {
      state.SkipWithError("mvl --version failed");
      break;
    }
  }
}

// Runs mvl with its output to a pipe; its exit status, and in *afterAnswer the time from its
// result (the last byte of output) to its exit.
int mvlAnswered(std::vector<std::string> args, std::chrono::nanoseconds* afterAnswer) {
  args.insert(args.begin(), (testsupport::buildDirectory() / "bin" / "mvl").string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  auto answered = std::chrono::steady_clock::now();
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answered = std::chrono::steady_clock::now();
  ::close(out[0]);  // end of file: the process is ending
  int status = 0;
  ::waitpid(pid, &status, 0);
  *afterAnswer = std::chrono::steady_clock::now() - answered;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_OneDrawerCommand(benchmark::State& state) {
  std::chrono::nanoseconds afterAnswer{0}, total{0};
  for (auto _ : state) {
    if (mvlAnswered({"drawer", "1"}, &afterAnswer) != 0) {
      state.SkipWithError("mvl drawer 1 failed");
      break;
    }
    total += afterAnswer;
  }
  // From the result on standard output to the process's end: the connection's end and exit.
  state.counters["after_answer_ms"] =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
}

void BM_ThreeSeparateRuns(benchmark::State& state) {
  for (auto _ : state) {
    if (mvl({"status"}) != 0 || mvl({"drawer", "1"}) != 0 || mvl({"cut"}) != 0) {
      state.SkipWithError("an mvl run failed");
      break;
    }
  }
}

void BM_OneBatch(benchmark::State& state) {
  const std::string file = (g_machine->root() / "batch").string();
  std::ofstream(file) << "status\ndrawer 1\ncut\n";
  for (auto _ : state) {
    if (mvl({"batch", file}) != 0) {
      state.SkipWithError("the batch failed");
      break;
    }
  }
}

BENCHMARK(BM_VersionOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_OneDrawerCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ThreeSeparateRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_machine = std::make_unique<testsupport::TestMachine>();
  g_machine->installK310();
  benchmark::RunSpecifiedBenchmarks();
  g_machine.reset();
  benchmark::Shutdown();
  return 0;
}
