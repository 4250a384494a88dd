// MICR claim, release, notification and reads; time-outs of waiting blocks.
#include "monitor_double.h"

namespace mvltest {
namespace {

class ApiMicr : public ConnectionTest {
 protected:
  // Builds an answer batch of the code byte, the text and one zero after it; for code 90 and
  // "4242" that gives the six bytes 90, '4', '2', '4', '2', 0.
  static Bytes zeroText(uint8_t code, const std::string& s) {
    Bytes b(s.size() + 2, 0);
    b[0] = code;
    std::memcpy(b.data() + 1, s.data(), s.size());
    return b;
  }
};

// MICR commands that need a claim are refused before anything is written, which
// `commandArrives(50)` checks. ReRead is written without a claim, and a null block is refused.
TEST_F(ApiMicr, ReadAndEjectNeedsAClaimButReReadDoesNot) {
  MVL_REQUEST& block = newBlock(1);
  EXPECT_EQ(MVL_MICR_ReadAndEject(handle, &block), MVL_E_MICR_NOT_CLAIMED);
  EXPECT_EQ(MVL_MICR_SetParseParams(handle, "\"S018A\""), MVL_E_MICR_NOT_CLAIMED);
  EXPECT_EQ(MVL_MICR_SetAndStoreParseParams(handle, "\"S018A\""), MVL_E_MICR_NOT_CLAIMED);
  EXPECT_EQ(MVL_MICR_SetException(handle, 22, 14, 14), MVL_E_MICR_NOT_CLAIMED);
  EXPECT_FALSE(monitor->commandArrives(50));
  EXPECT_EQ(MVL_MICR_ReRead(handle, &block), MVL_OK);
  EXPECT_TRUE(monitor->take().has_value());
  EXPECT_EQ(MVL_MICR_ReRead(handle, nullptr), MVL_E_BAD_REQUEST);
}

TEST_F(ApiMicr, ClaimAndReleaseAnswersGiveTheirOutcomes) {
  struct Case {
    const char* name;
    bool claim;         // which block waits (claim or release), or none
    bool blockWaiting;
    uint8_t code;
    bool ownThread;     // the answer's text names this connection's thread
    int32_t blockOutcome;
    int32_t notification;  // -1: not posted
  };
  // Every case runs through the one notification block attached above, so it stays pending across
  // cases. -1 means no post is expected; for example, a refused release completes only the release
  // block.
  const Case cases[] = {
      {"claim granted", true, true, 90, true, MVL_OUTCOME_CLAIMED, MVL_OUTCOME_CLAIMED},
      {"claim granted elsewhere", true, true, 90, false, MVL_OUTCOME_NOT_GRANTED, MVL_OUTCOME_NOT_GRANTED},
      {"claim refused", true, true, 91, true, MVL_OUTCOME_NOT_GRANTED, MVL_OUTCOME_NOT_GRANTED},
      {"claim answer without a claim waiting", true, false, 90, true, -1, MVL_OUTCOME_NOTIFICATION},
      {"released", false, true, 93, true, MVL_OUTCOME_RELEASED, MVL_OUTCOME_RELEASED},
      {"release refused", false, true, 94, true, MVL_OUTCOME_RELEASE_REFUSED, -1},
  };
  MVL_REQUEST& notification = newBlock(63);
  ASSERT_EQ(MVLSystem_RequestClaimedMICRNotification(handle, &notification, 1), MVL_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MVL_REQUEST& block = newBlock(61);
    // With no waiting block, the claim or release is sent with a null block, and the answer can
    // reach only the notification.
    MVL_REQUEST* given = c.blockWaiting ? &block : nullptr;
    ASSERT_EQ(c.claim ? MVLSystem_ClaimMICR(handle, given) : MVLSystem_ReleaseMICR(handle, given), MVL_OK);
    ASSERT_TRUE(monitor->take().has_value());
    // "4242" names a thread other than this connection's, so a grant then counts as not granted
    // for this connection.
    send(zeroText(c.code, c.ownThread ? monitor->threadIdText() : "4242"));
    if (c.blockWaiting) {
      ASSERT_EQ(nextBlock(61), &block);
      EXPECT_EQ(block.outcome, c.blockOutcome);
      EXPECT_EQ(block.pending, 0);
      // The expected code depends only on the kind of request, 90 for a claim and 93 for a
      // release, even when the answer sent was 91 or 94.
      EXPECT_EQ(block.answerCode, c.claim ? 90 : 93);
    }
    if (c.notification >= 0) {
      ASSERT_EQ(nextBlock(63), &notification);
      EXPECT_EQ(notification.outcome, c.notification);
      EXPECT_EQ(notification.pending, 1) << "the notification stays attached";
    }
    // No further post may follow before the next case reuses the same notification block.
    EXPECT_TRUE(quiet(50));
  }
  // Cancelling posts it once more; a second cancel finds none.
  EXPECT_EQ(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 0), MVL_OK);
  ASSERT_EQ(nextBlock(63), &notification);
  EXPECT_EQ(notification.pending, 0);
  EXPECT_EQ(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 0), MVL_E_NO_NOTIFICATION);
  EXPECT_EQ(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 1), MVL_E_BAD_REQUEST);
}

