/*
 * Plays the library's side of the exchange with the monitor for tests, so the monitor can be
 * driven with real command texts and its answers read back. The text builders produce each command
 * as the library words it: the prefix, the command's words, the thread id and a form feed at the
 * end. A TestClient creates a 1024-byte named section and two manual-reset events for one port and
 * thread id. send claims the section, writes a command and sets the command event; readBatch waits
 * for the answer event, copies the batch, gives the section back and resets the event. splitBatch
 * cuts a batch into records, and any record that arrives while the client waits for another code
 * is kept in kept_ for a later waitFor or drain.
 */
#include "test_client.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>

#include "exchange/section.h"
#include "platform/machine_root.h"

namespace mvltest {
namespace text {
namespace {

// The prefix starts with two spaces, which parsed() and TestClient::send strip. Every command ends
// with the form feed in FF.
const std::string P = "  1234567@MVL ";
const std::string FF = "\x0C";

std::string id(uint32_t tid) { return std::to_string(tid); }

}  // namespace

std::string initialize(std::string_view port, uint32_t tid) {
  return P + "System " + "System " + "Initialize " + std::string(port) + " " + "K160" + " " + id(tid) + FF;
}
std::string shutdown(uint32_t tid) { return P + "System " + "System " + "Shutdown" + " " + id(tid) + FF; }
std::string claimMicr(uint32_t tid) { return P + "System " + "System " + "ClaimMICR " + id(tid) + FF; }
std::string releaseMicr(uint32_t tid) { return P + "System " + "System " + "ReleaseMICR " + id(tid) + FF; }
std::string resumePrinter(uint32_t tid) { return P + "System " + "System " + "ResumePrint" + " " + id(tid) + FF; }
// This reset is a System command for the monitor; resetPrinter sends its reset under the Veltrane
// words.
std::string timeoutReset(uint32_t tid) { return P + "System " + "System " + "Reset " + id(tid) + FF; }
std::string resetPrinter(uint32_t tid) {
  return P + "Veltrane " + "System " + "System " + "Reset " + id(tid) + FF;
}
std::string openCashDrawer(int drawer, uint32_t tid) {
  return P + "Veltrane " + "Command " + (drawer == 1 ? "OpenCashDrawer1 " : "OpenCashDrawer2 ") + " " + id(tid) + FF;
}
std::string generateTone(uint32_t tid) { return P + "Veltrane " + "Command " + "GenerateTone" + " " + id(tid) + FF; }
std::string knifeCut(uint32_t tid) { return P + "Veltrane " + "Command " + "KnifeCut" + " " + id(tid) + FF; }
std::string writeRawData(std::string_view data, std::string_view extra, uint32_t tid) {
  return P + "Veltrane " + "Command " + "WriteRawData" + " " + std::string(data) + " " + std::string(extra) + " " +
         id(tid) + FF;
}
// Station selections are WriteRawData commands whose data is written as quoted hex bytes.
std::string selectReceiptStation(uint32_t tid) { return writeRawData("\"1B 63 30 01 1E\"", "", tid); }
std::string selectSlipStation(uint32_t tid) { return writeRawData("\"1B 63 30 04 1C\"", "", tid); }
std::string writeRemoteDiagnostics(std::string_view text, uint32_t tid) {
  return P + "Veltrane " + "Command " + "WriteRemoteDiagnostics" + " " + std::string(text) + " " + id(tid) + FF;
}
std::string readRemoteDiagnostics(std::string_view text, uint32_t tid) {
  return P + "Veltrane " + "Command " + "ReadRemoteDiagnostics" + " " + std::string(text) + " " + id(tid) + FF;
}
std::string micrReadAndEject(uint32_t tid) { return P + "Veltrane " + "MICR " + "ReadAndEject " + id(tid) + FF; }
std::string micrReRead(uint32_t tid) { return P + "Veltrane " + "MICR " + "ReRead " + id(tid) + FF; }
std::string micrReadException(int number, uint32_t tid) {
  return P + "Veltrane " + "MICR " + "ReadException " + std::to_string(number) + " " + id(tid) + FF;
}
// The exception number goes after the two values, so micrSetException(22, 14, 15, tid) puts "14 15
// 22 " into the text.
std::string micrSetException(int number, int first, int second, uint32_t tid) {
  char values[48];
  std::snprintf(values, sizeof values, "%d %d %d ", first, second, number);
  return P + "Veltrane " + "MICR " + "SetException " + values + " " + id(tid) + FF;
}
std::string micrSetAndStoreParseParams(std::string_view params, uint32_t tid) {
  return P + "Veltrane " + "MICR " + "SetAndStoreParseParams " + std::string(params) + " " + id(tid) + FF;
}
std::string micrSetParseParams(std::string_view params, uint32_t tid) {
  return P + "Veltrane " + "MICR " + "SetParseParams " + std::string(params) + " " + id(tid) + FF;
}
// Real-time requests and status queries carry the K160 word, as initialize does.
std::string realTimeRequest(std::string_view word, uint32_t tid) {
  return P + "Veltrane " + "RealTime" + " " + "RequestToPrinter" + " " + "K160" + " " + std::string(word) + " " +
         id(tid) + FF;
}
std::string realTimeStatus(std::string_view word, uint32_t tid) {
  return P + "Veltrane " + "RealTime" + " " + "Status" + " " + "K160" + " " + std::string(word) + " " + id(tid) + FF;
}
std::string realTimePrinterStatus(uint32_t tid) {
  return P + "Veltrane " + "RealTime" + " " + "PrinterStatus" + " " + id(tid) + FF;
}

}  // namespace text

// The length of each record depends on its code. A record with fixed operands copies only the
// bytes the batch still holds, but at still moves by the full count, so a cut-off record ends the
// loop. Any code not listed counts as a bare code.
std::vector<Record> splitBatch(std::span<const uint8_t> batch) {
  std::vector<Record> records;
  std::size_t at = 0;
  auto fixed = [&](std::size_t operands) {
    Record record{batch[at], {}, {}};
    for (std::size_t i = 1; i <= operands && at + i < batch.size(); ++i) record.operands.push_back(batch[at + i]);
    records.push_back(record);
    at += 1 + operands;
  };
  while (at < batch.size()) {
    const uint8_t code = batch[at];
    switch (code) {
      // Case 8 takes no operands and ends the batch: whatever bytes follow it are not split.
      case 0: case 20: case 92: fixed(0); break;
      case 1: fixed(4); break;
      case 2: case 3: case 5: case 13: case 25: fixed(1); break;
      case 12: fixed(3); break;
      case 8:
        records.push_back({code, {}, {}});
        at = batch.size();
        break;
      // These codes carry text ended by '\r'. Control bytes below 0x20 at the start are skipped,
      // and the text stops before offset 127. For {9, 0x02, 'A', '1', '\r'}, skipped is 1, the
      // text is "A1", and at moves on 1 + 1 + 2 + 1 = 5.
      case 9: case 10: case 11: case 100: {
        Record record{code, {}, {}};
        std::size_t pos = 1;
        while (at + pos < batch.size() && pos < 127 && batch[at + pos] < 0x20 && batch[at + pos] != '\r') ++pos;
        const std::size_t skipped = pos - 1;
        while (at + pos < batch.size() && pos < 127 && batch[at + pos] != '\r') {
          record.text.push_back(static_cast<char>(batch[at + pos]));
          ++pos;
        }
        at += 1 + skipped + record.text.size() + 1;
        records.push_back(std::move(record));
        break;
      }
      // These codes carry text ended by a 0 byte, so at moves past the code, the text and the 0.
      case 90: case 91: case 93: case 94: {
        Record record{code, {}, {}};
        std::size_t pos = at + 1;
        while (pos < batch.size() && batch[pos] != 0) record.text.push_back(static_cast<char>(batch[pos++]));
        at += record.text.size() + 2;
        records.push_back(std::move(record));
        break;
      }
      default: fixed(0); break;
    }
  }
  return records;
}

// The section and both events are named from the port and the thread id, so each client serves one
// port and thread pair. Both events are manual-reset and start unset. If any object cannot be
// made, the constructor throws.
TestClient::TestClient(std::string port, uint32_t threadId) : port_(std::move(port)), threadId_(threadId) {
  const std::string id = std::to_string(threadId);
  section_ = platform::Section::create(platform::systemDirectory() + "\\Veltrane " + port_ + id, 1024);
  command_ = platform::Event::create("MVLUserDLLtoLangMon_" + port_ + id, platform::Event::ResetMode::Manual, false);
  answer_ = platform::Event::create("MVLLangMontoUserDLL_" + port_ + id, platform::Event::ResetMode::Manual, false);
  if (!section_ || !command_ || !answer_) throw std::runtime_error("test client: cannot create the exchange objects");
}

TestClient::~TestClient() = default;

namespace {
// Polls every 100 microseconds and returns false once the bound has passed. ready is checked
// before the deadline, so a condition that already holds returns true even with a bound of zero.
bool waitUntil(std::chrono::milliseconds bound, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}
}  // namespace

// The two leading spaces are dropped. The length byte is the payload size modulo 256, so a
// 300-byte payload sends 44. The first wait, for the previous command to be taken, has its result
// ignored.
void TestClient::send(std::string_view commandText) {
  // Take the section as the library does; its answer listener meanwhile takes the answers,
  // which this single-threaded client does here, keeping them for waitFor.
  const std::string_view payload = commandText.substr(2);
  const auto length = static_cast<uint8_t>(payload.size() % 256);
  waitUntil(500ms, [&] { return !command_->isSet(); });
  // The section is claimed only when no answer is pending. An answer in the way is read and its
  // records kept, so that none is lost while sending. If no claim succeeds within 500 ms, send
  // throws.
  const bool taken = waitUntil(500ms, [&] {
    if (answer_->isSet()) {
      if (auto batch = readBatch(0ms)) {
        for (Record& record : splitBatch(*batch)) kept_.push_back(std::move(record));
      }
    }
    return !answer_->isSet() && exchange::take(section_->view(), length);
  });
  if (!taken) throw std::runtime_error("test client: the section stayed busy");
  exchange::writePayload(section_->view(), {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  command_->set();
}

// Copies at most the section's 1024 bytes into the section and signals, without claiming the
// section, so a test can hand the monitor any section contents.
void TestClient::sendRaw(std::span<const uint8_t> sectionBytes) {
  std::memcpy(section_->view().data(), sectionBytes.data(), std::min<std::size_t>(sectionBytes.size(), 1024));
  command_->set();
}

// Returns true once the command event has been reset within the timeout, otherwise false.
bool TestClient::commandTaken(std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] { return !command_->isSet(); });
}

// Returns nullopt if the answer event is not set within the timeout; a timeout of 0 only checks
// the event. The first byte is read as a signed count, so a count of 0, or any byte of 128 or
// more, gives an empty batch. The section is given back and the event reset only after the batch
// has been copied out.
std::optional<std::vector<uint8_t>> TestClient::readBatch(std::chrono::milliseconds timeout) {
  if (answer_->wait(static_cast<uint32_t>(timeout.count())) != platform::WaitStatus::Signaled) return std::nullopt;
  std::span<std::byte> view = section_->view();
  const auto count = static_cast<int8_t>(view[0]);
  std::vector<uint8_t> batch;
  if (count > 0) {
    batch.resize(static_cast<std::size_t>(count));
    std::memcpy(batch.data(), view.data() + 1, batch.size());
  }
  exchange::giveBack(view);
  answer_->reset();
  return batch;
}

// Kept records are searched oldest first, and the first with the code is removed and returned.
// Otherwise batches are read until the deadline, and records of other codes are kept for later
// calls.
std::optional<Record> TestClient::waitFor(uint8_t code, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->code == code) {
        Record record = *it;
        kept_.erase(it);
        return record;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    if (auto batch = readBatch(left)) {
      for (Record& record : splitBatch(*batch)) kept_.push_back(std::move(record));
    }
  }
}

// Reads batches until none arrives within quiet, then returns every kept record, oldest first, and
// empties the store.
std::vector<Record> TestClient::drain(std::chrono::milliseconds quiet) {
  while (auto batch = readBatch(quiet)) {
    for (Record& record : splitBatch(*batch)) kept_.push_back(std::move(record));
  }
  std::vector<Record> all(kept_.begin(), kept_.end());
  kept_.clear();
  return all;
}

}  // namespace mvltest
