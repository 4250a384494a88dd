// The command catalogue: filling the command list, the parameter area of the chosen entry, and
// the dispatcher that runs the entry on a test thread.
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <cstring>
#include <utility>

#include "Commands.h"
#include "Resource.h"

namespace {

// Row i of a group has catalogue code baseCode + i and its label at string id firstString + i;
// entries is the group's row count.
struct Group {
  int baseCode;
  int firstString;
  int entries;
};
// MICR, status, commands, real time. The MICR entries are listed too: their rows are complete.
constexpr Group kGroups[] = {
    {CAT_MICR_READ_AND_EJECT, IDS_LIST_MICR_READ_AND_EJECT, 12},
    {CAT_STAT_GET_MODEL_ID, IDS_LIST_STAT_GET_MODEL_ID, 16},
    {CAT_CMD_OPEN_CASH_DRAWER, IDS_LIST_CMD_OPEN_CASH_DRAWER, 13},
    {CAT_RT_SEND_REAL_TIME_REQUEST, IDS_LIST_RT_SEND_REAL_TIME_REQUEST, 3}};

// What the form holds when the dispatcher runs, read at once on the GUI thread.
struct FormValues {
  // Copied from commandCode_; a negative code means nothing was chosen, and SendCommand stops.
  int code = CAT_NONE;
  std::string parameter;  // selected entry of the parameter list
  std::string commandData, additionalData;
  std::string device;  // selected Device entry
};

int firstCharacterNumber(const std::string& parameter) {
  // Only the first character counts: "2 ..." gives 2, while an empty string or a leading non-digit
  // gives 0.
  return !parameter.empty() && parameter[0] >= '0' && parameter[0] <= '9' ? parameter[0] - '0' : 0;
}

// Characters two to four: the three digits inside the leading quotes.
std::string diagnosticsCode(const std::string& parameter) {
  // A two-character string "ab" gives "b", and a string of one character or none gives an empty
  // string.
  return parameter.size() > 1 ? parameter.substr(1, 3) : std::string();
}

// One run of a catalogue entry on a test thread: the thread's handle, what the form held, and
// the lines the entries write into the results box.
struct EntryRun {
  // Blocks, strings, print jobs and the results box are all reached through this reference.
  CCommandsDlg& form;
  const int handle;
  // This copy is taken on the GUI thread, so later edits to the form do not change this run.
  const FormValues v;

