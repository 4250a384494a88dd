// The code byte of every answer record, and the kinds of the identification requests: the one
// list the library's dispatcher and the monitor's answers are both written against.
#pragma once
#include <cstdint>

namespace exchange::code {

inline constexpr uint8_t kReady = 0;            // nothing follows
inline constexpr uint8_t kStatus = 1;           // four status bytes
inline constexpr uint8_t kRealTimeStatus = 2;   // one byte
inline constexpr uint8_t kUnrequested = 3;      // one byte; no request waits for it
inline constexpr uint8_t kIdentification = 5;   // one byte
inline constexpr uint8_t kShutdown = 8;         // ends the connection and the batch
inline constexpr uint8_t kMicrRead = 9;         // text line
inline constexpr uint8_t kMicrData = 10;        // text line; no request waits for it
inline constexpr uint8_t kMicrReRead = 11;      // text line
inline constexpr uint8_t kMicrException = 12;   // three bytes
inline constexpr uint8_t kPrinterStatus = 13;   // one byte
inline constexpr uint8_t kStatusInvalid = 20;   // nothing follows
inline constexpr uint8_t kCommunication = 25;   // one byte: 0 lost, 1 back
inline constexpr uint8_t kClaimed = 90;         // thread id, zero byte
inline constexpr uint8_t kClaimRefused = 91;    // thread id, zero byte
inline constexpr uint8_t kNoEffect = 92;        // nothing follows
inline constexpr uint8_t kReleased = 93;        // thread id, zero byte
inline constexpr uint8_t kReleaseRefused = 94;  // thread id, zero byte
inline constexpr uint8_t kDiagnostics = 100;    // text line

}  // namespace exchange::code

namespace exchange::kind {

// The identification requests queued by each Initialize, answered in this order.
inline constexpr int32_t kModelId = 16;
inline constexpr int32_t kTypeId = 17;
inline constexpr int32_t kRomVersion = 18;

}  // namespace exchange::kind
