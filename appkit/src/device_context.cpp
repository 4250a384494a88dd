/*
 * Chooses how device contexts are made and offers a recording one. createDeviceContext uses the
 * override factory when one is set, and otherwise the factory registered for the names' driver;
 * "winspool" and "cups" are registered from the start, and one mutex guards both. Recorder
 * collects RecordedDocument values under its own mutex. A RecordingDeviceContext made by
 * recordingFactory adds one document per startDoc, one page per startPage and one text per textOut
 * to it.
 */
#include "appkit/device_context.h"

#include <map>

#include "qt_printer_device_context.h"
#include "spooler_device_context.h"

namespace appkit {
namespace {

struct Factories {
  std::mutex mutex;
  DeviceContextFactory override;
  std::map<std::string, DeviceContextFactory> drivers{{"winspool", makeSpoolerDeviceContext},
                                                      {"cups", makeQtPrinterDeviceContext}};
};

// Built on first use, so the table exists before any caller touches it.
Factories& factories() {
  static Factories f;
  return f;
}

}  // namespace

std::unique_ptr<DeviceContext> createDeviceContext(const DeviceNames& names,
                                                   const std::optional<DeviceMode>& mode) {
  // The factory is copied under the lock and called after the lock is released, so a factory may
  // itself register drivers without blocking on the mutex.
  DeviceContextFactory make;
  {
    Factories& f = factories();
    std::lock_guard lock(f.mutex);
    if (f.override) {
      make = f.override;
    } else if (auto it = f.drivers.find(names.driver); it != f.drivers.end()) {
      make = it->second;
    }
  }
  // Null when no override is set and the driver has no registered factory.
  return make ? make(names, mode) : nullptr;
}

void setDeviceContextFactory(DeviceContextFactory factory) {
  Factories& f = factories();
  std::lock_guard lock(f.mutex);
  // An empty factory clears the override, since only a non-empty override is used.
  f.override = std::move(factory);
}

void registerDeviceContextDriver(const std::string& driver, DeviceContextFactory factory) {
  Factories& f = factories();
  std::lock_guard lock(f.mutex);
  // Replaces any factory already registered for driver.
  f.drivers[driver] = std::move(factory);
}

DeviceContextFactory driverFactory(const std::string& driver) {
  Factories& f = factories();
  std::lock_guard lock(f.mutex);
  auto it = f.drivers.find(driver);
  return it == f.drivers.end() ? DeviceContextFactory() : it->second;
}

// --- recording ---------------------------------------------------------------------------------

std::vector<RecordedDocument> Recorder::documents() const {
  std::lock_guard lock(mutex_);
  return documents_;
}

std::size_t Recorder::count() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

int Recorder::contexts() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}

void Recorder::countContext() {
  std::lock_guard lock(mutex_);
  ++contexts_;
}

int Recorder::begin(RecordedDocument document) {
  std::lock_guard lock(mutex_);
  documents_.push_back(std::move(document));
  // The index that update takes for this document.
  return static_cast<int>(documents_.size()) - 1;
}

// Ignores an out-of-range index, including -1 from a context with no open document. change runs
// while the mutex is held, so it must not call back into this recorder.
void Recorder::update(int index, const std::function<void(RecordedDocument&)>& change) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && static_cast<std::size_t>(index) < documents_.size())
    change(documents_[static_cast<std::size_t>(index)]);
}

DeviceContextFactory recordingFactory(std::shared_ptr<Recorder> recorder, DeviceCaps caps) {
  // Each context shares ownership of the recorder, and each is counted in contexts() when it is
  // made.
  return [recorder, caps](const DeviceNames& names,
                          const std::optional<DeviceMode>& mode) -> std::unique_ptr<DeviceContext> {
    recorder->countContext();
    return std::make_unique<RecordingDeviceContext>(recorder, names, mode, caps);
  };
}

RecordingDeviceContext::RecordingDeviceContext(std::shared_ptr<Recorder> recorder,
                                               DeviceNames names, std::optional<DeviceMode> mode,
                                               DeviceCaps caps)
    : recorder_(std::move(recorder)),
      names_(std::move(names)),
      mode_(std::move(mode)),
      caps_(caps) {}

int RecordingDeviceContext::startDoc(const std::string& documentName,
                                     const std::optional<std::string>&) {
  if (document_ >= 0) return 0;  // one document at a time
  RecordedDocument document;
  document.printer = names_;
  document.mode = mode_;
  document.name = documentName;
  document_ = recorder_->begin(std::move(document));
  // The index plus one, so the first recorded document gives 1 and a refused start gives 0.
  return document_ + 1;
}

bool RecordingDeviceContext::startPage() {
  if (document_ < 0) return false;
  recorder_->update(document_, [](RecordedDocument& d) { d.pages.emplace_back(); });
  return true;
}

bool RecordingDeviceContext::textOut(int x, int y, std::string_view text) {
  bool drawn = false;
  recorder_->update(document_, [&](RecordedDocument& d) {
    // Text is kept only on a page that is open; without a document the update does nothing and
    // false is returned.
    if (d.pages.empty() || d.pages.back().ended) return;
    d.pages.back().texts.push_back({x, y, std::string(text), font_});
    drawn = true;
  });
  return drawn;
}

bool RecordingDeviceContext::endPage() {
  bool ended = false;
  recorder_->update(document_, [&](RecordedDocument& d) {
    if (d.pages.empty() || d.pages.back().ended) return;
    d.pages.back().ended = true;
    ended = true;
  });
  return ended;
}

bool RecordingDeviceContext::endDoc() {
  if (document_ < 0) return false;
  recorder_->update(document_, [](RecordedDocument& d) { d.ended = true; });
  // Pages left open stay unended, and the next startDoc begins a new recorded document.
  document_ = -1;
  return true;
}

}  // namespace appkit
