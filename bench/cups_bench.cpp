// How long MVLSystem_Initialize spends on the initialisation job: through the local spooler
// (the embedded default) and through a CUPS queue whose backend hands the job to the same
// Spooler service. Each iteration initialises an established connection again, which submits
// the job again and nothing else.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "Veltrane310.h"
#include "platform/registry.h"
#include "testsupport/cups_server.h"
#include "testsupport/test_machine.h"

namespace {

// Owns the test machine, the CUPS server and both connection handles. A handle of -1 means not yet
// initialised, so the destructor shuts down only handles that were set.
struct Kit {
  testsupport::TestMachine machine;
  std::optional<testsupport::CupsServer> cups;
  int local = -1;
  int routed = -1;
  bool routedToCups = false;

  Kit() {
    machine.installK310("K310", "LPT1:");
    machine.installK310("K310C", "LPT2:");
    // The queue exists before the registry points K310C at it. routedToCups is true only when the
    // key opens and both values are written, each call returning 0.
    cups.emplace(machine.root());
    cups->addQueue("K310C", "LPT2:");
    platform::registry::Key key;
    routedToCups = platform::registry::Key::open(platform::registry::Root::LocalMachine,
                                                 "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\K310C",
                                                 &key) == 0 &&
                   key.setString("CUPS Queue", "K310C") == 0 && key.setString("CUPS Server", cups->socketPath()) == 0;
  }
  ~Kit() {
    if (local >= 0) MVLSystem_Shutdown(local);
    if (routed >= 0) MVLSystem_Shutdown(routed);
  }
};

std::unique_ptr<Kit> g_kit;

// The first Initialize runs before the timed loop and stores the handle in the kit, so later
// repetitions reuse it and only re-initialisation is timed.
void initializeAgain(benchmark::State& state, const char* printer, const char* port, int* handle) {
  if (*handle < 0 && MVLSystem_Initialize(handle, printer, printer, port, nullptr) != MVL_OK) {
    state.SkipWithError("first Initialize failed");
    return;
  }
  for (auto _ : state) {
    // A copy, so whatever the timed call writes back leaves the stored handle unchanged for the
    // destructor to shut down.
    int again = *handle;
    if (MVLSystem_Initialize(&again, printer, printer, port, nullptr) != MVL_OK) {
      state.SkipWithError("Initialize failed");
      break;
    }
  }
}

void BM_InitializeThroughLocalSpooler(benchmark::State& state) {
  initializeAgain(state, "K310", "LPT1:", &g_kit->local);
}
void BM_InitializeThroughCups(benchmark::State& state) {
  if (!g_kit->routedToCups) {
    state.SkipWithError("the printer could not be routed to the CUPS queue");
    return;
  }
  initializeAgain(state, "K310C", "LPT2:", &g_kit->routed);
}

// 40 iterations times 3 repetitions gives 120 timed calls for each queue.
BENCHMARK(BM_InitializeThroughLocalSpooler)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);
BENCHMARK(BM_InitializeThroughCups)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built after the flags are parsed and destroyed before Shutdown, so both connections close
  // while main still runs.
  g_kit = std::make_unique<Kit>();
  benchmark::RunSpecifiedBenchmarks();
  g_kit.reset();
  benchmark::Shutdown();
  return 0;
}
