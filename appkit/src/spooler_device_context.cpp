/*
 * Builds device contexts that print to a spooler printer. driverOf finds the printer's driver
 * record, reads and parses its model data file and looks up the encode entry point in the driver
 * module. makeSpoolerDeviceContext picks the station and wraps all this in a SpoolerDeviceContext.
 * Between startDoc and endDoc, each startPage, textOut and endPage round collects text in a
 * PageBuilder, which keeps device-font text as text and turns other fonts into 1-bit images.
 * endPage passes the page to encodeWith and writes the bytes to the open RAW job.
 */
#include "spooler_device_context.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "rasdd.h"

namespace appkit {
namespace {

// The bit in the device mode's fields mask that stationFor checks before it reads defaultSource;
// without it the mode's source is ignored.
constexpr uint32_t kFieldDefaultSource = 0x00000200;
// caps() reports this as the page height, whatever the station.
constexpr int kPageHeight = 16384;  // the longest receipt or slip the printer keeps

namespace spl = platform::spooler;

// The printer's driver as its driver record names it: the model data file (read here) and the
// driver module that turns pages into the printer's bytes (loaded from the driver directory).
struct Driver {
  std::string modelText;
  printing::ModelData model;
  std::shared_ptr<platform::Module> module;
  VtDriverEncodePageFn encode = nullptr;
  uint32_t loadError = 0;  // why the module is unusable: the document start fails with it
  std::string why;
};

// Returns nullopt when the printer, the driver list, a record matching the printer's driver name,
// its data file, the driver directory, the file read or the parse fails. A module that fails to
// load or lacks the entry still yields a Driver, with encode null and loadError and why set, so
// the failure surfaces at startDoc.
std::optional<Driver> driverOf(const std::string& printerName) {
  spl::PrinterInfo2 printer;
  if (!spl::getPrinter(printerName, &printer)) return std::nullopt;
  std::vector<spl::DriverInfo3> drivers;
  if (!spl::enumPrinterDrivers(spl::kEnvironment, &drivers)) return std::nullopt;
  auto record = std::find_if(drivers.begin(), drivers.end(), [&](const spl::DriverInfo3& d) {
    return d.name == printer.driverName;
  });
  std::string directory;
  if (record == drivers.end() || record->dataFile.empty() ||
      !spl::getPrinterDriverDirectory(spl::kEnvironment, &directory)) {
    return std::nullopt;
  }
  // The spooler keeps a driver's files in its version's subdirectory.
  directory += "\\" + std::to_string(record->version);
  Driver driver;
  {
    // The whole file is read as binary and kept as text, because every encode call is passed
    // modelText again.
    std::ifstream in(platform::hostPath(directory + "\\" + record->dataFile), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    driver.modelText = text.str();
  }
  printing::ModelParse parsed = printing::parseModelData(driver.modelText);
  if (!parsed.model) return std::nullopt;
  driver.model = std::move(*parsed.model);
  // On failure module stays null and why holds the loader's message.
  driver.module = platform::Module::load(directory, record->driverPath, &driver.why);
  if (driver.module) {
    driver.encode =
        reinterpret_cast<VtDriverEncodePageFn>(driver.module->entry(VT_DRIVER_ENCODE_PAGE_ENTRY));
    if (!driver.encode) driver.why = record->driverPath + " has no " + VT_DRIVER_ENCODE_PAGE_ENTRY;
  }
  // Covers both a failed load and a missing entry; the error is whatever lastError holds after the
  // last of those calls.
  if (!driver.encode) driver.loadError = platform::lastError();
  return driver;
}

// One page through the driver's entry point.
bool encodeWith(const Driver& driver, const printing::Page& page, std::vector<uint8_t>* bytes) {
  // The driver's arrays point into page's strings and bit buffers, so page must stay alive and
  // unchanged until encode returns.
  std::vector<VtPageText> texts;
  texts.reserve(page.texts.size());
  for (const printing::PageText& t : page.texts)
    texts.push_back({t.x, t.y, t.font, t.text.c_str()});
  std::vector<VtPageImage> images;
  images.reserve(page.images.size());
  for (const printing::PageImage& i : page.images)
    images.push_back({i.x, i.y, i.widthBytes, i.height, i.bits.data()});
  // The driver takes the station as a number: 1 for Slip, 0 for anything else.
  const int station = page.station == printing::Station::Slip ? 1 : 0;
  // Text and images take about their own size; a second call when the driver asks for more.
  std::size_t size = 64;
  for (const printing::PageText& t : page.texts) size += t.text.size() + 8;
  for (const printing::PageImage& i : page.images) size += i.bits.size() + 16;
  // rc 0 means success and size holds the bytes used; rc 2 means too small and size holds what is
  // needed, so the buffer grows once and the call repeats. Any other rc, or a second 2, fails with
  // bytes emptied.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bytes->resize(size);
    const int rc = driver.encode(driver.modelText.c_str(), station, texts.data(), texts.size(),
                                 images.data(), images.size(), bytes->data(), &size);
    if (rc == 0) {
      bytes->resize(size);
      return true;
    }
    if (rc != 2) break;
  }
  bytes->clear();
  return false;
}

// started_ is true from a successful startDoc to endDoc and handle_ is open only then; inPage_
// marks a page between startPage and endPage.
class SpoolerDeviceContext : public DeviceContext {
 public:
  SpoolerDeviceContext(std::string printer, Driver driver, printing::Station station)
      : printer_(std::move(printer)),
        driver_(std::move(driver)),
        builder_(driver_.model, station) {}
  // An unfinished document is ended, so a context dropped mid-job still closes the printer.
  ~SpoolerDeviceContext() override {
    if (started_) endDoc();
  }

