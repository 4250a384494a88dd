// A minimal client of the exchange for the monitor's tests: it makes the section and events of a
// connection as the library does, writes command texts composed as the library composes them,
// and reads answer batches with the library's framing.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel_objects.h"

namespace mvltest {

using namespace std::chrono_literals;

// Thread ids above any pid_max: no process owns them, so the monitor ties such a connection to
// no process, and ids of parallel tests never meet a real thread.
inline uint32_t fakeThreadId(uint32_t n) { return 3'000'000'000u + n; }

// Command texts, two leading blanks and form feed included, piece by piece as the library
// joins them.
namespace text {
std::string initialize(std::string_view port, uint32_t tid);
std::string shutdown(uint32_t tid);
std::string claimMicr(uint32_t tid);
std::string releaseMicr(uint32_t tid);
std::string resumePrinter(uint32_t tid);
std::string timeoutReset(uint32_t tid);
std::string resetPrinter(uint32_t tid);
std::string openCashDrawer(int drawer, uint32_t tid);
std::string generateTone(uint32_t tid);
std::string knifeCut(uint32_t tid);
std::string writeRawData(std::string_view data, std::string_view extra, uint32_t tid);
std::string selectReceiptStation(uint32_t tid);
std::string selectSlipStation(uint32_t tid);
std::string writeRemoteDiagnostics(std::string_view text, uint32_t tid);
std::string readRemoteDiagnostics(std::string_view text, uint32_t tid);
std::string micrReadAndEject(uint32_t tid);
std::string micrReRead(uint32_t tid);
std::string micrReadException(int number, uint32_t tid);
std::string micrSetException(int number, int first, int second, uint32_t tid);
std::string micrSetAndStoreParseParams(std::string_view params, uint32_t tid);
std::string micrSetParseParams(std::string_view params, uint32_t tid);
std::string realTimeRequest(std::string_view word, uint32_t tid);
std::string realTimeStatus(std::string_view word, uint32_t tid);
std::string realTimePrinterStatus(uint32_t tid);
}  // namespace text

struct Record {
  uint8_t code = 0;
  std::vector<uint8_t> operands;  // fixed-size operands
  std::string text;               // text line or zero-terminated text
};

// Splits a batch into records as the library's answer listener does.
std::vector<Record> splitBatch(std::span<const uint8_t> batch);

class TestClient {
 public:
  TestClient(std::string port, uint32_t threadId);
  ~TestClient();

  const std::string& port() const { return port_; }
  uint32_t threadId() const { return threadId_; }

  // Writes a command text (with its two leading blanks) into the section as the library does,
  // holding off as it does (answers that arrive meanwhile are read and kept), and signals the
  // command event.
  void send(std::string_view commandText);
  // Writes the bytes as they stand at the start of the section and signals the command event.
  void sendRaw(std::span<const uint8_t> sectionBytes);
  // True once the monitor has reset the command event.
  bool commandTaken(std::chrono::milliseconds timeout = 2s);

  // Reads the next answer batch as the library does (copy, zero the section, reset the event).
  std::optional<std::vector<uint8_t>> readBatch(std::chrono::milliseconds timeout);
  // The next record with that code; records read on the way are kept for later calls.
  std::optional<Record> waitFor(uint8_t code, std::chrono::milliseconds timeout = 5s);
  // Every record that arrives until nothing has come for `quiet`.
  std::vector<Record> drain(std::chrono::milliseconds quiet = 200ms);
  // Records already read and not yet taken.
  const std::deque<Record>& kept() const { return kept_; }

  platform::Section& section() { return *section_; }
  platform::Event& commandEvent() { return *command_; }
  platform::Event& answerEvent() { return *answer_; }

 private:
  std::string port_;
  uint32_t threadId_;
  std::unique_ptr<platform::Section> section_;
  std::unique_ptr<platform::Event> command_;
  std::unique_ptr<platform::Event> answer_;
  std::deque<Record> kept_;
};

}  // namespace mvltest
