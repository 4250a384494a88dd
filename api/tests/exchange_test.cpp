// The one exchange section serves both directions: the library holds a command back while
// the monitor has not taken the previous one or the library has not read the last batch, and
// gives up after a bound without writing over either.
#include <chrono>

#include "monitor_double.h"

namespace mvltest {
namespace {

using namespace std::chrono;

class ApiExchange : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    mvl::testing::setTimeDivisor(1);  // the 500 ms bounds as they are
  }
  void TearDown() override {
    mvl::testing::setTimeDivisor(kTimeDivisor);
    ConnectionTest::TearDown();
  }
};

TEST_F(ApiExchange, ACommandWaitsUntilThePreviousOneIsTaken) {
  ASSERT_EQ(MVL_CMD_KnifeCut(handle), MVL_OK);
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(monitor->take(), "1234567@MVL Veltrane Command KnifeCut " + monitor->threadIdText() + "\f");
  });
  const auto start = steady_clock::now();
  ASSERT_EQ(MVL_CMD_GenerateTone(handle), MVL_OK);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  late.join();
  EXPECT_EQ(monitor->take(), "1234567@MVL Veltrane Command GenerateTone " + monitor->threadIdText() + "\f");
}

TEST_F(ApiExchange, ACommandTheMonitorCannotTakeFailsAfterTheBoundAndOverwritesNothing) {
  ASSERT_EQ(MVL_CMD_KnifeCut(handle), MVL_OK);
  MVL_REQUEST& status = newBlock(66);
  const auto start = steady_clock::now();
  EXPECT_EQ(MVL_RT_SendRealTimePrinterStatus(handle, &status), MVL_E_SIGNAL_FAILED);
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, milliseconds(3000)) << "the bound, not a hang";
  EXPECT_EQ(monitor->take(), "1234567@MVL Veltrane Command KnifeCut " + monitor->threadIdText() + "\f")
      << "the command the call reported sent is still there";
  EXPECT_FALSE(monitor->commandArrives(100));
  // The block was withdrawn: an answer now completes nothing.
  post({13, 0x01});
  EXPECT_TRUE(quiet());
  EXPECT_EQ(pendingOf(status), 1);
}

TEST_F(ApiExchange, ACommandIsNotWrittenOverAnUnreadBatch) {
  MVL_REQUEST& comm = newBlock(65);
  ASSERT_EQ(MVL_STAT_EASB(handle, MVL_EASB_COMMUNICATION_FAILURE, &comm, 1), MVL_OK);
  // A batch is in the section, its event not yet signalled (the monitor is between the two).
  monitor->bytes()[1] = 25;
  monitor->bytes()[2] = 0;
  monitor->bytes()[0] = 2;
  std::thread signal([&] {
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_TRUE(monitor->answerEvent().set());
  });
  const auto start = steady_clock::now();
  ASSERT_EQ(MVL_CMD_KnifeCut(handle), MVL_OK);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  signal.join();
  EXPECT_EQ(nextBlock(65), &comm) << "the batch was read, not overwritten";
  EXPECT_EQ(monitor->take(), "1234567@MVL Veltrane Command KnifeCut " + monitor->threadIdText() + "\f");
}

}  // namespace
}  // namespace mvltest
