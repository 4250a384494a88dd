// The emulated K310 behind one port: status bytes, identification, cash drawers, knife,
// stations, the MICR reader and the remote-diagnostics values. Plain state without threads or
// locks; the monitor serialises the calls of one port.
//
// Every operation returns what it answers: records for the calling connection, for one other
// connection, or for every connection of the port, and a short note for the log. Whenever the
// status bytes change, a status block for every connection of the port is part of the answer.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "answers.h"
#include "command_text.h"
#include "printout.h"

namespace mvlmon {

// Bits of the status bytes (a set bit of an inverted row means the condition does not hold).
namespace bits {
inline constexpr uint8_t kDrawer = 0x04;            // b1
inline constexpr uint8_t kOffline = 0x08;           // b1, printer online when clear
inline constexpr uint8_t kPaperFeeding = 0x40;      // b1
inline constexpr uint8_t kDoorOpen = 0x20;          // b1
inline constexpr uint8_t kMechanical = 0x04;        // b2
inline constexpr uint8_t kKnife = 0x08;             // b2
inline constexpr uint8_t kUnrecoverable = 0x20;     // b2
inline constexpr uint8_t kHeadHot = 0x40;           // b2
inline constexpr uint8_t kPaperLow = 0x01;          // b3
inline constexpr uint8_t kPaperExhausted = 0x04;    // b3
inline constexpr uint8_t kNoSlip = 0x20;            // b3, slip present when clear
inline constexpr uint8_t kNoTrailingEdge = 0x40;    // b3, trailing edge present when clear
inline constexpr uint8_t kSlipNotSelected = 0x01;   // b4, slip station selected when clear
inline constexpr uint8_t kSlipNotPrintable = 0x02;  // b4, slip printable when clear
}  // namespace bits

struct Delivery {
  static constexpr uint32_t kEveryConnection = 0;
  uint32_t threadId = kEveryConnection;  // the connection it goes to, or every one of the port
  AnswerRecord record;
};

struct Outcome {
  std::vector<Delivery> deliveries;
  std::string note;  // what the printer did, for the log and the control answer
  // Why print data was not printed; the monitor fails the job with it.
  enum class NotPrinted { No, NotReady, OutOfPaper } notPrinted = NotPrinted::No;
};

enum class Scenario {
  PaperLow,        // on / off
  PaperExhausted,  // on / off
  DoorOpen,        // on / off
  SlipInserted,
  SlipRemoved,
  ChequeInserted,       // text: the MICR line
  DrawerClosed,         // drawer: 1, 2, or 0 for both
  HeadOverTemperature,  // on / off
  MechanicalError,      // on / off
  KnifeError,           // on / off
  UnrecoverableError,   // on / off
  Offline,              // on / off
  StatusInvalid,
  CommunicationLost,  // on: lost, off: back
  StatusPush,
};

struct ScenarioEvent {
  Scenario kind = Scenario::StatusPush;
  bool on = true;
  std::string text;
  int drawer = 0;
};

struct Identification {
  uint8_t modelId = 0x31;
  uint8_t typeId = 0x02;
  uint8_t romVersion = 0x15;
};

class K310 {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit K310(Clock clock = {});

  // A connection (re)initialised: ready, the three identification records, a status block.
  Outcome initialize(uint32_t threadId);
  // A command taken from a connection (command.threadId names it). Shutdown changes nothing
  // here; the monitor ends the connection and then calls connectionEnded.
  Outcome execute(const Command& command);
  // The connection is gone: its waiting reads are dropped and a MICR it owned is released.
  Outcome connectionEnded(uint32_t threadId);
  // Data of a print job on the port (not an initialisation job).
  Outcome printJob(std::span<const uint8_t> data);
  Outcome scenario(const ScenarioEvent& event);

  void setIdentification(Identification identification) { identification_ = identification; }
  Identification identification() const { return identification_; }
  StatusBytes status() const;
  // The byte a real-time printer status request answers.
  uint8_t printerStatus() const;
  uint32_t micrOwner() const { return micrOwner_; }
  std::size_t waitingReads() const { return waitingReads_.size(); }
  // The receipts and slips finished since the last call.
  std::vector<PrintedSheet> takePrinted() { return printout_.takeFinished(); }
  // The end of a print job's data.
  void endOfJob() { printout_.endOfData(); }
  // Several lines describing the whole state.
  std::string describe() const;