  // A notification block for the entry's answer; with header, the block names this thread's
  // connection as the library's requests expect.
  MVL_REQUEST* block(uint32_t message, bool header) {
    // The block may be null when memory runs out, and the header is filled in only on a real
    // block.
    MVL_REQUEST* b = form.blocks().New(message);
    if (b && header) {
      b->handle = handle;
      // The name field holds 47 characters and its terminator.
      const std::size_t n = std::min(v.device.size(), sizeof b->printerName - 1);
      // The name is copied without a terminator: the zeroed rest of the field ends it, and a
      // longer name is cut to fit.
      std::memcpy(b->printerName, v.device.data(), n);
      b->threadId = static_cast<uint32_t>(::gettid());  // the system's id of this thread
    }
    return b;
  }
  void errorLine(int result, int text) {
    // Nothing is written for 0; a result of -5 writes the error text, a space, -5 and a line
    // break.
    if (result != 0)
      form.AppendResult(form.LoadString(text) + " " + std::to_string(result) + "\r\n");
  }
  // A refused call keeps no block: the library will not send its answer.
  void withBlock(MVL_REQUEST* b, int result, int text) {
    // On success the block stays registered for the library's answer. On failure it is freed
    // unless the library's pending flag says the library still holds it, and a null block is
    // passed over.
    if (result != 0) form.blocks().ReleaseUnlessAttached(b);
    errorLine(result, text);
  }
  // This uses the same release rule as withBlock, reported in the unrecoverable-error form.
  void blockFailureLine(MVL_REQUEST* b, int result) {
    if (result != 0) form.blocks().ReleaseUnlessAttached(b);
    failureLine(result);
  }
  void valueLine(int label, int result) {
    form.AppendResult(form.LoadString(label));
    // The invalid-status code shows as the cached-data text, and any other result, errors
    // included, shows as a number.
    form.AppendResult(result == MVL_E_STATUS_INVALID ? form.LoadString(IDS_CACHED_DATA_INVALID)
                                                     : std::to_string(result));
    form.AppendResult("\r\n");
  }
  void flagLine(int label, int (*query)(int, int*), bool highLow) {
    int out = 0;
    const int result = query(handle, &out);
    form.AppendResult(form.LoadString(label));
    if (result == MVL_E_STATUS_INVALID) {
      form.AppendResult(form.LoadString(IDS_CACHED_DATA_INVALID));
    } else if (result != 0) {
      form.AppendResult(std::to_string(result));  // the query failed: its code, not a stale value
    } else {
      // A successful query showing 1 reads as true (or high), and any other value reads as false
      // (or low).
      form.AppendResult(form.LoadString(out == 1 ? (highLow ? IDS_HIGH : IDS_TRUE)
                                                 : (highLow ? IDS_LOW : IDS_FALSE)));
    }
    form.AppendResult("\r\n");
  }
  void failureLine(int result) {
    if (result != 0) {
      // For -3 this writes the unrecoverable-error label, the true text, a space, -3 and a line
      // break.
      form.AppendResult(form.LoadString(IDS_UNRECOVERABLE_ERROR) + form.LoadString(IDS_TRUE) + " " +
                        std::to_string(result) + "\r\n");
    }
  }
};

// Entries 0 to 9.
void runMicrEntry(EntryRun& run) {
  const int handle = run.handle;
  switch (run.v.code) {
    case CAT_MICR_READ_AND_EJECT: {
      // Read-and-eject takes a block without the connection header.
      MVL_REQUEST* b = run.block(WM_MVL_MICR_READ_AND_EJECT, false);
      run.withBlock(b, MVL_MICR_ReadAndEject(handle, b), IDS_ERR_MICR_READ_AND_EJECT);
      break;
    }
    case CAT_MICR_RE_READ: {
      MVL_REQUEST* b = run.block(WM_MVL_MICR_RE_READ, true);
      run.withBlock(b, MVL_MICR_ReRead(handle, b), IDS_ERR_MICR_RE_READ);
      break;
    }
    case CAT_MICR_READ_EXCEPTION: {
      MVL_REQUEST* b = run.block(WM_MVL_MICR_EXCEPTION, true);
      run.withBlock(b, MVL_MICR_ReadException(handle, b, 22), IDS_ERR_MICR_READ_EXCEPTION);
      break;
    }
    case CAT_MICR_SET_AND_STORE_PARSE_PARAMS:
      // The selected parse string goes to the library exactly as the list shows it.
      run.errorLine(MVL_MICR_SetAndStoreParseParams(handle, run.v.parameter.c_str()),
                    IDS_ERR_MICR_SET_AND_STORE_PARSE_PARAMS);
      break;
    case CAT_MICR_SET_PARSE_PARAMS:
      run.errorLine(MVL_MICR_SetParseParams(handle, run.v.parameter.c_str()),
                    IDS_ERR_MICR_SET_PARSE_PARAMS);
      break;
    case CAT_MICR_SET_EXCEPTION:
      run.errorLine(MVL_MICR_SetException(handle, 22, 14, 14), IDS_ERR_MICR_SET_EXCEPTION);
      break;
    case CAT_SYSTEM_CLAIM_MICR: {
      MVL_REQUEST* b = run.block(WM_MVL_CLAIM, true);
      run.withBlock(b, MVLSystem_ClaimMICR(handle, b), IDS_ERR_CLAIM_MICR);
      break;
    }
    case CAT_SYSTEM_RELEASE_MICR: {
      MVL_REQUEST* b = run.block(WM_MVL_RELEASE, true);
      run.withBlock(b, MVLSystem_ReleaseMICR(handle, b), IDS_ERR_RELEASE_MICR);
      break;
    }
    case CAT_SYSTEM_REQUEST_CLAIMED_MICR_NOTIFICATION_INSTALL: {
      MVL_REQUEST* b = run.block(WM_MVL_CLAIM_NOTIFICATION, true);
      run.withBlock(b, MVLSystem_RequestClaimedMICRNotification(handle, b, 1),
                    IDS_ERR_INSTALL_CLAIM_NOTIFICATION);
      break;
    }
    case CAT_SYSTEM_REQUEST_CLAIMED_MICR_NOTIFICATION_CANCEL:
      // Cancelling passes no block, so nothing is allocated or released.
      run.errorLine(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 0),
                    IDS_ERR_CANCEL_CLAIM_NOTIFICATION);
      break;
    default:
      break;
  }
}

// Entries 100 to 115: a value, or a flag read as yes/no (high/low for the drawer).
struct ValueEntry {
  int code, label;
  // The query returns a short, which is widened to int for valueLine.
  short (*query)(int);
};
constexpr ValueEntry kValueEntries[] = {
    {CAT_STAT_GET_MODEL_ID, IDS_MODEL_ID, MVL_STAT_GetModelID},
    {CAT_STAT_GET_ROM_VERSION, IDS_ROM_VERSION, MVL_STAT_GetROMVersion},
    {CAT_STAT_GET_TYPE_ID, IDS_TYPE_ID, MVL_STAT_GetTypeID}};