  // Returns the spooler's job number, or 0 on failure; a second call during a document also
  // returns 0 and leaves the running job alone.
  int startDoc(const std::string& documentName,
               const std::optional<std::string>& outputFile) override {
    if (started_) return 0;
    if (!driver_.encode) {  // nothing is spooled without a driver that can make the bytes
      platform::setLastError(driver_.loadError);
      return 0;
    }
    if (!spl::openPrinter(printer_, &handle_)) return 0;
    uint32_t job = 0;
    // The RAW datatype makes the spooler pass the driver's bytes to the printer untranslated.
    if (!spl::startDocPrinter(handle_, {documentName, outputFile, "RAW"}, &job)) {
      closeKeepingError();
      return 0;
    }
    started_ = true;
    return static_cast<int>(job);
  }
  bool startPage() override {
    if (!started_ || inPage_) return false;
    inPage_ = spl::startPagePrinter(handle_);
    return inPage_;
  }
  // Allowed outside a page; the builder keeps the font for later pages as well.
  void selectFont(const LogFont& font) override { builder_.selectFont(font); }
  bool textOut(int x, int y, std::string_view text) override {
    if (!inPage_) return false;
    builder_.textOut(x, y, text);
    return true;
  }
  // inPage_ is cleared first and the builder's page is taken even if encoding fails, so the next
  // page starts empty.
  bool endPage() override {
    if (!inPage_) return false;
    inPage_ = false;
    std::vector<uint8_t> bytes;
    uint32_t written = 0;
    const bool ok = encodeWith(driver_, builder_.take(), &bytes) &&
                    spl::writePrinter(handle_, bytes, &written) && written == bytes.size();
    // endPagePrinter is called first, so the spooler page is closed even when encoding or writing
    // failed; the result is false if either side failed.
    return spl::endPagePrinter(handle_) && ok;
  }
  bool endDoc() override {
    if (!started_) return false;
    // The open page's own result is ignored; only the document end decides what endDoc returns.
    if (inPage_) endPage();
    // Cleared before the spooler calls so a failed end is not retried by the destructor.
    started_ = false;
    const bool ok = spl::endDocPrinter(handle_);
    if (!ok) {
      closeKeepingError();
      return false;
    }
    return spl::closePrinter(handle_);
  }
  DeviceCaps caps() const override {
    return {driver_.model.resolution, driver_.model.resolution, builder_.pageWidth(), kPageHeight};
  }
  std::vector<PrinterFont> deviceFonts() const override {
    std::vector<PrinterFont> fonts;
    for (const printing::DeviceFont& f : driver_.model.fonts)
      fonts.push_back({f.face, f.cellWidth, f.cellHeight});
    return fonts;
  }

 private:
  // Closes the printer after a failed call; the caller sees that call's error.
  void closeKeepingError() {
    // closePrinter may overwrite the last error, so the failing call's error is saved and put back
    // after it.
    const uint32_t error = platform::lastError();
    static_cast<void>(spl::closePrinter(handle_));
    platform::setLastError(error);
  }