 private:
  enum class Station { Receipt, Slip };
  enum class SlipContent { None, Slip, Cheque };

  bool errors() const { return mechanicalError_ || knifeError_ || unrecoverableError_ || headHot_; }
  bool online() const { return !offline_ && !doorOpen_ && !errors(); }
  bool slipPresent() const { return slip_ != SlipContent::None; }
  bool micrFreeFor(uint32_t threadId) const { return micrOwner_ == 0 || micrOwner_ == threadId; }
  uint64_t hoursOn() const;

  // Appends a status block for every connection when the status bytes changed.
  void reportStatusChange(Outcome& out);
  void print(std::span<const uint8_t> data, Outcome& out);
  void writeRawData(const Command& command, Outcome& out);
  void readCheque(uint32_t threadId, Outcome& out);
  // A slip or cheque put in or taken out; false when refused (the station already holds one).
  bool slipScenario(const ScenarioEvent& event, Outcome& out);
  void dropWaitingReads(uint32_t threadId, Outcome& out);
  void reset(uint32_t threadId, Outcome& out);
  void clearRecoverableErrors(Outcome& out);
  // The commands by family: the connection's own words, the printer's commands, the MICR
  // reader, the real-time requests.
  enum class Family { Connection, Printer, Micr, RealTime };
  static Family familyOf(CommandKind kind);
  void connectionCommand(const Command& command, Outcome& out);
  void printerCommand(const Command& command, Outcome& out);
  void micrCommand(const Command& command, Outcome& out);
  void realTimeCommand(const Command& command, Outcome& out);

  struct DiagnosticsValue;
  static std::span<const DiagnosticsValue> diagnosticsValues();
  std::string diagnosticsText(const DiagnosticsValue& value) const;
  void setTally(const DiagnosticsValue& v, uint64_t value);
  void readDiagnostics(const Command& command, Outcome& out);
  void writeDiagnostics(const Command& command, Outcome& out);
  uint8_t realTimeStatus(int type) const;
  std::array<uint8_t, 3> exceptionBytes(int number) const;

  Clock clock_;
  Identification identification_;
  StatusBytes lastReported_;

  bool offline_ = false;
  bool doorOpen_ = false;
  bool receiptLow_ = false;
  bool receiptExhausted_ = false;
  bool headHot_ = false;
  bool mechanicalError_ = false;
  bool knifeError_ = false;
  bool unrecoverableError_ = false;
  bool communicationLost_ = false;
  std::array<bool, 2> drawerOpen_{};
  Station station_ = Station::Receipt;
  SlipContent slip_ = SlipContent::None;
  std::string chequeLine_;  // of the cheque in the slip station

  uint32_t micrOwner_ = 0;
  std::deque<uint32_t> waitingReads_;  // connections whose ReadAndEject waits for a cheque
  std::string activeParseParams_;
  std::string storedParseParams_;
  std::map<int, std::pair<uint8_t, uint8_t>> exceptions_;
  std::optional<std::string> lastChequeLine_;

  std::string serialNumber_ = "31000001";
  std::string classModel_ = "03 310";
  std::string bootPartNumber_ = "BT310-0101";
  std::string bootCrc_ = "5A3C";
  std::string flashPartNumber_ = "FL310-0204";
  std::string flashCrc_ = "9E41";
  uint64_t receiptLines_ = 0;
  uint64_t knifeCuts_ = 0;
  uint64_t slipCharacters_ = 0;
  uint64_t micrReads_ = 0;
  uint64_t hoursBase_ = 0;
  std::chrono::steady_clock::time_point hoursSince_;
  uint64_t tones_ = 0;
  Printout printout_;
};

// The bytes a data text stands for: the text inside its double quotes; a text of two-digit hex
// numbers separated by single blanks stands for those bytes.
std::vector<uint8_t> decodeDataText(std::string_view text);

}  // namespace mvlmon
