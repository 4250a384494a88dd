// A hostile library on a live connection: each input is a script of raw writes into the section
// (length byte included), events set and reset out of turn, batches read or left, and well-formed
// commands between them, played against the real connection server while its threads run. The
// server must survive every script; a connection it ended is opened again for the next input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exchange/section.h"
#include "monitor.h"
#include "platform/machine_root.h"
#include "support/test_client.h"
#include "testsupport/temporary_root.h"

namespace {

constexpr char kPort[] = "LPT1:";
const uint32_t kThread = mvltest::fakeThreadId(77);

struct Harness {
  testsupport::TemporaryRoot root{"vt-exchange-fuzz"};
  std::unique_ptr<mvlmon::Monitor> monitor;
  std::unique_ptr<mvltest::TestClient> client;

  Harness() {
    if (!platform::createMachineRoot()) std::abort();
    // No log file: a script can make thousands of lines per input.
    monitor = std::make_unique<mvlmon::Monitor>(mvlmon::MonitorOptions{{}, {}, std::chrono::milliseconds(5), {}});
  }
  ~Harness() {
    client.reset();
    monitor.reset();
  }
  static Harness& harness();

  void connectIfEnded() {
    if (client && !monitor->connections().empty()) return;
    client.reset();
    client = std::make_unique<mvltest::TestClient>(kPort, kThread);
    if (!monitor->initialize(kPort, mvltest::text::initialize(kPort, kThread))) std::abort();
  }
};

Harness& Harness::harness() {
  static Harness h;
  return h;
}

std::string wellFormed(uint8_t pick) {
  namespace text = mvltest::text;
  switch (pick % 9) {
    case 0: return text::knifeCut(kThread);
    case 1: return text::generateTone(kThread);
    case 2: return text::writeRawData("\"0A\"", "", kThread);
    case 3: return text::realTimePrinterStatus(kThread);
    case 4: return text::claimMicr(kThread);
    case 5: return text::releaseMicr(kThread);
    case 6: return text::micrReadAndEject(kThread);
    case 7: return text::realTimeRequest("CancelSlipWaiting", kThread);
    default: return text::shutdown(kThread);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Harness& h = Harness::harness();
  h.connectIfEnded();
  mvltest::TestClient& client = *h.client;
  std::span<std::byte> section = client.section().view();
  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    switch (next() % 7) {
      case 0: {  // raw bytes anywhere in the section
        const std::size_t offset = (next() * 4u) % section.size();
        const std::size_t length = std::min<std::size_t>(next() % 64, section.size() - offset);
        for (std::size_t i = 0; i < length; ++i) section[offset + i] = static_cast<std::byte>(next());
        break;
      }
      case 1:
        client.commandEvent().set();
        break;
      case 2:
        (void)client.readBatch(std::chrono::milliseconds(0));
        break;
      case 3:
        if (next() & 1) client.answerEvent().set();
        else client.answerEvent().reset();
        break;
      case 4:
        exchange::lengthByte(section).store(next(), std::memory_order_release);
        break;
      case 5: {  // a command taken the way the library takes the section
        const std::string command = wellFormed(next()).substr(2);
        if (!client.answerEvent().isSet() && exchange::take(section, static_cast<uint8_t>(command.size()))) {
          exchange::writePayload(section, {reinterpret_cast<const uint8_t*>(command.data()), command.size()});
          client.commandEvent().set();
        }
        break;
      }
      default:
        (void)client.readBatch(std::chrono::milliseconds(next() % 4));
        break;
    }
  }
  while (client.readBatch(std::chrono::milliseconds(1))) {
  }
  return 0;
}