struct FlagEntry {
  int code, label;
  int (*query)(int, int*);
  bool highLow;
};
constexpr FlagEntry kFlagEntries[] = {
    {CAT_STAT_GET_CASH_DRAWER_STATUS, IDS_CASH_DRAWER, MVL_STAT_GetCashDrawerStatus, true},
    {CAT_STAT_GET_MECHANICAL_ERROR_STATUS, IDS_MECHANICAL_ERROR, MVL_STAT_GetMechanicalErrorStatus,
     false},
    {CAT_STAT_IS_RECEIPT_PAPER_LOW, IDS_RECEIPT_PAPER_LOW, MVL_STAT_IsReceiptPaperLow, false},
    {CAT_STAT_IS_SLIP_PAPER_SELECTED, IDS_SLIP_SELECTED, MVL_STAT_IsSlipPaperSelected, false},
    {CAT_STAT_IS_SLIP_PRESENT, IDS_SLIP_PRESENT, MVL_STAT_IsSlipPresent, false},
    {CAT_STAT_IS_SLIP_PAPER_PRINTABLE, IDS_SLIP_PRINTABLE, MVL_STAT_IsSlipPaperPrintable, false},
    {CAT_STAT_IS_RECEIPT_PAPER_EXHAUSTED, IDS_RECEIPT_PAPER_EXHAUSTED,
     MVL_STAT_IsReceiptPaperExhausted, false},
    {CAT_STAT_IS_SLIP_LEADING_EDGE_PRESENT, IDS_SLIP_LEADING_EDGE,
     MVL_STAT_IsSlipLeadingEdgePresent, false},
    {CAT_STAT_IS_SLIP_TRAILING_EDGE_PRESENT, IDS_SLIP_TRAILING_EDGE,
     MVL_STAT_IsSlipTrailingEdgePresent, false},
    {CAT_STAT_IS_UNRECOVERABLE_ERROR, IDS_UNRECOVERABLE_ERROR, MVL_STAT_IsUnrecoverableError,
     false},
    {CAT_STAT_GET_HEAD_OVER_TEMPERATURE, IDS_HEAD_OVER_TEMPERATURE, MVL_STAT_GetHeadOverTemperature,
     false},
    {CAT_STAT_GET_KNIFE_STATUS, IDS_KNIFE_STATUS, MVL_STAT_GetKnifeStatus, false},
    {CAT_STAT_GET_DOOR_STATUS, IDS_DOOR_STATUS, MVL_STAT_GetDoorStatus, false},
};

void runStatusEntry(EntryRun& run) {
  // Both tables are searched in full, and a code found in neither writes nothing.
  for (const ValueEntry& e : kValueEntries) {
    if (e.code == run.v.code) run.valueLine(e.label, e.query(run.handle));
  }
  for (const FlagEntry& e : kFlagEntries) {
    if (e.code == run.v.code) run.flagLine(e.label, e.query, e.highLow);
  }
}

