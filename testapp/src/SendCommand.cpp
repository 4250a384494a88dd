// The command catalogue: filling the command list, the parameter area of the chosen entry, and
// the dispatcher that runs the entry on a test thread.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <unistd.h>

#include <cstring>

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

  auto block = [&](uint32_t message, bool header) {
    MVL_REQUEST* b = NewBlock(message);
    if (b && header) {
      b->handle = handle;
      // The name field holds 47 characters and its terminator.
      const std::size_t n = std::min(v.device.size(), sizeof b->printerName - 1);
      std::memcpy(b->printerName, v.device.data(), n);
      b->threadId = static_cast<uint32_t>(::gettid());  // the system's id of this thread
    }
    return b;
  };
  auto errorLine = [&](int result, int text) {
    if (result != 0) AppendResult(LoadString(text) + " " + std::to_string(result) + "\r\n");
  };
  auto withBlock = [&](MVL_REQUEST* b, int result, int text) {
    if (result != 0) ReleaseUnlessAttached(b);
    errorLine(result, text);
  };
  auto valueLine = [&](int label, int result) {
    AppendResult(LoadString(label));
    AppendResult(result == MVL_E_STATUS_INVALID ? LoadString(100) : std::to_string(result));
    AppendResult("\r\n");
  };
  auto flagLine = [&](int label, int (*query)(int, int*), bool highLow) {
    int out = 0;
    const int result = query(handle, &out);
    AppendResult(LoadString(label));
    if (result == MVL_E_STATUS_INVALID) {
      AppendResult(LoadString(100));
    } else if (result != 0) {
      AppendResult(std::to_string(result));  // the query failed: its code, not a stale value
    } else {
      AppendResult(LoadString(out == 1 ? (highLow ? 301 : 259) : (highLow ? 302 : 260)));
    }
    AppendResult("\r\n");
  };
  auto failureLine = [&](int result) {
    if (result != 0) AppendResult(LoadString(311) + LoadString(259) + " " + std::to_string(result) + "\r\n");
  };

  switch (v.code) {
    case 0: {
      MVL_REQUEST* b = block(msg::kMicrReadAndEject, false);
      withBlock(b, MVL_MICR_ReadAndEject(handle, b), 7019);
      break;
    }
    case 1: {
      MVL_REQUEST* b = block(msg::kMicrReRead, true);
      withBlock(b, MVL_MICR_ReRead(handle, b), 7021);
      break;
    }
    case 2: {
      MVL_REQUEST* b = block(msg::kMicrException, true);
      withBlock(b, MVL_MICR_ReadException(handle, b, 22), 7022);
      break;
    }
    case 3: errorLine(MVL_MICR_SetAndStoreParseParams(handle, v.parameter.c_str()), 7023); break;
    case 4: errorLine(MVL_MICR_SetParseParams(handle, v.parameter.c_str()), 7024); break;
    case 5: errorLine(MVL_MICR_SetException(handle, 22, 14, 14), 7025); break;
    case 6: {
      MVL_REQUEST* b = block(msg::kClaim, true);
      withBlock(b, MVLSystem_ClaimMICR(handle, b), 7028);
      break;
    }
    case 7: {
      MVL_REQUEST* b = block(msg::kRelease, true);
      withBlock(b, MVLSystem_ReleaseMICR(handle, b), 7029);
      break;
    }
    case 8: {
      MVL_REQUEST* b = block(msg::kClaimNotification, true);
      withBlock(b, MVLSystem_RequestClaimedMICRNotification(handle, b, 1), 7031);
      break;
    }
    case 9: errorLine(MVLSystem_RequestClaimedMICRNotification(handle, nullptr, 0), 7032); break;
    case 100: valueLine(291, MVL_STAT_GetModelID(handle)); break;
    case 101: valueLine(293, MVL_STAT_GetROMVersion(handle)); break;
    case 102: valueLine(292, MVL_STAT_GetTypeID(handle)); break;
    case 103: flagLine(300, MVL_STAT_GetCashDrawerStatus, true); break;
    case 104: flagLine(303, MVL_STAT_GetMechanicalErrorStatus, false); break;
    case 105: flagLine(305, MVL_STAT_IsReceiptPaperLow, false); break;
    case 106: flagLine(306, MVL_STAT_IsSlipPaperSelected, false); break;
    case 107: flagLine(289, MVL_STAT_IsSlipPresent, false); break;
    case 108: flagLine(307, MVL_STAT_IsSlipPaperPrintable, false); break;
    case 109: flagLine(304, MVL_STAT_IsReceiptPaperExhausted, false); break;
    case 110: flagLine(308, MVL_STAT_IsSlipLeadingEdgePresent, false); break;
    case 111: flagLine(309, MVL_STAT_IsSlipTrailingEdgePresent, false); break;
    case 112: flagLine(311, MVL_STAT_IsUnrecoverableError, false); break;
    case 113: flagLine(310, MVL_STAT_GetHeadOverTemperature, false); break;
    case 114: flagLine(312, MVL_STAT_GetKnifeStatus, false); break;
    case 115: flagLine(313, MVL_STAT_GetDoorStatus, false); break;
    case 200: errorLine(MVL_CMD_OpenCashDrawer(handle), 7026); break;
    case 201: errorLine(MVL_CMD_OpenCashDrawer2(handle), 7027); break;
    case 202: {
      if (v.commandData.empty()) {
        failureLine(-2);  // nothing to send: no call
        break;
      }
      const std::string data = "\"" + v.commandData + "\"";
      const std::string extra = v.additionalData.empty() ? std::string() : "\"" + v.additionalData + "\"";
      failureLine(MVL_CMD_WriteRawData(handle, data.c_str(), extra.c_str()));
      break;
    }
    case 203: failureLine(MVL_CMD_ResumePrinter(handle)); break;
    case 204:
      if (!v.parameter.empty()) PrintSampleCheck(firstCharacterNumber(v.parameter));
      break;
    case 205:
      if (!v.parameter.empty()) PrintSampleFrank(firstCharacterNumber(v.parameter));
      break;
    case 206: failureLine(MVL_CMD_KnifeCut(handle)); break;
    case 207: failureLine(MVL_CMD_GenerateTone(handle)); break;
    case 208: {
      if (v.parameter.empty()) break;
      std::string text = diagnosticsCode(v.parameter);
      if (!v.additionalData.empty()) text += " \"" + v.additionalData + "\"";
      failureLine(MVL_CMD_WriteRemoteDiagnostics(handle, CMvlString(text.c_str())));
      break;
    }
    case 209: {
      if (v.parameter.empty()) break;
      MVL_REQUEST* b = block(msg::kDiagnostics, false);
      const int result = MVL_CMD_ReadRemoteDiagnostics(handle, CMvlString(diagnosticsCode(v.parameter).c_str()), b);
      if (result != 0) ReleaseUnlessAttached(b);
      failureLine(result);
      break;
    }
    case 210: failureLine(MVL_CMD_SelectReceiptStation(handle)); break;
    case 211: failureLine(MVL_CMD_SelectSlipStation(handle)); break;
    case 212: failureLine(MVL_CMD_ResetPrinter(handle)); break;
    case 400:
      if (v.parameter.empty()) break;
      failureLine(MVL_RT_SendRealTimeRequest(handle, static_cast<short>(firstCharacterNumber(v.parameter))));
      break;
    case 401: {
      if (v.parameter.empty()) break;
      MVL_REQUEST* b = block(msg::kRealTimeStatus, true);
      const int result =
          MVL_RT_SendRealTimeStatus(handle, static_cast<short>(firstCharacterNumber(v.parameter)), b);
      if (result != 0) ReleaseUnlessAttached(b);
      failureLine(result);
      break;
    }
    case 402: {
      MVL_REQUEST* b = block(msg::kRealTimePrinterStatus, true);
      const int result = MVL_RT_SendRealTimePrinterStatus(handle, b);
      if (result != 0) ReleaseUnlessAttached(b);
      failureLine(result);
      break;
    }
    default: break;  // no command chosen, or a code in no row
  }
}
