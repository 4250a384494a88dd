// The command catalogue: filling the command list, the parameter area of the chosen entry, and
// the dispatcher that runs the entry on a test thread.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "Commands.h"

namespace {

struct Group {
  int baseCode;
  int firstString;
  int entries;
};
// MICR, status, commands, real time. The MICR entries are listed too: their rows are complete.
constexpr Group kGroups[] = {{0, 2124, 12}, {100, 2200, 16}, {200, 2141, 13}, {400, 2064, 3}};

// What the form holds when the dispatcher runs, read at once on the GUI thread.
struct FormValues {
  int code = -1;
  std::string parameter;  // selected entry of the parameter list
  std::string commandData, additionalData;
  std::string device;  // selected Device entry
};

int firstCharacterNumber(const std::string& parameter) {
  return !parameter.empty() && parameter[0] >= '0' && parameter[0] <= '9' ? parameter[0] - '0' : 0;
}

// Characters two to four: the three digits inside the leading quotes.
std::string diagnosticsCode(const std::string& parameter) {
  return parameter.size() > 1 ? parameter.substr(1, 3) : std::string();
}

// One run of a catalogue entry on a test thread: the thread's handle, what the form held, and
// the lines the entries write into the results box.
struct EntryRun {
  CCommandsDlg& form;
  const int handle;
  const FormValues v;

  // A notification block for the entry's answer; with header, the block names this thread's
  // connection as the library's requests expect.
  MVL_REQUEST* block(uint32_t message, bool header) {
    MVL_REQUEST* b = form.NewBlock(message);
    if (b && header) {
      b->handle = handle;
      // The name field holds 47 characters and its terminator.
      const std::size_t n = std::min(v.device.size(), sizeof b->printerName - 1);
      std::memcpy(b->printerName, v.device.data(), n);
      b->threadId = static_cast<uint32_t>(::gettid());  // the system's id of this thread
    }
    return b;
  }
  void errorLine(int result, int text) {
    if (result != 0) form.AppendResult(form.LoadString(text) + " " + std::to_string(result) + "\r\n");
  }
  // A refused call keeps no block: the library will not send its answer.
  void withBlock(MVL_REQUEST* b, int result, int text) {
    if (result != 0) form.ReleaseUnlessAttached(b);
    errorLine(result, text);
  }
  void blockFailureLine(MVL_REQUEST* b, int result) {
    if (result != 0) form.ReleaseUnlessAttached(b);
    failureLine(result);
  }
  void valueLine(int label, int result) {
    form.AppendResult(form.LoadString(label));
    form.AppendResult(result == MVL_E_STATUS_INVALID ? form.LoadString(100) : std::to_string(result));
    form.AppendResult("\r\n");
  }
  void flagLine(int label, int (*query)(int, int*), bool highLow) {
    int out = 0;
    const int result = query(handle, &out);
    form.AppendResult(form.LoadString(label));
    if (result == MVL_E_STATUS_INVALID) {
      form.AppendResult(form.LoadString(100));
    } else if (result != 0) {
      form.AppendResult(std::to_string(result));  // the query failed: its code, not a stale value
    } else {
      form.AppendResult(form.LoadString(out == 1 ? (highLow ? 301 : 259) : (highLow ? 302 : 260)));
    }
    form.AppendResult("\r\n");
  }
  void failureLine(int result) {
    if (result != 0) {
      form.AppendResult(form.LoadString(311) + form.LoadString(259) + " " + std::to_string(result) + "\r\n");
    }
  }
};

// Entries 0 to 9.
void runMicrEntry(EntryRun& run) {
  const int handle = run.handle;
  switch (run.v.code) {
    case 0: {
      MVL_REQUEST* b = run.block(msg::kMicrReadAndEject, false);
      run.withBlock(b, MVL_MICR_ReadAndEject(handle, b), 7019);
      break;
    }
    case 1: {
      MVL_REQUEST* b = run.block(msg::kMicrReRead, true);
      run.withBlock(b, MVL_MICR_ReRead(handle, b), 7021);
      break;
    }
    case 2: {
      MVL_REQUEST* b = run.block(msg::kMicrException, true);
      run.withBlock(b, MVL_MICR_ReadException(handle, b, 22), 7022);
      break;
    }
    case 3: run.errorLine(MVL_MICR_SetAndStoreParseParams(handle, run.v.parameter.c_str()), 7023); break;
    case 4: run.errorLine(MVL_MICR_SetParseParams(handle, run.v.parameter.c_str()), 7024); break;
    case 5: run.errorLine(MVL_MICR_SetException(handle, 22, 14, 14), 7025); break;
    case 6: {
      MVL_REQUEST* b = run.block(msg::kClaim, true);
      run.withBlock(b, MVLSystem_ClaimMICR(handle, b), 7028);
      break;
    }
    case 7: {
      MVL_REQUEST* b = run.block(msg::kRelease, true);
      run.withBlock(b, MVLSystem_ReleaseMICR(handle, b), 7029);
      break;
    }
    case 8: {
      MVL_REQUEST* b = run.block(msg::kClaimNotification, true);
      run.withBlock(b, MVLSystem_RequestClaimedMICRNotification(handle, b, 1), 7031);
      break;
    }
    case 9: run.errorLine(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 0), 7032); break;
    default: break;
  }
}