// Entries 200 to 212.
void runPrinterCommand(EntryRun& run) {
  const int handle = run.handle;
  const FormValues& v = run.v;
  switch (v.code) {
    case CAT_CMD_OPEN_CASH_DRAWER:
      run.errorLine(MVL_CMD_OpenCashDrawer(handle), IDS_ERR_OPEN_CASH_DRAWER);
      break;
    case CAT_CMD_OPEN_CASH_DRAWER2:
      run.errorLine(MVL_CMD_OpenCashDrawer2(handle), IDS_ERR_OPEN_CASH_DRAWER2);
      break;
    case CAT_CMD_WRITE_RAW_DATA: {
      if (v.commandData.empty()) {
        // An empty command field prints the failure line for -2 and calls nothing.
        run.failureLine(-2);  // nothing to send: no call
        break;
      }
      // Both fields are sent inside double quotes, so 1B40 becomes "1B40". Empty additional data
      // is sent as an empty string, with no quotes.
      const std::string data = "\"" + v.commandData + "\"";
      const std::string extra =
          v.additionalData.empty() ? std::string() : "\"" + v.additionalData + "\"";
      run.failureLine(MVL_CMD_WriteRawData(handle, data.c_str(), extra.c_str()));
      break;
    }
    case CAT_CMD_RESUME_PRINTER:
      run.failureLine(MVL_CMD_ResumePrinter(handle));
      break;
    case CAT_CMD_PRINT_CHECK:
      if (!v.parameter.empty())
        run.form.printJobs().PrintSampleCheck(firstCharacterNumber(v.parameter));
      break;
    case CAT_CMD_PRINT_FRANK:
      if (!v.parameter.empty())
        run.form.printJobs().PrintSampleFrank(firstCharacterNumber(v.parameter));
      break;
    case CAT_CMD_PRINTER_KNIFE_CUT:
      run.failureLine(MVL_CMD_KnifeCut(handle));
      break;
    case CAT_CMD_GENERATE_TONE:
      run.failureLine(MVL_CMD_GenerateTone(handle));
      break;
    case CAT_CMD_WRITE_REMOTE_DIAGNOSTICS: {
      if (v.parameter.empty()) break;
      std::string text = diagnosticsCode(v.parameter);
      // Code 123 with additional data abc becomes 123 "abc".
      if (!v.additionalData.empty()) text += " \"" + v.additionalData + "\"";
      run.failureLine(MVL_CMD_WriteRemoteDiagnostics(handle, CMvlString(text.c_str())));
      break;
    }
    case CAT_CMD_READ_REMOTE_DIAGNOSTICS: {
      if (v.parameter.empty()) break;
      // This block carries no connection header.
      MVL_REQUEST* b = run.block(WM_MVL_DIAGNOSTICS, false);
      run.blockFailureLine(b, MVL_CMD_ReadRemoteDiagnostics(
                                  handle, CMvlString(diagnosticsCode(v.parameter).c_str()), b));
      break;
    }
    case CAT_CMD_SELECT_RECEIPT_STATION:
      run.failureLine(MVL_CMD_SelectReceiptStation(handle));
      break;
    case CAT_CMD_SELECT_SLIP_STATION:
      run.failureLine(MVL_CMD_SelectSlipStation(handle));
      break;
    case CAT_CMD_RESET_PRINTER:
      run.failureLine(MVL_CMD_ResetPrinter(handle));
      break;
    default:
      break;
  }
}

// Entries 400 to 402.
void runRealTimeEntry(EntryRun& run) {
  const int handle = run.handle;
  const FormValues& v = run.v;
  switch (v.code) {
    case CAT_RT_SEND_REAL_TIME_REQUEST:
      if (v.parameter.empty()) break;
      run.failureLine(MVL_RT_SendRealTimeRequest(
          handle, static_cast<short>(firstCharacterNumber(v.parameter))));
      break;
    case CAT_RT_SEND_REAL_TIME_STATUS: {
      if (v.parameter.empty()) break;
      MVL_REQUEST* b = run.block(WM_MVL_REAL_TIME_STATUS, true);
      run.blockFailureLine(
          b, MVL_RT_SendRealTimeStatus(handle,
                                       static_cast<short>(firstCharacterNumber(v.parameter)), b));
      break;
    }
    case CAT_RT_SEND_REAL_TIME_PRINTER_STATUS: {
      MVL_REQUEST* b = run.block(WM_MVL_REAL_TIME_PRINTER_STATUS, true);
      run.blockFailureLine(b, MVL_RT_SendRealTimePrinterStatus(handle, b));
      break;
    }
    default:
      break;
  }
}

}  // namespace

void CCommandsDlg::FillCommandList() {
  for (const Group& g : kGroups) {
    for (int i = 0; i < g.entries; ++i) {
      // The catalogue code rides in the item's user data, because sorted insertion scatters the
      // rows away from code order.
      auto* item = new QListWidgetItem(QString::fromLatin1(LoadString(g.firstString + i).c_str()));
      item->setData(Qt::UserRole, g.baseCode + i);
      // Rows end up in label order, so commandIndex_ is a row number and not a code.
      appkit::addSorted(commandList_, item);
    }
  }
  // The first line is selected but not chosen: commandCode stays -1.
  QSignalBlocker quiet(commandList_);
  // With signals blocked, selecting row 0 does not run OnSelchangeCommandList.
  commandList_->setCurrentRow(0);
}

void CCommandsDlg::ResetParameterArea() {
  auto* label = controls().as<QLabel>(IDC_PARAMETERS_LABEL);
  // The old parameter entries stay in the list, disabled.
  label->setText(QString::fromLatin1(LoadString(IDS_SELECT_PARSING_STRING).c_str()));
  label->setEnabled(false);
  parameters_->setEnabled(false);
}

