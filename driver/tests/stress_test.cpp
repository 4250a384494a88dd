// Printers plugged and unplugged while threads write and read their ports, and open and close
// another: every request ends exactly once (the verifier), no port device is deleted under a
// request, nothing is left in pool at unload, and each printer received, in order, exactly the
// writes that succeeded on its port.
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "lptbridge_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST_F(LptbridgeTest, PlugAndUnplugUnderWritesAndReads) {
  constexpr int kPrinters = 3;
  constexpr int kWrites = 400;
  std::vector<std::shared_ptr<usbstack::EmulatedPrinter>> printers;
  std::vector<uint32_t> ids(kPrinters);
  std::vector<std::unique_ptr<kernel::File>> ports;
  for (int i = 0; i < kPrinters; ++i) {
    auto d = printer("S" + std::to_string(i));
    printers.push_back(std::make_shared<usbstack::EmulatedPrinter>(d));
    ASSERT_EQ(bus_->plug(printers[i], "3." + std::to_string(i), &ids[i]), STATUS_SUCCESS);
    ports.push_back(open("\\\\.\\LPT" + std::to_string(i + 2)));
    ASSERT_TRUE(ports.back());
  }

  std::atomic<bool> writing{true};
  std::atomic<bool> cycling{true};
  std::atomic<int> refusedWrites{0};
  std::vector<std::string> delivered(kPrinters);
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int i = 0; i < kPrinters; ++i) {
    // One writer per port keeps four writes in flight; the successful ones must arrive in order.
    threads.emplace_back([&, i] {
      std::deque<std::pair<std::string, std::unique_ptr<kernel::Request>>> inFlight;
      auto finishOldest = [&] {
        auto result = inFlight.front().second->wait();
        if (result.status == STATUS_SUCCESS) {
          EXPECT_EQ(result.information, inFlight.front().first.size());
          delivered[i] += inFlight.front().first;
        } else {
          ++refusedWrites;
          // Refused while parked, ended by the unplug, flushed at removal (waiting ones cancelled,
          // the one on the bus with its time-out status).
          EXPECT_TRUE(result.status == STATUS_INVALID_DEVICE_REQUEST || result.status == STATUS_DEVICE_NOT_CONNECTED ||
                      result.status == STATUS_CANCELLED || result.status == STATUS_DEVICE_BUSY ||
                      result.status == STATUS_DEVICE_OFF_LINE || result.status == STATUS_DEVICE_PAPER_EMPTY)
              << std::hex << result.status;
        }
        inFlight.pop_front();
      };
      for (int n = 0; n < kWrites || cycling; ++n) {
        std::string chunk = "<" + std::to_string(i) + ":" + std::to_string(n) + ">";
        inFlight.emplace_back(chunk, ports[i]->write(chunk.data(), (uint32_t)chunk.size()));
        if (inFlight.size() == 4) finishOldest();
      }
      while (!inFlight.empty()) finishOldest();
    });
    // A reader on the same handle.
    threads.emplace_back([&, i] {
      while (writing) {
        char buffer[8];
        auto r = ports[i]->readSync(buffer, sizeof buffer);
        EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_TIMEOUT || r.status == STATUS_INVALID_DEVICE_REQUEST ||
                    r.status == STATUS_DEVICE_NOT_CONNECTED || r.status == STATUS_CANCELLED)
            << std::hex << r.status;
        ++reads;
      }
    });
  }
  // A fourth printer whose port is opened, written and closed over and over: its closes meet the
  // removal's choice between parking and deleting the port.
  auto fourth = std::make_shared<usbstack::EmulatedPrinter>(printer("S3"));
  uint32_t fourthId = 0;
  ASSERT_EQ(bus_->plug(fourth, "3.3", &fourthId), STATUS_SUCCESS);
  std::atomic<int> opened{0};
  // Opens do not meet the deletion of the port device: a create that the I/O manager has handed
  // to the device is refused by the driver then, but the verifier counts it as in flight.
  std::mutex opening;
  std::thread opener([&] {
    while (writing) {
      std::unique_ptr<kernel::File> file;
      NTSTATUS status;
      {
        std::lock_guard lock(opening);
        status = kernel::File::open("\\\\.\\LPT5", &file);
      }
      if (status == STATUS_SUCCESS) {
        ++opened;
        auto r = file->writeSync("o", 1);
        // The driven clock runs fast: a write can time out with the port's status too.
        EXPECT_TRUE(r.status == STATUS_SUCCESS || r.status == STATUS_INVALID_DEVICE_REQUEST ||
                    r.status == STATUS_DEVICE_NOT_CONNECTED || r.status == STATUS_CANCELLED ||
                    r.status == STATUS_DEVICE_BUSY || r.status == STATUS_DEVICE_OFF_LINE ||
                    r.status == STATUS_DEVICE_PAPER_EMPTY)
            << std::hex << r.status;
      }
    }
  });
  // The clock moves, so reads without data time out.
  std::thread clock([&] {
    while (writing) {
      kernel::clock::advance(250ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::mt19937 random(7);
  for (int cycle = 0; cycle < 30; ++cycle) {
    const int i = (int)(random() % kPrinters);
    printers[i]->addReadData({'r'});
    EXPECT_EQ(bus_->unplug(ids[i]), STATUS_SUCCESS);
    {
      std::lock_guard lock(opening);
      EXPECT_EQ(bus_->unplug(fourthId), STATUS_SUCCESS);
    }
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(bus_->plug(printers[i], "3." + std::to_string(i), &ids[i]), STATUS_SUCCESS);
    ASSERT_EQ(bus_->plug(fourth, "3.3", &fourthId), STATUS_SUCCESS);
    std::this_thread::sleep_for(3ms);
  }
  cycling = false;
  for (int i = 0; i < kPrinters; ++i) threads[2 * i].join();
  writing = false;
  for (auto& p : printers) p->addReadData({'e', 'n', 'd'});
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  clock.join();
  opener.join();
  EXPECT_GT(opened.load(), 0);
  for (int i = 0; i < kPrinters; ++i) {
    const auto got = printers[i]->received();
    EXPECT_EQ(std::string(got.begin(), got.end()), delivered[i]) << "printer " << i;
    EXPECT_FALSE(delivered[i].empty());
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(refusedWrites.load(), 0) << "the unplugging met writes";
  ports.clear();
}

}  // namespace
