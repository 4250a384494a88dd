// Many connections of one process sending counted commands to the real monitor, with real-time
// status requests between them whose answers tell which request they belong to. Used by the
// load test (two processes) and by the benchmark.
//
// The printer is prepared so that each real-time status type has its own answer byte: drawer 1
// open (Printer 0x01), a slip in the slip station (Slip 0x03), on line (Offline 0x00). Printer
// status answers (code 13) carry the drawer and slip bits whatever else changes.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Veltrane310.h"
#include "platform/spooler.h"
#include "platform/windows.h"

namespace crossing {

inline constexpr char kPort[] = "LPT1:";
inline constexpr char kPrinter[] = "K310";
inline constexpr uint32_t kReady = 0x8001;
inline constexpr uint32_t kAnswer = 0x8002;

struct Expected {
  short type;  // 0: printer status (code 13)
  uint8_t value;
  uint8_t mask;
};
inline constexpr Expected kStatusRequests[] = {
    {MVL_RT_STATUS_PRINTER, 0x01, 0xFF},
    {MVL_RT_STATUS_SLIP, 0x03, 0xFF},
    {0, 0x60, 0x60},  // slip present, drawer open; paper low comes and goes
    {MVL_RT_STATUS_OFFLINE, 0x00, 0xFF},
};

// What one process did; the counted commands are those whose call returned 0.
struct Tally {
  uint64_t knifeCuts = 0, tones = 0, receiptLines = 0;
  uint64_t statusSent = 0, statusAnswered = 0, statusMismatched = 0, statusMissing = 0;
  uint64_t refused = 0;  // calls that returned anything but 0
  uint64_t notReady = 0;
  // From the first command to the last answer collected, of the slowest thread: a thread's
  // Initialize and Shutdown are not part of it.
  std::chrono::microseconds busy{0};
  uint64_t commands() const { return knifeCuts + tones + receiptLines; }
  Tally& operator+=(const Tally& o) {
    busy = std::max(busy, o.busy);
    knifeCuts += o.knifeCuts;
    tones += o.tones;
    receiptLines += o.receiptLines;
    statusSent += o.statusSent;
    statusAnswered += o.statusAnswered;
    statusMismatched += o.statusMismatched;
    statusMissing += o.statusMissing;
    refused += o.refused;
    notReady += o.notReady;
    return *this;
  }
};

// How long things took, in microseconds, when a run is asked to keep them.
struct Latencies {
  std::vector<uint32_t> commandCalls;  // each counted command's call
  // A status request's call to its answer taken from the window; between commands the window is
  // looked at without waiting, so a time includes at most one command call of its own thread.
  std::vector<uint32_t> statusAnswers;
  void append(const Latencies& o) {
    commandCalls.insert(commandCalls.end(), o.commandCalls.begin(), o.commandCalls.end());
    statusAnswers.insert(statusAnswers.end(), o.statusAnswers.begin(), o.statusAnswers.end());
  }
};

// The value below which `share` (0 to 1) of the times lie; 0 for none.
inline uint32_t percentile(std::vector<uint32_t> times, double share) {
  if (times.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(times.size() - 1));
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(at), times.end());
  return times[at];
}

