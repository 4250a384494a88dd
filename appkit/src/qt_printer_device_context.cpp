// Device contexts of CUPS queues (driver name "cups"), through Qt's print support: Qt makes the
// document (PDF) and hands it to the queue when the document ends.
#include "qt_printer_device_context.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>

#include "appkit/device_context.h"

namespace appkit {
namespace {

// The painter's active state gates every operation. startDoc begins it on the QPrinter, and endDoc
// ends it, at which point Qt hands the finished document to the queue.
class QtPrinterDeviceContext : public DeviceContext {
 public:
  // Only orientation and copies are taken from the mode, each only when its field bit is set. A
  // copy count of zero or less leaves Qt's default in place, and paper size is not applied.
  QtPrinterDeviceContext(const std::string& queue, const std::optional<DeviceMode>& mode)
      : printer_(QPrinter::HighResolution) {
    printer_.setPrinterName(QString::fromStdString(queue));
    if (mode && (mode->publicPart().fields & kFieldOrientation)) {
      printer_.setPageOrientation(mode->publicPart().orientation == kOrientationLandscape
                                      ? QPageLayout::Landscape
                                      : QPageLayout::Portrait);
    }
    if (mode && (mode->publicPart().fields & kFieldCopies) && mode->publicPart().copies > 0) {
      printer_.setCopyCount(mode->publicPart().copies);
    }
  }
  ~QtPrinterDeviceContext() override {
    if (painter_.isActive()) painter_.end();
  }

  int startDoc(const std::string& documentName,
               const std::optional<std::string>& outputFile) override {
    // Starting a document while one is still open fails with 0.
    if (painter_.isActive()) return 0;
    printer_.setDocName(QString::fromStdString(documentName));
    if (outputFile) printer_.setOutputFileName(QString::fromStdString(*outputFile));
    pages_ = 0;
    return painter_.begin(&printer_) ? 1 : 0;  // Qt gives no job id before the document ends
  }
  bool startPage() override {
    if (!painter_.isActive()) return false;
    // Qt opens the first page with the document.
    const bool ok = pages_ == 0 || printer_.newPage();
    ++pages_;
    return ok;
  }
  void selectFont(const LogFont& font) override {
    QFont f(QString::fromStdString(font.face));
    // A negative height counts by its magnitude, and zero becomes 1 pixel.
    f.setPixelSize(std::max(1, std::abs(font.height)));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight, 1, 1000)));
    f.setItalic(font.italic);
    f.setUnderline(font.underline);
    f.setStrikeOut(font.strikeOut);
    // When the font's line height exceeds the height asked for, the pixel size is scaled down by
    // their ratio. For example, asking for 20 with a measured height of 24 gives 20*20/24 = 16.
    if (QFontMetrics m(f, &printer_); m.height() > std::abs(font.height) && font.height != 0) {
      f.setPixelSize(std::max(1, std::abs(font.height) * std::abs(font.height) / m.height()));
    }
    font_ = f;
  }
  bool textOut(int x, int y, std::string_view text) override {
    if (!painter_.isActive()) return false;
    painter_.setFont(font_);
    const QFontMetrics metrics(font_, &printer_);
    // y names the top of the text cell, and adding the ascent turns it into the baseline that
    // drawText expects. The bytes are read as Latin-1.
    painter_.drawText(x, y + metrics.ascent(),
                      QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    return true;
  }
  // Ending a page does no work here; the next startPage opens the following page.
  bool endPage() override { return painter_.isActive(); }
  bool endDoc() override { return painter_.isActive() && painter_.end(); }
  DeviceCaps caps() const override {
    // Both resolutions are the printer's single resolution, and the size is the paintable
    // rectangle in device pixels.
    const QRect page = printer_.pageLayout().paintRectPixels(printer_.resolution());
    return {printer_.resolution(), printer_.resolution(), page.width(), page.height()};
  }

 private:
  QPrinter printer_;
  QPainter painter_;
  QFont font_;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<DeviceContext> makeQtPrinterDeviceContext(const DeviceNames& names,
                                                          const std::optional<DeviceMode>& mode) {
  // Only the device name is looked up. The driver and output fields are not used.
  if (QPrinterInfo::printerInfo(QString::fromStdString(names.device)).isNull()) return nullptr;
  return std::make_unique<QtPrinterDeviceContext>(names.device, mode);
}

}  // namespace appkit
