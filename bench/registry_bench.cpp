// The cost of the registry's journal: one value written (one transaction, synced) and one value
// read, with the rollback journal the registry uses and with a shared WAL as the baseline, on
// the same table and the same code; then the registry calls themselves, one change per
// transaction against fifty changes in one batch (what the hub service writes per refresh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_main.h"
#include "bench_root.h"
#include "platform/internal/sqlite_db.h"
#include "platform/machine_root.h"
#include "platform/registry.h"

namespace {

namespace sqlite = platform::sqlite;
namespace reg = platform::registry;

// The UNIQUE(key, name) pair makes writeOne's INSERT OR REPLACE overwrite the row for a repeated
// key and name instead of adding rows.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, name));";

// A function-local static, so every benchmark of the process shares one root, created on the first
// call.
BenchRoot& root() {
  static BenchRoot instance;
  return instance;
}

// Deletes the database and its journal, WAL and shared-memory files first, so each run starts
// empty and no file left by the other journal mode is reused.
std::unique_ptr<sqlite::Database> openFresh(sqlite::Journal journal, const char* name) {
  const std::filesystem::path file = root().path() / name;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix);
  }
  return std::make_unique<sqlite::Database>(file, kSchema, journal);
}

// One committed write transaction per call; the key is n % 64, so after 64 calls every insert
// replaces a row, e.g. n = 300 gives key 44 and first data byte 44 (300 mod 256).
void writeOne(sqlite::Database& db, int64_t n) {
  sqlite::Transaction tx(db, sqlite::Transaction::Kind::Write);
  auto st = db.prepare("INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?1, ?2, 4, ?3)");
  const uint8_t data[4] = {static_cast<uint8_t>(n), 0, 0, 0};
  st.bind(1, n % 64).bind(2, "Value").bindBlob(3, data).run();
  tx.commit();
}

void Write(benchmark::State& state, sqlite::Journal journal, const char* name) {
  auto db = openFresh(journal, name);
  int64_t n = 0;
  // The pre-increment makes the first key 1.
  for (auto _ : state) writeOne(*db, ++n);
}

void Read(benchmark::State& state, sqlite::Journal journal, const char* name) {
  auto db = openFresh(journal, name);
  // Preloads keys 0 to 63 so that every timed lookup of ++n % 64 finds a row.
  for (int64_t n = 0; n < 64; ++n) writeOne(*db, n);
  int64_t n = 0;
  for (auto _ : state) {
    sqlite::Transaction tx(*db, sqlite::Transaction::Kind::Read);
    auto st = db->prepare("SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    st.bind(1, ++n % 64).bind(2, "Value");
    benchmark::DoNotOptimize(st.step());
    tx.commit();
  }
}

void WalWrite(benchmark::State& s) { Write(s, sqlite::Journal::SharedWal, "wal-write.db"); }
void RollbackWrite(benchmark::State& s) { Write(s, sqlite::Journal::Rollback, "rollback-write.db"); }
void WalRead(benchmark::State& s) { Read(s, sqlite::Journal::SharedWal, "wal-read.db"); }
void RollbackRead(benchmark::State& s) { Read(s, sqlite::Journal::Rollback, "rollback-read.db"); }

// Fifty dwords under one key through the registry calls.
void FiftyValues(benchmark::State& state, bool batched) {
  reg::Key key;
  // A nonzero result from create is taken as failure.
  if (reg::Key::create(reg::Root::LocalMachine, batched ? "Bench\\Batched" : "Bench\\Single", &key)) {
    state.SkipWithError("cannot create the key");
    return;
  }
  uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    // Only the batched variant holds a Batch across the fifty writes and commits it after them; a
    // nonzero commit result counts as a failed write.
    std::unique_ptr<reg::Batch> batch = batched ? std::make_unique<reg::Batch>() : nullptr;
    uint32_t failed = 0;
    // Stops at the first nonzero result; each round writes its own number, so every round changes
    // all fifty values.
    for (int i = 0; i < 50 && failed == 0; ++i) failed = key.setDword("V" + std::to_string(i), round);
    if (failed != 0 || (batch && batch->commit() != 0)) {
      state.SkipWithError("a write failed");
      break;
    }
  }
}
void RegistryFiftyValuesOneEach(benchmark::State& s) { FiftyValues(s, false); }
void RegistryFiftyValuesInABatch(benchmark::State& s) { FiftyValues(s, true); }

}  // namespace

// Each benchmark runs five times and only the aggregates over the repetitions are reported.
BENCHMARK(WalWrite)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(RollbackWrite)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(WalRead)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(RollbackRead)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(RegistryFiftyValuesOneEach)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(RegistryFiftyValuesInABatch)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// runInterleaved parses the arguments and runs the registered benchmarks.
int main(int argc, char** argv) { return runInterleaved(argc, argv); }