// One thread: a connection, `rounds` counted commands, each followed by a status request when
// withStatus, then every status answer collected and checked against its own request. With
// latencies, the times of the calls and answers are kept there.
inline Tally runThread(int rounds, bool withStatus, Latencies* latencies = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::time_point from) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count());
  };
  Tally t;
  const platform::WindowHandle window = platform::createMessageWindow();
  int handle = -1;
  if (!window || MVLSystem_Initialize(&handle, kPrinter, kPrinter, kPort, nullptr) != MVL_OK) {
    ++t.notReady;
    if (window) {
      static_cast<void>(platform::destroyWindow(window));  // this thread's own window
    }
    return t;
  }
  MVL_REQUEST ready{};
  ready.message = kReady;
  ready.window = window;
  platform::Message m{};
  // The first ready answer may come before the block is attached; a second initialisation job
  // is answered again.
  int again = handle;
  if (MVLSystem_IsInitializedAsync(handle, &ready) != MVL_OK ||
      MVLSystem_Initialize(&again, kPrinter, kPrinter, kPort, nullptr) != MVL_OK ||
      !platform::getMessage(window, &m, 10000)) {
    ++t.notReady;
  }
  std::deque<MVL_REQUEST> blocks;  // stable addresses
  std::vector<Expected> expected;
  std::vector<Clock::time_point> sentAt;
  // Answers arrive in request order; each must be its own request's.
  std::size_t next = 0;
  auto collect = [&](const platform::Message& message) {
    if (message.message != kAnswer) return;
    auto* block = reinterpret_cast<MVL_REQUEST*>(message.lParam);
    if (latencies && next < sentAt.size()) latencies->statusAnswers.push_back(micros(sentAt[next]));
    ++t.statusAnswered;
    const Expected& e = expected[next];
    const bool own = block == &blocks[next] && block->reason == 0 && (block->data[0] & e.mask) == e.value;
    if (!own) {
      if (t.statusMismatched < 3) {
        std::fprintf(stderr, "status answer %zu: block %s, reason %d, byte 0x%02X, expected 0x%02X of type %d\n", next,
                     block == &blocks[next] ? "own" : "another", block->reason, block->data[0], e.value, e.type);
      }
      ++t.statusMismatched;
    }
    ++next;
  };
  const auto start = Clock::now();
  for (int i = 0; t.notReady == 0 && i < rounds; ++i) {
    int rc = MVL_OK;
    const auto called = Clock::now();
    switch (i % 3) {
      case 0:
        rc = MVL_CMD_KnifeCut(handle);
        if (rc == MVL_OK) ++t.knifeCuts;
        break;
      case 1:
        rc = MVL_CMD_GenerateTone(handle);
        if (rc == MVL_OK) ++t.tones;
        break;
      default:
        rc = MVL_CMD_WriteRawData(handle, "\"0A\"", nullptr);  // one line feed: one receipt line
        if (rc == MVL_OK) ++t.receiptLines;
        break;
    }
    if (rc != MVL_OK) ++t.refused;
    if (latencies && rc == MVL_OK) latencies->commandCalls.push_back(micros(called));
    if (!withStatus) continue;
    if (latencies) {
      while (next < blocks.size() && platform::getMessage(window, &m, 0)) collect(m);
    }
    const Expected e = kStatusRequests[static_cast<std::size_t>(i) % std::size(kStatusRequests)];
    MVL_REQUEST& block = blocks.emplace_back();
    block.message = kAnswer;
    block.window = window;
    if (latencies) sentAt.push_back(Clock::now());
    rc = e.type ? MVL_RT_SendRealTimeStatus(handle, e.type, &block) : MVL_RT_SendRealTimePrinterStatus(handle, &block);
    if (rc != MVL_OK) {
      ++t.refused;
      blocks.pop_back();
      if (latencies) sentAt.pop_back();
      continue;
    }
    ++t.statusSent;
    expected.push_back(e);
  }
  while (next < blocks.size()) {
    if (!platform::getMessage(window, &m, 10000)) break;
    collect(m);
  }
  t.statusMissing = blocks.size() - next;
  t.busy = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  if (handle >= 0) MVLSystem_Shutdown(handle);  // hands back anything still attached
  while (platform::getMessage(window, &m, 0)) {
  }
  static_cast<void>(platform::destroyWindow(window));  // this thread's own window
  return t;
}

inline Tally runThreads(int threads, int rounds, bool withStatus, Latencies* latencies = nullptr) {
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<Latencies> times(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      const auto at = static_cast<std::size_t>(i);
      tallies[at] = runThread(rounds, withStatus, latencies ? &times[at] : nullptr);
    });
  }
  for (auto& w : workers) w.join();
  Tally all;
  for (const Tally& t : tallies) all += t;
  if (latencies) {
    for (const Latencies& l : times) latencies->append(l);
  }
  return all;
}

// The printer's tallies as the monitor reports them: receipt lines, knife cuts, tones.
struct PrinterTallies {
  uint64_t receiptLines = 0, knifeCuts = 0, tones = 0;
  bool read = false;
};
inline PrinterTallies printerTallies() {
  PrinterTallies p;
  std::string answer;
  if (!platform::spooler::monitorControl("MVL Language Monitor", "state", &answer)) return p;
  const std::size_t at = answer.find("tallies: ");
  if (at == std::string::npos) return p;
  unsigned long long lines = 0, cuts = 0, slip = 0, micr = 0, hours = 0, tones = 0;
  p.read = std::sscanf(answer.c_str() + at,
                       "tallies: receipt lines %llu, knife cuts %llu, slip characters %llu, MICR reads %llu, "
                       "hours on %llu, tones %llu",
                       &lines, &cuts, &slip, &micr, &hours, &tones) == 6;
  p.receiptLines = lines;
  p.knifeCuts = cuts;
  p.tones = tones;
  return p;
}

// Control requests every period until stop: paper low on and off, a status block to every
// connection each time.
class StatusPusher {
 public:
  explicit StatusPusher(std::chrono::milliseconds period) {
    thread_ = std::thread([this, period] {
      bool low = false;
      while (!stop_.load()) {
        low = !low;
        std::string answer;
        if (platform::spooler::monitorControl("MVL Language Monitor", low ? "paper-low on" : "paper-low off", &answer)) {
          pushes_.fetch_add(1);
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~StatusPusher() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  uint64_t pushes() const { return pushes_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pushes_{0};
  std::thread thread_;
};

// Drawer 1 open and a slip in the slip station, through a connection of the calling thread.
inline bool preparePrinter() {
  std::string answer;
  if (!platform::spooler::monitorControl("MVL Language Monitor", "slip in", &answer)) return false;
  int handle = -1;
  if (MVLSystem_Initialize(&handle, kPrinter, kPrinter, kPort, nullptr) != MVL_OK) return false;
  const bool sent = MVL_CMD_OpenCashDrawer(handle) == MVL_OK;
  bool open = false;
  for (int i = 0; sent && !open && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = platform::spooler::monitorControl("MVL Language Monitor", "state", &answer) &&
           answer.find("cash drawers: 1 open") != std::string::npos;
  }
  MVLSystem_Shutdown(handle);
  return open;
}

}  // namespace crossing