// After the refusal's own zero, the extra zero byte is a second answer in the same batch, and it
// completes the ready block. Both must come out of one batch.
TEST_F(ApiMicr, ClaimRefusalFollowedByReadyHandlesBoth) {
  MVL_REQUEST& claim = newBlock(61);
  MVL_REQUEST& ready = newBlock(41);
  ASSERT_EQ(MVLSystem_IsInitializedAsync(handle, &ready), MVL_OK);
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, &claim), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  Bytes batch = zeroText(91, monitor->threadIdText());
  batch.push_back(0);
  send(batch);
  ASSERT_EQ(nextBlock(61), &claim);
  EXPECT_EQ(claim.outcome, MVL_OUTCOME_NOT_GRANTED);
  EXPECT_EQ(nextBlock(41), &ready);
  // The flag follows the calls, not the answers.
  MVL_REQUEST& read = newBlock(1);
  // The refused claim still leaves the connection counted as claimed, so ReadAndEject is accepted.
  EXPECT_EQ(MVL_MICR_ReadAndEject(handle, &read), MVL_OK);
}

TEST_F(ApiMicr, DataLinesAndExceptionsCompleteTheirReads) {
  ASSERT_EQ(MVLSystem_ClaimMICR(handle, nullptr), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  MVL_REQUEST& eject = newBlock(57);
  MVL_REQUEST& again = newBlock(59);
  MVL_REQUEST& exception = newBlock(60);
  ASSERT_EQ(MVL_MICR_ReadAndEject(handle, &eject), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  ASSERT_EQ(MVL_MICR_ReRead(handle, &again), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  ASSERT_EQ(MVL_MICR_ReadException(handle, &exception, 22), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  // Code 10 completes nothing; the exception's three bytes come with a zero after them.
  send({10, 'Q', 0x0D, 11, 0x02, 'R', '2', 0x0D, 12, 7, 8, 9, 9, 0x0A, 'T', '1', 0x0D});
  EXPECT_EQ(nextBlock(59), &again);
  EXPECT_STREQ(reinterpret_cast<const char*>(again.data), "R2");
  EXPECT_EQ(nextBlock(60), &exception);
  EXPECT_EQ(std::memcmp(exception.data, "\x07\x08\x09\x00", 4), 0);
  EXPECT_EQ(nextBlock(57), &eject);
  EXPECT_STREQ(reinterpret_cast<const char*>(eject.data), "T1");
  EXPECT_EQ(eject.reason, 0);
  // The eject block was armed with a 600 s timeout. At 20 ticks a second that is 12000 ticks, and
  // the countdown has started but has not yet gone below 11000.
  EXPECT_EQ(eject.timeoutArmed, 1);
  EXPECT_EQ(eject.timeoutSeconds, 600);
  EXPECT_LE(eject.ticksLeft, 12000);
  EXPECT_GT(eject.ticksLeft, 11000);
}

TEST_F(ApiMicr, AnUnansweredReadTimesOutAndTheResetCommandIsWritten) {
  // A 1 s timeout is 20 ticks. When the block expires it is posted with reason TIMEOUT and
  // ticksLeft 0, and then a System Reset command is written.
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, 1), MVL_OK);
  MVL_REQUEST& block = newBlock(59);
  ASSERT_EQ(MVL_MICR_ReRead(handle, &block), MVL_OK);
  ASSERT_TRUE(monitor->take().has_value());
  ASSERT_EQ(nextBlock(59), &block);
  EXPECT_EQ(block.reason, MVL_REASON_TIMEOUT);
  EXPECT_EQ(block.pending, 0);
  EXPECT_EQ(block.ticksLeft, 0);
  EXPECT_EQ(monitor->take(), "1234567@MVL System System Reset " + monitor->threadIdText() + "\f");
  // It has left the pending list: a late answer completes nothing.
  send({11, 'X', 0x0D});
  EXPECT_TRUE(quiet());
}

TEST_F(ApiMicr, BlocksExpiringInOneTickArePostedOnePerPass) {
  // A timeout of 0 lets a block expire on the next tick.
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, 0), MVL_OK);
  // The first block can expire, and its Reset wait in the section, before the second read is
  // sent.
  BackgroundTaker taker(*monitor, 4);
  MVL_REQUEST& first = newBlock(1);
  MVL_REQUEST& second = newBlock(2);
  ASSERT_EQ(MVL_MICR_ReRead(handle, &first), MVL_OK);
  ASSERT_EQ(MVL_MICR_ReRead(handle, &second), MVL_OK);
  ASSERT_EQ(nextBlock(1), &first);
  ASSERT_EQ(nextBlock(2), &second);
  // Each expiry writes its own Reset.
  EXPECT_EQ(taker.countContaining("ReRead"), 2) << ::testing::PrintToString(taker.commands());
  EXPECT_EQ(taker.countContaining("System System Reset"), 2) << ::testing::PrintToString(taker.commands());
}