void CCommandsDlg::FillParameterList(int firstId, int lastId) {
  auto* label = controls().as<QLabel>(IDC_PARAMETERS_LABEL);
  label->setText(QString::fromLatin1(LoadString(IDS_SELECT_PARSING_STRING).c_str()));
  label->setEnabled(true);
  parameters_->setEnabled(true);
  parameters_->clear();
  // Every id from firstId through lastId, both included, becomes one entry.
  for (int id = firstId; id <= lastId; ++id)
    parameters_->addItem(QString::fromLatin1(LoadString(id).c_str()));
  // The first entry starts out selected, so SendCommand finds a parameter even if the operator
  // picks none.
  parameters_->setCurrentIndex(0);
}

void CCommandsDlg::OnSelchangeCommandList() {
  QListWidgetItem* item = commandList_->currentItem();
  // This runs only for a current item that is also selected.
  if (!item || !item->isSelected()) return;
  commandIndex_ = commandList_->row(item);
  commandCode_ = item->data(Qt::UserRole).toInt();
  bool additional = false, command = false;
  switch (commandCode_) {
    case CAT_MICR_SET_AND_STORE_PARSE_PARAMS:
    case CAT_MICR_SET_PARSE_PARAMS:
      FillParameterList(IDS_PARSE_1, IDS_PARSE_10);
      break;
    case CAT_CMD_WRITE_RAW_DATA:
      // Raw data uses the two text fields instead of the parameter list, which keeps its old
      // entries, disabled.
      controls().control(IDC_PARAMETERS_LABEL)->setEnabled(false);
      parameters_->setEnabled(false);
      additional = command = true;
      break;
    case CAT_CMD_PRINT_CHECK:
    case CAT_CMD_PRINT_FRANK:
      FillParameterList(IDS_FONT_CHOICE_1, IDS_FONT_CHOICE_2);
      break;
    case CAT_CMD_WRITE_REMOTE_DIAGNOSTICS:
      FillParameterList(IDS_DIAG_WRITE_1, IDS_DIAG_WRITE_18);
      additional = true;
      break;
    case CAT_CMD_READ_REMOTE_DIAGNOSTICS:
      FillParameterList(IDS_DIAG_READ_1, IDS_DIAG_READ_11);
      break;
    case CAT_RT_SEND_REAL_TIME_REQUEST:
      FillParameterList(IDS_RT_REQUEST_1, IDS_RT_REQUEST_3);
      break;
    case CAT_RT_SEND_REAL_TIME_STATUS:
      FillParameterList(IDS_RT_STATUS_1, IDS_RT_STATUS_6);
      break;
    default:
      // Entries without parameters reset the label text and disable both the label and the list.
      ResetParameterArea();
      break;
  }
  // Only raw data enables both text fields, write diagnostics enables the additional field alone,
  // and every other entry disables both.
  for (int id : {IDC_ADDITIONAL_DATA, IDC_ADDITIONAL_DATA_LABEL})
    controls().control(id)->setEnabled(additional);
  for (int id : {IDC_COMMAND_DATA, IDC_COMMAND_DATA_LABEL})
    controls().control(id)->setEnabled(command);
}

// This runs on a test thread with that thread's connection handle. Everything the entry needs from
// the form is read first, in one GUI call.
void CCommandsDlg::SendCommand(int handle) {
  FormValues v;
  appkit::callOnGui([&] {
    v.code = commandCode_;
    if (parameters_->currentIndex() >= 0)
      v.parameter = parameters_->itemText(parameters_->currentIndex()).toStdString();
    v.commandData = controls().as<QLineEdit>(IDC_COMMAND_DATA)->text().toStdString();
    v.additionalData = controls().as<QLineEdit>(IDC_ADDITIONAL_DATA)->text().toStdString();
    if (device_->currentIndex() >= 0)
      v.device = device_->itemText(device_->currentIndex()).toStdString();
  });
  if (v.code < 0) return;  // no command chosen
  EntryRun run{*this, handle, std::move(v)};
  // The hundreds are the entry's group (a code in no row does nothing).
  switch (run.v.code / 100) {
    // By the groups' numbering, code 7 goes to the MICR entries, 105 to status, 205 to printer
    // commands and 401 to real time.
    case CAT_MICR_READ_AND_EJECT / 100:
      runMicrEntry(run);
      break;
    case CAT_STAT_GET_MODEL_ID / 100:
      runStatusEntry(run);
      break;
    case CAT_CMD_OPEN_CASH_DRAWER / 100:
      runPrinterCommand(run);
      break;
    case CAT_RT_SEND_REAL_TIME_REQUEST / 100:
      runRealTimeEntry(run);
      break;
    default:
      break;
  }
}
