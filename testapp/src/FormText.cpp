// The form's text printing area on the GUI thread: the text font (Set Font and its three
// labels), Import Text, and the text box's lines as a print job takes them.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>

#include "Commands.h"
#include "Resource.h"

namespace {

// An imported file is read up to this many bytes, and anything after that is dropped.
constexpr std::size_t kImportLimit = 1023;
// This face is used wherever fontFace_ is empty: in the dialog's starting choice, in the applied
// font and in the face label.
constexpr const char* kDefaultFace = "Courier New";

}  // namespace

void CCommandsDlg::OnSetFont() {
  appkit::FontChoice choice;
  // The dialog starts from the values Set Font last applied, so cancelling leaves them as they
  // were.
  choice.face = fontFace_.empty() ? kDefaultFace : fontFace_;
  choice.pointSizeTenths = fontSizeTenths_;
  choice.weight = fontWeight_;
  choice.italic = fontItalic_;
  choice.underline = fontUnderline_;
  choice.strikeOut = fontStrikeOut_;
  // The dialog lists the current printer's own fonts beside the screen's.
  std::unique_ptr<appkit::DeviceContext> printer;
  // A printer context is made only when the hook is set, it returns a pointer, and that optional
  // holds a printer; otherwise chooseFont gets null.
  if (auto* current = hooks_.printerSettings ? hooks_.printerSettings() : nullptr;
      current && *current) {
    printer = appkit::createDeviceContext((*current)->names, (*current)->mode);
  }
  if (!appkit::chooseFont(this, choice, printer.get())) return;  // cancelled: nothing changes
  ApplyFont(choice);
}

void CCommandsDlg::ApplyFont(const appkit::FontChoice& choice) {
  fontWeight_ = choice.weight;
  fontSizeTenths_ = choice.pointSizeTenths;
  // This is whole points, truncated: 125 tenths give 12.
  fontPoints_ = fontSizeTenths_ / 10;
  // Each flag is stored as 0 or 1 because ShowFont tests it against 1.
  fontItalic_ = choice.italic ? 1 : 0;
  fontUnderline_ = choice.underline ? 1 : 0;
  fontStrikeOut_ = choice.strikeOut ? 1 : 0;
  fontFace_ = choice.face;
  const std::string faceUsed = fontFace_.empty() ? kDefaultFace : fontFace_;

  // For example, 12 points at 96 pixels per inch give 12 * 96 / 72 = 16, and 10 points give 960 /
  // 72 = 13 after integer division. Print jobs copy this description later through TextTarget.
  appkit::LogFont description;
  description.height = fontPoints_ * pixelsPerInch_ / 72;  // a cell height in display units
  description.weight = fontWeight_;
  description.italic = fontItalic_;
  description.underline = fontUnderline_;
  description.strikeOut = fontStrikeOut_;
  description.face = faceUsed;
  textFontDescription_ = description;

  auto font = std::make_unique<QFont>(QString::fromStdString(faceUsed));
  // A size under 8 tenths gives 0 points and height 0, which is raised to 1 because a pixel size
  // must be positive.
  font->setPixelSize(std::max(1, description.height));
  // The weight is clamped into the 1 to 1000 range of QFont weights before the cast.
  font->setWeight(static_cast<QFont::Weight>(std::clamp(fontWeight_, 1, 1000)));
  font->setItalic(fontItalic_);
  font->setUnderline(fontUnderline_);
  font->setStrikeOut(fontStrikeOut_);
  text_->setFont(*font);
  // The text box already holds its own copy, and the previous font is released only at this point.
  textFont_ = std::move(font);

  controls().as<QLabel>(IDC_FONT_NAME)->setText(QString::fromStdString(faceUsed));
  ShowFont();
}

void CCommandsDlg::ShowFont() {
  controls().as<QLabel>(IDC_FONT_SIZE)->setText(QString::number(fontPoints_));
  std::string style;
  if (fontItalic_ == 1) style += "Italic ";
  if (fontUnderline_ == 1) style += "Underline ";
  if (fontStrikeOut_ == 1) style += "Strikeout ";
  // Words follow a fixed order, each with a trailing space: italic with weight 700 shows "Italic
  // Bold ".
  if (fontWeight_ >= 600) style += "Bold ";
  controls().as<QLabel>(IDC_FONT_STYLE)->setText(QString::fromStdString(style));
}

void CCommandsDlg::OnImportText() {
  const auto name = appkit::openFileName(this, "Import Text", "Text Files (*.txt)");
  if (!name) return;
  ImportTextFrom(*name);
}

void CCommandsDlg::ImportTextFrom(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return;  // as the program always did: no message
  // A failed or empty read returns here and leaves the text box as it was.
  const QByteArray bytes = file.read(kImportLimit);
  if (bytes.isEmpty()) return;
  // The text ends at the first zero byte, as a terminated buffer does.
  const qsizetype end = bytes.indexOf('\0');
  // For the bytes "ab", then zero, then "cd", the text is "ab".
  const QByteArray text = end < 0 ? bytes : bytes.left(end);
  // Replaces the whole content without an undo step.
  const bool undo = text_->isUndoRedoEnabled();
  text_->setUndoRedoEnabled(false);
  // Latin-1 turns each byte into one character, so multi-byte encodings are not decoded.
  text_->setPlainText(QString::fromLatin1(text));
  text_->setUndoRedoEnabled(undo);
}

// Each paragraph is laid out again on the GUI thread with the box's font and width, and each
// visual line becomes one entry.
std::vector<std::string> CCommandsDlg::TextLines() {
  std::vector<std::string> lines;
  appkit::callOnGui([&] {
    QTextDocument* document = text_->document();
    const QFont font = text_->font();
    const bool wraps = text_->lineWrapMode() != QPlainTextEdit::NoWrap;
    // This is the width left inside the viewport after the document margin on both sides.
    const qreal width = text_->viewport()->width() - 2 * document->documentMargin();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      const QString text = block.text();
      QTextLayout layout(text, font);
      QTextOption option = document->defaultTextOption();
      // Without wrapping, a paragraph yields a single line however long it is.
      if (!wraps) option.setWrapMode(QTextOption::NoWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      int count = 0;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width is at least 1, so a viewport with no width still gets a positive line width.
        line.setLineWidth(std::max<qreal>(1, width));
        // Characters outside Latin-1 cannot be kept in these bytes.
        lines.push_back(text.mid(line.textStart(), line.textLength()).toLatin1().toStdString());
        ++count;
      }
      layout.endLayout();
      if (count == 0) lines.emplace_back();  // an empty line still counts
    }
  });
  return lines;
}

// This is read on the GUI thread. The Device selection also updates deviceName_, and with nothing
// selected the last stored name is used.
CPrintJobs::TextTarget CCommandsDlg::TextTarget() {
  CPrintJobs::TextTarget target;
  appkit::callOnGui([&] {
    if (device_->currentIndex() >= 0)
      deviceName_ = device_->itemText(device_->currentIndex()).toStdString();
    // The font description is copied, so a later Set Font does not change a job already under way.
    target = {driverName_, deviceName_, textFontDescription_};
  });
  return target;
}