// Entries 100 to 115: a value, or a flag read as yes/no (high/low for the drawer).
struct ValueEntry {
  int code, label;
  short (*query)(int);
};
constexpr ValueEntry kValueEntries[] = {
    {100, 291, MVL_STAT_GetModelID}, {101, 293, MVL_STAT_GetROMVersion}, {102, 292, MVL_STAT_GetTypeID}};
struct FlagEntry {
  int code, label;
  int (*query)(int, int*);
  bool highLow;
};
constexpr FlagEntry kFlagEntries[] = {
    {103, 300, MVL_STAT_GetCashDrawerStatus, true},
    {104, 303, MVL_STAT_GetMechanicalErrorStatus, false},
    {105, 305, MVL_STAT_IsReceiptPaperLow, false},
    {106, 306, MVL_STAT_IsSlipPaperSelected, false},
    {107, 289, MVL_STAT_IsSlipPresent, false},
    {108, 307, MVL_STAT_IsSlipPaperPrintable, false},
    {109, 304, MVL_STAT_IsReceiptPaperExhausted, false},
    {110, 308, MVL_STAT_IsSlipLeadingEdgePresent, false},
    {111, 309, MVL_STAT_IsSlipTrailingEdgePresent, false},
    {112, 311, MVL_STAT_IsUnrecoverableError, false},
    {113, 310, MVL_STAT_GetHeadOverTemperature, false},
    {114, 312, MVL_STAT_GetKnifeStatus, false},
    {115, 313, MVL_STAT_GetDoorStatus, false},
};

void runStatusEntry(EntryRun& run) {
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
    case 200: run.errorLine(MVL_CMD_OpenCashDrawer(handle), 7026); break;
    case 201: run.errorLine(MVL_CMD_OpenCashDrawer2(handle), 7027); break;
    case 202: {
      if (v.commandData.empty()) {
        run.failureLine(-2);  // nothing to send: no call
        break;
      }
      const std::string data = "\"" + v.commandData + "\"";
      const std::string extra = v.additionalData.empty() ? std::string() : "\"" + v.additionalData + "\"";
      run.failureLine(MVL_CMD_WriteRawData(handle, data.c_str(), extra.c_str()));
      break;
    }
    case 203: run.failureLine(MVL_CMD_ResumePrinter(handle)); break;
    case 204:
      if (!v.parameter.empty()) run.form.PrintSampleCheck(firstCharacterNumber(v.parameter));
      break;
    case 205:
      if (!v.parameter.empty()) run.form.PrintSampleFrank(firstCharacterNumber(v.parameter));
      break;
    case 206: run.failureLine(MVL_CMD_KnifeCut(handle)); break;
    case 207: run.failureLine(MVL_CMD_GenerateTone(handle)); break;
    case 208: {
      if (v.parameter.empty()) break;
      std::string text = diagnosticsCode(v.parameter);
      if (!v.additionalData.empty()) text += " \"" + v.additionalData + "\"";
      run.failureLine(MVL_CMD_WriteRemoteDiagnostics(handle, CMvlString(text.c_str())));
      break;
    }
    case 209: {
      if (v.parameter.empty()) break;
      MVL_REQUEST* b = run.block(msg::kDiagnostics, false);
      run.blockFailureLine(b, MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString(diagnosticsCode(v.parameter).c_str()), b));
      break;
    }
    case 210: run.failureLine(MVL_CMD_SelectReceiptStation(handle)); break;
    case 211: run.failureLine(MVL_CMD_SelectSlipStation(handle)); break;
    case 212: run.failureLine(MVL_CMD_ResetPrinter(handle)); break;
    default: break;
  }
}

