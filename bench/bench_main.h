// Runs the registered benchmarks with the repetitions of baseline and measured path
// interleaved, so that load from elsewhere on the machine falls on both alike.
#pragma once
#include <benchmark/benchmark.h>

#include <vector>

inline int runInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