TEST_F(ApiMicr, ANegativeTimeOutNeverExpires) {
  // A timeout of -1 starts the count at -20 ticks and counts away from zero, so the block is
  // posted only when Shutdown hands it back.
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, -1), MVL_OK);
  MVL_REQUEST& block = newBlock(59);
  ASSERT_EQ(MVL_MICR_ReRead(handle, &block), MVL_OK);
  ASSERT_TRUE(monitor->take());
  EXPECT_TRUE(quiet(300));  // more than 20 ticks of sped-up time
  MVLSystem_Shutdown(handle);
  handle = -1;
  ASSERT_EQ(nextBlock(59), &block);
  EXPECT_EQ(block.reason, MVL_REASON_TIMEOUT);
  EXPECT_EQ(block.timeoutSeconds, -1);
  EXPECT_LT(block.ticksLeft, -20) << "counted down from -20, away from 0";
}

TEST_F(ApiMicr, RealTimeStatusBlocksDoNotTimeOut) {
  // Real-time status blocks get no countdown, so even with a timeout of 0 nothing is posted within
  // 200 ms.
  ASSERT_EQ(MVL_MICR_SetCommandTimeout(handle, 0), MVL_OK);
  MVL_REQUEST& block = newBlock(72);
  ASSERT_EQ(MVL_RT_SendRealTimeStatus(handle, 1, &block), MVL_OK);
  ASSERT_TRUE(monitor->take());
  EXPECT_TRUE(quiet(200));
}

}  // namespace
}  // namespace mvltest
