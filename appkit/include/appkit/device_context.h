// Device contexts of printers: a document of pages with text in logical fonts at device
// coordinates. A program asks createDeviceContext for one by the printer's device names (and
// optionally a device-mode record); which kind it gets depends on the driver name:
//   "winspool"  a printer of the platform spooler: its driver record names the driver that turns
//               pages into the printer's bytes, spooled as a RAW job (printing/)
//   "cups"      a CUPS queue, through Qt's print support
// Tests install a factory of their own (RecordingDeviceContext) to see every drawn line.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/printer_records.h"

namespace appkit {

// A logical font as a program describes it; height is the cell height in device units.
struct LogFont {
  int height = 0;
  int width = 0, escapement = 0, orientation = 0;
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  std::string face;
  bool operator==(const LogFont&) const = default;
};

// A font the printer has itself: it prints text in it from its own character set.
struct PrinterFont {
  std::string face;
  int cellWidth = 0, cellHeight = 0;  // device units
};

struct DeviceCaps {
  int dotsPerInchX = 0, dotsPerInchY = 0;
  int pageWidth = 0, pageHeight = 0;  // printable area in device units
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // A positive job id, or 0 on failure (as starting a document answers).
  virtual int startDoc(const std::string& documentName,
                       const std::optional<std::string>& outputFile) = 0;
  virtual bool startPage() = 0;
  virtual void selectFont(const LogFont& font) = 0;
  // 8-bit text with its cell's top-left corner at (x, y).
  virtual bool textOut(int x, int y, std::string_view text) = 0;
  virtual bool endPage() = 0;
  virtual bool endDoc() = 0;
  virtual DeviceCaps caps() const = 0;
  // The printer's own fonts (a font dialog offers them beside the screen's).
  virtual std::vector<PrinterFont> deviceFonts() const { return {}; }
};

using DeviceContextFactory = std::function<std::unique_ptr<DeviceContext>(
    const DeviceNames& names, const std::optional<DeviceMode>& mode)>;

// nullptr when no device context can be made for the printer (unknown driver or printer).
std::unique_ptr<DeviceContext> createDeviceContext(
    const DeviceNames& names, const std::optional<DeviceMode>& mode = std::nullopt);
// Replaces how device contexts are made (tests); an empty factory restores the default.
void setDeviceContextFactory(DeviceContextFactory factory);
// Registers the maker of one driver name's device contexts (the default factory's table).
void registerDeviceContextDriver(const std::string& driver, DeviceContextFactory factory);
// The registered maker of a driver name's device contexts, empty when there is none.
DeviceContextFactory driverFactory(const std::string& driver);

// What a recording device context saw.
struct DrawnText {
  int x = 0, y = 0;
  std::string text;
  LogFont font;
};
struct RecordedPage {
  std::vector<DrawnText> texts;
  bool ended = false;
};
struct RecordedDocument {
  DeviceNames printer;
  std::optional<DeviceMode> mode;  // as the device context was created with it
  std::string name;
  std::vector<RecordedPage> pages;
  bool ended = false;
};

// The documents of every recording device context made through one Recorder, safe to read from
// another thread while a job runs.
class Recorder {
 public:
  std::vector<RecordedDocument> documents() const;
  std::size_t count() const;
  int contexts() const;  // device contexts made, with or without a document

  // For the device contexts.
  int begin(RecordedDocument document);
  void countContext();
  void update(int index, const std::function<void(RecordedDocument&)>& change);

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedDocument> documents_;
  int contexts_ = 0;
};

// A factory of recording device contexts that feed `recorder`.
DeviceContextFactory recordingFactory(std::shared_ptr<Recorder> recorder,
                                      DeviceCaps caps = {96, 96, 816, 1056});

class RecordingDeviceContext : public DeviceContext {
 public:
  RecordingDeviceContext(std::shared_ptr<Recorder> recorder, DeviceNames names,
                         std::optional<DeviceMode> mode, DeviceCaps caps);
  int startDoc(const std::string& documentName,
               const std::optional<std::string>& outputFile) override;
  bool startPage() override;
  void selectFont(const LogFont& font) override { font_ = font; }
  bool textOut(int x, int y, std::string_view text) override;
  bool endPage() override;
  bool endDoc() override;
  DeviceCaps caps() const override { return caps_; }

 private:
  std::shared_ptr<Recorder> recorder_;
  DeviceNames names_;
  std::optional<DeviceMode> mode_;
  DeviceCaps caps_;
  LogFont font_;
  int document_ = -1;
};

}  // namespace appkit
