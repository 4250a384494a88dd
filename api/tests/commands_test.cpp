// The command texts as the monitor finds them in the exchange section, byte for byte.
#include <deque>
#include <functional>

#include "monitor_double.h"

namespace mvltest {
namespace {

// The length counts everything after the two leading blanks: "1234567@MVL" 11, " Veltrane" 20, "
// Command" 28, " KnifeCut" 37, " 1234" 42, and the form feed 43.
TEST(ApiCommandTexts, KnifeCutOfThread1234HasLength43) {
  const std::string text = mvl::commands::knifeCut("1234");
  EXPECT_EQ(text, "  1234567@MVL Veltrane Command KnifeCut 1234\f");
  EXPECT_EQ(text.size() - 2, 43u);
}

// Initialize writes the port, then K160, then the thread id.
TEST(ApiCommandTexts, InitializeCarriesPortAndModel) {
  EXPECT_EQ(mvl::commands::initialize("LPT1:", "1234"),
            "  1234567@MVL System System Initialize LPT1: K160 1234\f");
}

// Names are plain concatenations. The section is the directory, a backslash, "Veltrane " and port
// plus thread id; the two event names differ only in their prefixes.
TEST(ApiCommandTexts, ObjectNamesJoinPortAndThreadWithoutSeparators) {
  EXPECT_EQ(mvl::commands::sectionName("C:\\WINDOWS\\SYSTEM", "LPT1:", "1234"),
            "C:\\WINDOWS\\SYSTEM\\Veltrane LPT1:1234");
  EXPECT_EQ(mvl::commands::commandEventName("LPT1:", "1234"), "MVLUserDLLtoLangMon_LPT1:1234");
  EXPECT_EQ(mvl::commands::answerEventName("LPT1:", "1234"), "MVLLangMontoUserDLL_LPT1:1234");
  // A system directory of any length is used whole.
  const std::string longDir = "C:\\" + std::string(200, 'd');
  // A 200-character directory still appears whole, so no truncation is applied.
  EXPECT_EQ(mvl::commands::sectionName(longDir, "LPT1:", "7"), longDir + "\\Veltrane LPT1:7");
}

using ApiCommands = ConnectionTest;

// Each case calls one export and compares the text the monitor double takes from the section.
// blocks collects the blocks handed to calls that need one, in the order the calls run.
TEST_F(ApiCommands, EveryFamilyWritesItsTextIntoTheSection) {
  const std::string t = monitor->threadIdText();
  std::vector<MVL_REQUEST*> blocks;
  auto block = [&] { return blocks.emplace_back(&newBlock(0, 0)); };
  struct Case {
    const char* name;
    std::function<int()> call;
    std::string text;  // as written, without the two leading blanks
  };
  // The expected texts keep each export's exact spacing. WriteRawData without extra data and
  // SetException leave two blanks before the thread id, and SetException writes its first argument
  // last, so (22, 14, 14) becomes "14 14 22". RealTimeStatus type 9 is sent as Printer.
  const Case cases[] = {
      {"OpenCashDrawer", [&] { return MVL_CMD_OpenCashDrawer(handle); },
       "1234567@MVL Veltrane Command OpenCashDrawer1  " + t + "\f"},
      {"OpenCashDrawer2", [&] { return MVL_CMD_OpenCashDrawer2(handle); },
       "1234567@MVL Veltrane Command OpenCashDrawer2  " + t + "\f"},
      {"GenerateTone", [&] { return MVL_CMD_GenerateTone(handle); },
       "1234567@MVL Veltrane Command GenerateTone " + t + "\f"},
      {"KnifeCut", [&] { return MVL_CMD_KnifeCut(handle); },
       "1234567@MVL Veltrane Command KnifeCut " + t + "\f"},
      {"ResetPrinter", [&] { return MVL_CMD_ResetPrinter(handle); },
       "1234567@MVL Veltrane System System Reset " + t + "\f"},
      {"ResumePrinter", [&] { return MVL_CMD_ResumePrinter(handle); },
       "1234567@MVL System System ResumePrint " + t + "\f"},
      {"WriteRawData without extra", [&] { return MVL_CMD_WriteRawData(handle, "\"AB\"", nullptr); },
       "1234567@MVL Veltrane Command WriteRawData \"AB\"  " + t + "\f"},
      {"WriteRawData with extra", [&] { return MVL_CMD_WriteRawData(handle, "\"AB\"", "\"CD\""); },
       "1234567@MVL Veltrane Command WriteRawData \"AB\" \"CD\" " + t + "\f"},
      {"SelectReceiptStation", [&] { return MVL_CMD_SelectReceiptStation(handle); },
       "1234567@MVL Veltrane Command WriteRawData \"1B 63 30 01 1E\"  " + t + "\f"},
      {"SelectSlipStation", [&] { return MVL_CMD_SelectSlipStation(handle); },
       "1234567@MVL Veltrane Command WriteRawData \"1B 63 30 04 1C\"  " + t + "\f"},
      {"WriteRemoteDiagnostics",
       [&] { return MVL_CMD_WriteRemoteDiagnostics(handle, CMvlString("130 \"X\"")); },
       "1234567@MVL Veltrane Command WriteRemoteDiagnostics 130 \"X\" " + t + "\f"},
      {"ReadRemoteDiagnostics",
       [&] { return MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), block()); },
       "1234567@MVL Veltrane Command ReadRemoteDiagnostics 035 " + t + "\f"},
      {"ClaimMICR", [&] { return MVLSystem_ClaimMICR(handle, nullptr); },
       "1234567@MVL System System ClaimMICR " + t + "\f"},
      {"ReadAndEject", [&] { return MVL_MICR_ReadAndEject(handle, block()); },
       "1234567@MVL Veltrane MICR ReadAndEject " + t + "\f"},
      {"ReRead", [&] { return MVL_MICR_ReRead(handle, block()); },
       "1234567@MVL Veltrane MICR ReRead " + t + "\f"},
      {"ReadException", [&] { return MVL_MICR_ReadException(handle, block(), 22); },
       "1234567@MVL Veltrane MICR ReadException 22 " + t + "\f"},
      {"ReadException negative", [&] { return MVL_MICR_ReadException(handle, block(), -5); },
       "1234567@MVL Veltrane MICR ReadException -5 " + t + "\f"},
      {"SetAndStoreParseParams", [&] { return MVL_MICR_SetAndStoreParseParams(handle, "\"S018A\""); },
       "1234567@MVL Veltrane MICR SetAndStoreParseParams \"S018A\" " + t + "\f"},
      {"SetParseParams", [&] { return MVL_MICR_SetParseParams(handle, "\"\""); },
       "1234567@MVL Veltrane MICR SetParseParams \"\" " + t + "\f"},
      {"SetException", [&] { return MVL_MICR_SetException(handle, 22, 14, 14); },
       "1234567@MVL Veltrane MICR SetException 14 14 22  " + t + "\f"},
      {"SetException extremes", [&] { return MVL_MICR_SetException(handle, -1, 255, 0); },
       "1234567@MVL Veltrane MICR SetException 255 0 -1  " + t + "\f"},
      {"ReleaseMICR", [&] { return MVLSystem_ReleaseMICR(handle, nullptr); },
       "1234567@MVL System System ReleaseMICR " + t + "\f"},
      {"RealTimeRequest 1", [&] { return MVL_RT_SendRealTimeRequest(handle, 1); },
       "1234567@MVL Veltrane RealTime RequestToPrinter K160 RecoverRestart " + t + "\f"},
      {"RealTimeRequest 2", [&] { return MVL_RT_SendRealTimeRequest(handle, 2); },
       "1234567@MVL Veltrane RealTime RequestToPrinter K160 RecoverClear " + t + "\f"},
      {"RealTimeRequest 3", [&] { return MVL_RT_SendRealTimeRequest(handle, 3); },
       "1234567@MVL Veltrane RealTime RequestToPrinter K160 CancelSlipWaiting " + t + "\f"},
      {"RealTimeStatus 4", [&] { return MVL_RT_SendRealTimeStatus(handle, 4, block()); },
       "1234567@MVL Veltrane RealTime Status K160 PaperLow " + t + "\f"},
      {"RealTimeStatus 6", [&] { return MVL_RT_SendRealTimeStatus(handle, 6, block()); },
       "1234567@MVL Veltrane RealTime Status K160 PaperJam " + t + "\f"},
      {"RealTimeStatus 9 is sent as Printer", [&] { return MVL_RT_SendRealTimeStatus(handle, 9, block()); },
       "1234567@MVL Veltrane RealTime Status K160 Printer " + t + "\f"},
      {"RealTimePrinterStatus", [&] { return MVL_RT_SendRealTimePrinterStatus(handle, block()); },
       "1234567@MVL Veltrane RealTime PrinterStatus " + t + "\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), MVL_OK);
    // take() reads exactly as many bytes as the length byte says.
    EXPECT_EQ(monitor->take(), c.text);
  }
  // Counting block() calls in case order, blocks[5] belongs to RealTimeStatus type 4 and blocks[7]
  // to type 9.
  EXPECT_EQ(blocks[7]->kind, 1) << "real-time status type 9 is kept as kind 1";
  EXPECT_EQ(blocks[5]->kind, 4);
}

TEST_F(ApiCommands, TextsThatDoNotFitTheLengthByteAreRefusedAndNothingIsSent) {
  // WriteRawData's text is 51 characters plus data and the thread id.
  const std::size_t fixed = mvl::commands::writeRawData("", "", monitor->threadIdText()).size();
  struct Case {
    std::size_t textLength;
    int result;
  };
  // fixed includes the two leading blanks, so 257 characters leave 255 for take(), the most a
  // length byte holds. 258 would need 256 and is refused.
  for (const Case c : {Case{257, MVL_OK}, Case{258, MVL_E_COMMAND_TOO_LONG},
                       Case{2000, MVL_E_COMMAND_TOO_LONG}}) {
    SCOPED_TRACE(c.textLength);
    const std::string data(c.textLength - fixed, 'x');
    ASSERT_EQ(MVL_CMD_WriteRawData(handle, data.c_str(), nullptr), c.result);
    if (c.result == MVL_OK) {
      auto text = monitor->take();
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->size(), 255u);
    } else {
      // No command arrives and the first section byte stays 0, so a refused text is not partly
      // written.
      EXPECT_FALSE(monitor->commandArrives(50));
      EXPECT_EQ(monitor->bytes()[0], 0);
    }
  }
  // A block given with a refused text is not kept.
  const std::string longText(300, '9');
  // 300 digits overflow the diagnostics text, so the export refuses the call.
  MVL_REQUEST& block = newBlock(1);
  EXPECT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString(longText.c_str()), &block),
            MVL_E_COMMAND_TOO_LONG);
  EXPECT_FALSE(monitor->commandArrives(50));
  // Shutdown hands back every block still attached. quiet() afterwards shows the refused block
  // never was. handle is set to -1 because the connection is gone.
  MVLSystem_Shutdown(handle);
  handle = -1;
  EXPECT_TRUE(quiet()) << "the refused block was still attached at release";
}

// A null block is refused with MVL_E_BAD_REQUEST before anything is written: no command arrives
// and the first byte stays 0.
TEST_F(ApiCommands, MissingDiagnosticsBlockLeavesTheSectionUntouched) {
  EXPECT_EQ(MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString("035"), nullptr), MVL_E_BAD_REQUEST);
  EXPECT_FALSE(monitor->commandArrives(50));
  EXPECT_EQ(monitor->bytes()[0], 0);
}

// Only types 1 to 3 map to a request text (RecoverRestart, RecoverClear, CancelSlipWaiting). Types
// 0, 4 and -1 are refused and nothing is sent.
TEST_F(ApiCommands, RealTimeRequestOutsideOneToThreeSendsNothing) {
  for (short type : {0, 4, -1}) {
    EXPECT_EQ(MVL_RT_SendRealTimeRequest(handle, type), MVL_E_BAD_REQUEST) << type;
  }
  EXPECT_FALSE(monitor->commandArrives(50));
}

}  // namespace
}  // namespace mvltest
