// The form's printing: the text font and Import Text on the main thread, and the print jobs
// (the text page, the sample cheque and franking) on a test thread.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cstdio>
#include <cstring>

#include "Commands.h"

namespace {

constexpr int kDocumentName = 7034;
constexpr int kNoSettings = 7045;
constexpr int kNoFrankingFile = 7046;
constexpr int kAppTitle = 57344;
constexpr std::size_t kImportLimit = 1023;
constexpr std::size_t kLineLimit = 255;  // characters of one printed line
constexpr std::size_t kFrankingFileLimit = 1024;
constexpr const char* kDefaultFace = "Courier New";
constexpr const char* kFrankingFile = "frnkinfo.dat";

const std::string kBlanks(35, ' ');

// The two fonts of the samples; heights in the printer's device units.
std::optional<appkit::LogFont> sampleFont(int choice) {
  appkit::LogFont font;
  font.weight = 400;
  if (choice == 1) {
    font.height = 9;
    font.face = "CP 437 (13.9 CPI)";
  } else if (choice == 2) {
    font.height = 12;
    font.face = "Times New Roman";
  } else {
    return std::nullopt;
  }
  return font;
}

}  // namespace

// --- font and text (main thread) ----------------------------------------------------------------

void CCommandsDlg::OnSetFont() {
  appkit::FontChoice choice;
  choice.face = fontFace_.empty() ? kDefaultFace : fontFace_;
  choice.pointSizeTenths = fontSizeTenths_;
  choice.weight = fontWeight_;
  choice.italic = fontItalic_;
  choice.underline = fontUnderline_;
  choice.strikeOut = fontStrikeOut_;
  // The dialog lists the current printer's own fonts beside the screen's.
  std::unique_ptr<appkit::DeviceContext> printer;
  if (auto* current = hooks_.printerSettings ? hooks_.printerSettings() : nullptr; current && *current) {
    printer = appkit::createDeviceContext((*current)->names, (*current)->mode);
  }
  if (!appkit::chooseFont(this, choice, printer.get())) return;  // cancelled: nothing changes
  ApplyFont(choice);
}

void CCommandsDlg::ApplyFont(const appkit::FontChoice& choice) {
  fontWeight_ = choice.weight;
  fontSizeTenths_ = choice.pointSizeTenths;
  fontPoints_ = fontSizeTenths_ / 10;
  fontItalic_ = choice.italic ? 1 : 0;
  fontUnderline_ = choice.underline ? 1 : 0;
  fontStrikeOut_ = choice.strikeOut ? 1 : 0;
  fontFace_ = choice.face;
  const std::string faceUsed = fontFace_.empty() ? kDefaultFace : fontFace_;

  appkit::LogFont description;
  description.height = fontPoints_ * pixelsPerInch_ / 72;  // a cell height in display units
  description.weight = fontWeight_;
  description.italic = fontItalic_;
  description.underline = fontUnderline_;
  description.strikeOut = fontStrikeOut_;
  description.face = faceUsed;
  textFontDescription_ = description;

  auto font = std::make_unique<QFont>(QString::fromStdString(faceUsed));
  font->setPixelSize(std::max(1, description.height));
  font->setWeight(static_cast<QFont::Weight>(std::clamp(fontWeight_, 1, 1000)));
  font->setItalic(fontItalic_);
  font->setUnderline(fontUnderline_);
  font->setStrikeOut(fontStrikeOut_);
  text_->setFont(*font);
  textFont_ = std::move(font);

  controls().as<QLabel>(1026)->setText(QString::fromStdString(faceUsed));
  ShowFont();
}

void CCommandsDlg::ShowFont() {
  controls().as<QLabel>(1027)->setText(QString::number(fontPoints_));
  std::string style;
  if (fontItalic_ == 1) style += "Italic ";
  if (fontUnderline_ == 1) style += "Underline ";
  if (fontStrikeOut_ == 1) style += "Strikeout ";
  if (fontWeight_ >= 600) style += "Bold ";
  controls().as<QLabel>(1028)->setText(QString::fromStdString(style));
}

void CCommandsDlg::OnImportText() {
  const auto name = appkit::openFileName(this, "Import Text", "Text Files (*.txt)");
  if (!name) return;
  ImportTextFrom(*name);
}

void CCommandsDlg::ImportTextFrom(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return;  // as the program always did: no message
  const QByteArray bytes = file.read(kImportLimit);
  if (bytes.isEmpty()) return;
  // The text ends at the first zero byte, as a terminated buffer does.
  const qsizetype end = bytes.indexOf('\0');
  const QByteArray text = end < 0 ? bytes : bytes.left(end);
  // Replaces the whole content without an undo step.
  const bool undo = text_->isUndoRedoEnabled();
  text_->setUndoRedoEnabled(false);
  text_->setPlainText(QString::fromLatin1(text));
  text_->setUndoRedoEnabled(undo);
}

std::vector<std::string> CCommandsDlg::TextLines() {
  std::vector<std::string> lines;
  appkit::callOnGui([&] {
    QTextDocument* document = text_->document();
    const QFont font = text_->font();
    const bool wraps = text_->lineWrapMode() != QPlainTextEdit::NoWrap;
    const qreal width = text_->viewport()->width() - 2 * document->documentMargin();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      const QString text = block.text();
      QTextLayout layout(text, font);
      QTextOption option = document->defaultTextOption();
      if (!wraps) option.setWrapMode(QTextOption::NoWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      int count = 0;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max<qreal>(1, width));
        lines.push_back(text.mid(line.textStart(), line.textLength()).toLatin1().toStdString());
        ++count;
      }
      layout.endLayout();
      if (count == 0) lines.emplace_back();  // an empty line still counts
    }
  });
  return lines;
}