// Entries 400 to 402.
void runRealTimeEntry(EntryRun& run) {
  const int handle = run.handle;
  const FormValues& v = run.v;
  switch (v.code) {
    case 400:
      if (v.parameter.empty()) break;
      run.failureLine(MVL_RT_SendRealTimeRequest(handle, static_cast<short>(firstCharacterNumber(v.parameter))));
      break;
    case 401: {
      if (v.parameter.empty()) break;
      MVL_REQUEST* b = run.block(msg::kRealTimeStatus, true);
      run.blockFailureLine(b, MVL_RT_SendRealTimeStatus(handle, static_cast<short>(firstCharacterNumber(v.parameter)), b));
      break;
    }
    case 402: {
      MVL_REQUEST* b = run.block(msg::kRealTimePrinterStatus, true);
      run.blockFailureLine(b, MVL_RT_SendRealTimePrinterStatus(handle, b));
      break;
    }
    default: break;
  }
}

}  // namespace

void CCommandsDlg::FillCommandList() {
  for (const Group& g : kGroups) {
    for (int i = 0; i < g.entries; ++i) {
      auto* item = new QListWidgetItem(QString::fromLatin1(LoadString(g.firstString + i).c_str()));
      item->setData(Qt::UserRole, g.baseCode + i);
      appkit::addSorted(commandList_, item);
    }
  }
  // The first line is selected but not chosen: commandCode stays -1.
  QSignalBlocker quiet(commandList_);
  commandList_->setCurrentRow(0);
}

void CCommandsDlg::ResetParameterArea() {
  auto* label = controls().as<QLabel>(1017);
  label->setText(QString::fromLatin1(LoadString(5012).c_str()));
  label->setEnabled(false);
  parameters_->setEnabled(false);
}

void CCommandsDlg::FillParameterList(int firstId, int lastId) {
  auto* label = controls().as<QLabel>(1017);
  label->setText(QString::fromLatin1(LoadString(5012).c_str()));
  label->setEnabled(true);
  parameters_->setEnabled(true);
  parameters_->clear();
  for (int id = firstId; id <= lastId; ++id) parameters_->addItem(QString::fromLatin1(LoadString(id).c_str()));
  parameters_->setCurrentIndex(0);
}

void CCommandsDlg::OnSelchangeCommandList() {
  QListWidgetItem* item = commandList_->currentItem();
  if (!item || !item->isSelected()) return;
  commandIndex_ = commandList_->row(item);
  commandCode_ = item->data(Qt::UserRole).toInt();
  bool additional = false, command = false;
  switch (commandCode_) {
    case 3:
    case 4: FillParameterList(1100, 1109); break;
    case 202:
      controls().control(1017)->setEnabled(false);
      parameters_->setEnabled(false);
      additional = command = true;
      break;
    case 204:
    case 205: FillParameterList(1420, 1421); break;
    case 208:
      FillParameterList(1200, 1217);
      additional = true;
      break;
    case 209: FillParameterList(1300, 1310); break;
    case 400: FillParameterList(1400, 1402); break;
    case 401: FillParameterList(1410, 1415); break;
    default: ResetParameterArea(); break;
  }
  for (int id : {1042, 1043}) controls().control(id)->setEnabled(additional);
  for (int id : {1044, 1045}) controls().control(id)->setEnabled(command);
}

void CCommandsDlg::SendCommand(int handle) {
  FormValues v;
  appkit::callOnGui([&] {
    v.code = commandCode_;
    if (parameters_->currentIndex() >= 0) v.parameter = parameters_->itemText(parameters_->currentIndex()).toStdString();
    v.commandData = controls().as<QLineEdit>(1044)->text().toStdString();
    v.additionalData = controls().as<QLineEdit>(1042)->text().toStdString();
    if (device_->currentIndex() >= 0) v.device = device_->itemText(device_->currentIndex()).toStdString();
  });
  if (v.code < 0) return;  // no command chosen
  EntryRun run{*this, handle, std::move(v)};
  // The hundreds are the entry's group (a code in no row does nothing).
  switch (run.v.code / 100) {
    case 0: runMicrEntry(run); break;
    case 1: runStatusEntry(run); break;
    case 2: runPrinterCommand(run); break;
    case 4: runRealTimeEntry(run); break;
    default: break;
  }
}