  std::string printer_;
  Driver driver_;
  // Holds a reference to driver_.model; declared after driver_ so it is built from the moved-in
  // driver and not from the argument.
  PageBuilder builder_;
  spl::Printer handle_;
  bool started_ = false, inPage_ = false;
};

}  // namespace

printing::Station stationFor(const printing::ModelData& model,
                             const std::optional<DeviceMode>& mode) {
  // The source counts only when the fields mask marks it as set and the model maps it to a
  // station.
  if (mode && (mode->publicPart().fields & kFieldDefaultSource)) {
    if (const printing::StationData* s = model.stationForSource(mode->publicPart().defaultSource))
      return s->station;
  }
  // Requires the model to list at least one station.
  return model.stations.front().station;
}

// Returns nullptr only when driverOf fails; a driver without a usable encoder still gives a
// context whose startDoc fails.
std::unique_ptr<DeviceContext> makeSpoolerDeviceContext(const DeviceNames& names,
                                                        const std::optional<DeviceMode>& mode) {
  std::optional<Driver> driver = driverOf(names.device);
  if (!driver) return nullptr;
  const printing::Station station = stationFor(driver->model, mode);
  return std::make_unique<SpoolerDeviceContext>(names.device, std::move(*driver), station);
}

PageBuilder::PageBuilder(const printing::ModelData& model, printing::Station station)
    : model_(model), station_(station) {
  const printing::StationData* s = model.station(station);
  // A station the model does not know gives width 0, and textOut then drops every text at x ≥ 0.
  width_ = s ? s->width : 0;
  page_.station = station;
}

void PageBuilder::selectFont(const LogFont& font) {
  font_ = font;
  // deviceFont_ is null when the face is not one of the model's device fonts; textOut then draws
  // the text as an image.
  deviceFont_ = model_.font(font.face);
}

void PageBuilder::textOut(int x, int y, std::string_view text) {
  // Empty text, text starting at or past the right edge and text above the page are dropped.
  if (text.empty() || x >= width_ || y < 0) return;
  if (deviceFont_) {
    page_.texts.push_back({x, y, deviceFont_->number, std::string(text)});
    return;
  }
  // Any other font: the text as the printer's dots, its cell's top at y.
  const int cell = std::max(1, std::abs(font_.height));
  QFont font(QString::fromStdString(font_.face));
  font.setPixelSize(cell);
  font.setWeight(static_cast<QFont::Weight>(std::clamp(font_.weight, 1, 1000)));
  font.setItalic(font_.italic);
  font.setUnderline(font_.underline);
  font.setStrikeOut(font_.strikeOut);
  font.setStyleStrategy(QFont::NoAntialias);
  // Example: a 24-dot cell whose font measures 28 dots high is redrawn at 24 * 24 / 28 = 20
  // pixels.
  if (QFontMetrics m(font); m.height() > cell) {  // a cell height, not an em: fit the cell
    font.setPixelSize(std::max(1, cell * cell / m.height()));
  }
  const QFontMetrics metrics(font);
  // Each byte of text is taken as one Latin-1 character.
  const QString string = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  // One extra column for the last glyph, clipped at the right edge: advance 100 at x 200 on a
  // 264-dot station gives min(101, 64) = 64.
  const int width = std::min(metrics.horizontalAdvance(string) + 1, width_ - std::max(0, x));
  if (width <= 0) return;
  QImage image(width, cell, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    // The baseline sits at the ascent, so the cell's top lands at row 0, which is y on the page.
    painter.drawText(0, metrics.ascent(), string);
  }
  printing::PageImage dots;
  dots.x = x;
  dots.y = y;
  // Rows are padded to whole bytes: 13 columns take 2 bytes per row.
  dots.widthBytes = (width + 7) / 8;
  dots.height = cell;
  dots.bits.assign(static_cast<std::size_t>(dots.widthBytes) * static_cast<std::size_t>(cell), 0);
  bool ink = false;
  for (int row = 0; row < cell; ++row) {
    const uchar* line = image.constScanLine(row);
    for (int col = 0; col < width; ++col) {
      // Pixels darker than mid-grey become dots, packed leftmost first: column 9 sets bit 0x40 of
      // the row's second byte.
      if (line[col] < 128) {
        dots.bits[static_cast<std::size_t>(row * dots.widthBytes + col / 8)] |=
            static_cast<uint8_t>(0x80 >> (col % 8));
        ink = true;
      }
    }
  }
  // An image with no dots, as from spaces, is not added to the page.
  if (ink) page_.images.push_back(std::move(dots));
}

printing::Page PageBuilder::take() {
  printing::Page page = std::move(page_);
  // The fresh page keeps the builder's station; the font choice is not reset.
  page_ = {};
  page_.station = station_;
  return page;
}

}  // namespace appkit