// --- print jobs (test thread) -------------------------------------------------------------------

void CCommandsDlg::PrintTextJob() {
  std::string driver, device;
  appkit::LogFont font;
  appkit::callOnGui([&] {
    if (device_->currentIndex() >= 0) deviceName_ = device_->itemText(device_->currentIndex()).toStdString();
    driver = driverName_;
    device = deviceName_;
    font = textFontDescription_;  // the job's own copy: Set Font may replace the form's font meanwhile
  });
  std::unique_ptr<appkit::DeviceContext> dc = appkit::createDeviceContext({driver, device, "", false});
  if (!dc) return;
  const int step = font.height;
  const std::vector<std::string> lines = TextLines();
  dc->startDoc(LoadString(kDocumentName), std::nullopt);
  dc->startPage();
  dc->selectFont(font);
  int y = 10;
  for (const std::string& line : lines) {
    dc->textOut(0, y, std::string_view(line).substr(0, std::min(line.size(), kLineLimit)));
    y += step;
  }
  dc->endPage();
  dc->endDoc();
}

void CCommandsDlg::ShowMessage(const std::string& text) {
  appkit::callOnGui([&] { appkit::messageBox(this, text, LoadString(kAppTitle)); });
}

void CCommandsDlg::PrintSample(int fontChoice, const appkit::DeviceMode& settings,
                               const std::function<void(appkit::DeviceContext&, int)>& draw) {
  appkit::DeviceNames names;
  appkit::callOnGui([&] {
    if (auto* printer = hooks_.printerSettings ? hooks_.printerSettings() : nullptr; printer && *printer) {
      names = (*printer)->names;
    }
  });
  const std::optional<appkit::LogFont> font = sampleFont(fontChoice);
  if (!font) return;
  std::unique_ptr<appkit::DeviceContext> dc = appkit::createDeviceContext(names, settings);
  if (!dc) return;
  dc->startDoc(LoadString(kDocumentName), std::nullopt);
  dc->startPage();
  dc->selectFont(*font);
  draw(*dc, font->height);
  dc->endPage();
  dc->endDoc();
}

void CCommandsDlg::PrintSampleCheck(int fontChoice) {
  std::optional<appkit::DeviceMode> settings;
  appkit::callOnGui([&] {
    if (auto* printer = hooks_.printerSettings ? hooks_.printerSettings() : nullptr; printer && *printer) {
      settings = (*printer)->mode;
    }
  });
  if (!settings) {
    ShowMessage(LoadString(kNoSettings));
    return;
  }
  PrintSample(fontChoice, *settings, [](appkit::DeviceContext& dc, int h) {
    dc.textOut(0, 10, kBlanks + "O C T  0 4         9 7");
    dc.textOut(0, 10 + h + 2, "Y O U R  N A M E  H E R E                            1 2 . 6 7");
    dc.textOut(0, 10 + h + 2 + h + 10, "T W E L V E  A N D  6 7 / 1 0 0");
  });
}

void CCommandsDlg::PrintSampleFrank(int fontChoice, const char* micrText) {
  // The operator's settings, kept byte for byte.
  std::optional<std::vector<uint8_t>> kept;
  appkit::callOnGui([&] {
    if (auto* printer = hooks_.printerSettings ? hooks_.printerSettings() : nullptr; printer && *printer) {
      kept = (*printer)->mode.bytes();
    }
  });
  if (!kept) {
    ShowMessage(LoadString(kNoSettings));
    return;
  }
  std::FILE* file = std::fopen(kFrankingFile, "rb");
  if (!file) {
    ShowMessage(LoadString(kNoFrankingFile));
    return;
  }
  // The file's bytes go over the beginning of a copy of the record, never past its end.
  std::vector<uint8_t> image = *kept;
  const std::size_t room = std::min(image.size(), kFrankingFileLimit);
  const std::size_t read = std::fread(image.data(), 1, room, file);
  std::fclose(file);
  std::optional<appkit::DeviceMode> settings = appkit::DeviceMode::fromBytes(image);
  if (!settings) {
    // The file's sizes claim more than the record holds: the record keeps its own sizes.
    std::memcpy(image.data() + offsetof(appkit::DeviceModePublic, size),
                kept->data() + offsetof(appkit::DeviceModePublic, size), 4);
    settings = appkit::DeviceMode::fromBytes(image);
  }
  if (!settings) return;
  (void)read;
  const std::string micr = micrText ? micrText : "";
  const bool withMicr = micrText != nullptr;
  // The job prints with the franking settings; the application's own record is never changed,
  // so the operator's settings stay as they were whatever happens meanwhile.
  PrintSample(fontChoice, *settings, [&](appkit::DeviceContext& dc, int h) {
    std::vector<std::string> lines = {"****************************** ", "FOR DEPOSIT ONLY ",
                                      "Veltrane Incorportated ", "First Federal Savings and Loan",
                                      "Account #    994009876543210 "};
    if (withMicr) {
      lines.push_back("MICR DATA");
      lines.push_back(micr);
    }
    int y = 10;
    for (const std::string& line : lines) {
      y += h;
      dc.textOut(0, y, kBlanks + line);
    }
  });
}
