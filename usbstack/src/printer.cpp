// The emulated printer-class device and its description files.
#include "usbstack/printer.h"

#include <algorithm>
#include <sstream>

namespace usbstack {

namespace {

// Appends x low byte first, as USB descriptor fields are laid out: 0x0110 appends 0x10, then 0x01.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Strips spaces, tabs and carriage returns at both ends; a string of only those gives an empty
// string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Base 0 lets stoul read decimal, 0x-prefixed hexadecimal and 0-prefixed octal, so "31", "0x1F"
// and "037" all give 31. Trailing characters ("12x") or a value above max fail; so do no digits or
// a value beyond unsigned long, which throw and are caught.
bool parseNumber(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  try {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 0);
    if (used != s.size() || v > max) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Each part is trimmed. Empty parts between separators are kept ("a,,b" gives three parts), but a
// trailing separator adds none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(trim(part));
  return parts;
}

// Spaces are ignored, so "1b 2c" and "1b2c" both give 0x1b, 0x2c. An odd digit count fails before
// out is touched; a bad pair fails with out partly filled. An empty string gives no bytes and
// succeeds.
bool parseHex(const std::string& s, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : s) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned long v;
    if (!parseNumber("0x" + digits.substr(i, 2), 0xFF, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

// One interface with a bulk OUT endpoint 0x01 of 64-byte packets; protocol 2 adds a bulk IN
// endpoint 0x82.
Interface PrinterDescription::printerInterface(uint8_t protocol, uint8_t number,
                                               uint8_t alternate) {
  Interface i;
  i.number = number;
  i.alternate = alternate;
  i.protocol = protocol;
  i.endpoints.push_back({0x01, 2, 64, 0});
  if (protocol == 2) i.endpoints.push_back({0x82, 2, 64, 0});
  return i;
}

PrinterDescription PrinterDescription::bidirectional() {
  PrinterDescription d;
  d.configurations.push_back({1, {printerInterface(2)}});
  return d;
}

namespace {

// number, alternate, class, subclass, protocol, then endpoints as address:bulk or
// address:interrupt. Why the value is refused, or empty.
std::string parseInterface(const std::string& value, Interface* out) {
  // "0, 0, 7, 1, 2, 0x01:bulk, 0x82:bulk" gives interface 0, alternate 0, with two bulk endpoints.
  // Fewer than five fields fail; endpoints are optional.
  auto parts = split(value, ',');
  if (parts.size() < 5)
    return "interface = number, alternate, class, subclass, protocol, endpoints...";
  Interface i;
  unsigned long f[5];
  for (int k = 0; k < 5; ++k) {
    if (!parseNumber(parts[k], 0xFF, &f[k])) return "interface fields are bytes";
  }
  i.number = static_cast<uint8_t>(f[0]);
  i.alternate = static_cast<uint8_t>(f[1]);
  i.interfaceClass = static_cast<uint8_t>(f[2]);
  i.subClass = static_cast<uint8_t>(f[3]);
  i.protocol = static_cast<uint8_t>(f[4]);
  for (size_t k = 5; k < parts.size(); ++k) {
    auto ep = split(parts[k], ':');
    unsigned long address;
    // An address whose low four bits are zero names endpoint 0, the control endpoint, and is
    // refused: 0x80 fails, 0x81 passes.
    if (ep.size() != 2 || !parseNumber(ep[0], 0xFF, &address) || (address & 0x0F) == 0) {
      return "an endpoint is address:bulk or address:interrupt";
    }
    if (ep[1] != "bulk" && ep[1] != "interrupt")
      return "an endpoint is address:bulk or address:interrupt";
    // Bulk endpoints get attributes 2 and interval 0, interrupt ones attributes 3 and interval 10;
    // all have 64-byte packets.
    i.endpoints.push_back({static_cast<uint8_t>(address),
                           static_cast<uint8_t>(ep[1] == "bulk" ? 2 : 3), 64,
                           static_cast<uint8_t>(ep[1] == "bulk" ? 0 : 10)});
  }
  *out = std::move(i);
  return {};
}

// The first interface line replaces the default interface; the lines add up to one
// configuration.
std::string addInterface(PrinterDescription& d, bool& interfaces, const std::string& value) {
  Interface i;
  if (std::string why = parseInterface(value, &i); !why.empty()) return why;
  // parseDescription starts with no configurations, so the one pushed on the first interface line
  // is index 0, which every later line fills; the ninth interface fails.
  if (!interfaces) d.configurations.push_back({1, {}});
  interfaces = true;
  if (d.configurations[0].interfaces.size() >= 8) return "at most 8 interfaces";
  d.configurations[0].interfaces.push_back(i);
  return {};
}

// One key = value line applied to d. Why it is refused, or empty.
std::string applyLine(PrinterDescription& d, bool& interfaces, const std::string& key,
                      const std::string& value) {
  unsigned long n;
  if (key == "vendor" || key == "product-id") {
    if (!parseNumber(value, 0xFFFF, &n)) return "a 16-bit number is expected";
    (key == "vendor" ? d.vendorId : d.productId) = static_cast<uint16_t>(n);
  } else if (key == "manufacturer" || key == "product" || key == "serial") {
    std::optional<std::string> s;
    if (value != "none") s = value;
    // 126 characters keep the descriptor length within a byte: 2 + 2 × 126 = 254.
    if (s && s->size() > 126) return "a string descriptor holds at most 126 characters";
    (key == "manufacturer" ? d.manufacturer : key == "product" ? d.product : d.serialNumber) = s;
  } else if (key == "device-id") {
    d.deviceId = value;
  } else if (key == "device-id-hex") {
    std::vector<uint8_t> bytes;
    if (!parseHex(value, &bytes)) return "hexadecimal bytes are expected";
    // These bytes replace the computed device-ID reply whole, length prefix included.
    d.deviceIdReply = bytes;
  } else if (key == "port-status") {
    if (!parseNumber(value, 0xFF, &n)) return "a byte is expected";
    d.portStatus = static_cast<uint8_t>(n);
  } else if (key == "mode") {
    if (value == "take")
      d.dataMode = DataMode::Take;
    else if (value == "stall")
      d.dataMode = DataMode::Stall;
    else if (value == "nak")
      d.dataMode = DataMode::Nak;
    else
      return "mode is take, stall or nak";
  } else if (key == "nak-ms") {
    // At most one day: 86,400,000 ms.
    if (!parseNumber(value, 24ul * 3600 * 1000, &n)) return "milliseconds are expected";
    d.nakFor = std::chrono::milliseconds(n);
  } else if (key == "read-data") {
    if (value.size() > EmulatedPrinter::kReadBufferSize)
      return "read-data is longer than the printer's buffer";
    // The value's raw characters become the data the printer gives on reads.
    d.readData.assign(value.begin(), value.end());
  } else if (key == "keep-received") {
    if (value != "yes" && value != "no") return "keep-received is yes or no";
    d.keepReceived = value == "yes";
  } else if (key == "interface") {
    return addInterface(d, interfaces, value);
  } else {
    return "unknown key '" + key + "'";
  }
  return {};
}

}  // namespace

bool parseDescription(const std::string& text, PrinterDescription* out, std::string* error) {
  PrinterDescription d;
  bool interfaces = false;
  std::stringstream in(text);
  std::string line;
  int number = 0;
  // A '#' anywhere starts a comment, also inside a value. Error line numbers count every line,
  // blank and comment lines included.
  while (std::getline(in, line)) {
    ++number;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    auto eq = line.find('=');
    std::string why = eq == std::string::npos ? "expected key = value"
                                              : applyLine(d, interfaces, trim(line.substr(0, eq)),
                                                          trim(line.substr(eq + 1)));
    // The first refused line ends the parse and leaves out unchanged.
    if (!why.empty()) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  if (!interfaces) d.configurations.push_back({1, {PrinterDescription::printerInterface(2)}});
  *out = std::move(d);
  return true;
}

EmulatedPrinter::EmulatedPrinter(PrinterDescription description)
    : description_(std::move(description)),
      readData_(description_.readData),
      portStatus_(description_.portStatus),
      mode_(description_.dataMode),
      nakFor_(description_.nakFor) {
  // An empty configuration list falls back to the bidirectional default, so the device descriptor
  // reports one configuration.
  if (description_.configurations.empty())
    description_.configurations = PrinterDescription::bidirectional().configurations;
}

// The 18-byte device descriptor: multi-byte fields are little-endian through put16, and each
// string index is 1, 2 or 3 only when that string is set, else 0. The last byte counts the
// configurations.
std::vector<uint8_t> EmulatedPrinter::deviceDescriptor() const {
  std::vector<uint8_t> d = {18, 1};
  put16(d, 0x0110);
  d.insert(d.end(), {0, 0, 0, 64});
  put16(d, description_.vendorId);
  put16(d, description_.productId);
  put16(d, description_.release);
  d.push_back(description_.manufacturer ? 1 : 0);
  d.push_back(description_.product ? 2 : 0);
  d.push_back(description_.serialNumber ? 3 : 0);
  d.push_back(static_cast<uint8_t>(description_.configurations.size()));
  return d;
}

std::optional<std::vector<uint8_t>> EmulatedPrinter::configurationDescriptor(uint8_t index) const {
  // Selected by position, not by configuration value.
  if (index >= description_.configurations.size()) return std::nullopt;
  const Configuration& c = description_.configurations[index];
  std::vector<uint8_t> d = {9, 2, 0, 0, 0, c.value, 0, 0xC0, 1};
  // Counts distinct interface numbers, so alternate settings of one interface count once:
  // interfaces (0,0) and (0,1) give 1.
  uint8_t numbers = 0;
  std::vector<uint8_t> seen;
  for (const Interface& i : c.interfaces) {
    if (std::find(seen.begin(), seen.end(), i.number) == seen.end()) {
      seen.push_back(i.number);
      ++numbers;
    }
    d.insert(d.end(), {9, 4, i.number, i.alternate, static_cast<uint8_t>(i.endpoints.size()),
                       i.interfaceClass, i.subClass, i.protocol, 0});
    for (const Endpoint& e : i.endpoints) {
      d.insert(d.end(), {7, 5, e.address, e.attributes});
      put16(d, e.maxPacketSize);
      d.push_back(e.interval);
    }
  }
  // The total length is known only once all records are in and is patched little-endian: one
  // interface with two endpoints gives 9 + 9 + 2 × 7 = 32.
  d[2] = static_cast<uint8_t>(d.size() & 0xFF);
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  d[4] = numbers;
  return d;
}

std::optional<std::vector<uint8_t>> EmulatedPrinter::stringDescriptor(uint8_t index,
                                                                      uint16_t) const {
  // Index 0 lists the languages; the requested language id is ignored for every index.
  if (index == 0) return std::vector<uint8_t>{4, 3, 0x09, 0x04};  // the one language: 0x0409
  const std::optional<std::string>* s = index == 1   ? &description_.manufacturer
                                        : index == 2 ? &description_.product
                                        : index == 3 ? &description_.serialNumber
                                                     : nullptr;
  // Index 3 stalls while serialUnreadable is set, even when a serial number exists.
  if (!s || !*s || (index == 3 && description_.serialUnreadable)) return std::nullopt;
  // Each character becomes two bytes, itself and then zero: "AB" gives {6, 3, 'A', 0, 'B', 0}.
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * (*s)->size()), 3};
  for (unsigned char c : **s) {
    d.push_back(c);
    d.push_back(0);
  }
  return d;
}

// A raw reply from the description wins; otherwise a two-byte big-endian length that counts itself
// precedes the ID: a 10-character ID gives {0, 12} and then the characters.
std::vector<uint8_t> EmulatedPrinter::deviceIdReply() const {
  if (description_.deviceIdReply) return *description_.deviceIdReply;
  const size_t n = description_.deviceId.size() + 2;
  std::vector<uint8_t> d = {static_cast<uint8_t>((n >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF)};
  d.insert(d.end(), description_.deviceId.begin(), description_.deviceId.end());
  return d;
}

uint8_t EmulatedPrinter::portStatus() const {
  platform::sync::LockGuard lock(lock_);
  return portStatus_;
}

void EmulatedPrinter::setPortStatus(uint8_t status) {
  platform::sync::LockGuard lock(lock_);
  portStatus_ = status;
}

DataMode EmulatedPrinter::dataMode() const {
  platform::sync::LockGuard lock(lock_);
  return mode_;
}

std::chrono::milliseconds EmulatedPrinter::nakFor() const {
  platform::sync::LockGuard lock(lock_);
  return nakFor_;
}

// Mode and delay change together, then the hook wakes ServeDpc to retry waiting transfers.
void EmulatedPrinter::setDataMode(DataMode mode, std::chrono::milliseconds nakFor) {
  {
    platform::sync::LockGuard lock(lock_);
    mode_ = mode;
    nakFor_ = nakFor;
  }
  changed();
}

bool EmulatedPrinter::addReadData(const std::vector<uint8_t>& data) {
  {
    platform::sync::LockGuard lock(lock_);
    // Written as a subtraction so a large data size cannot wrap the sum; data that does not fit is
    // refused whole. changed() comes after the scope because it takes lock_ itself.
    if (data.size() > kReadBufferSize - readData_.size()) return false;
    readData_.insert(readData_.end(), data.begin(), data.end());
  }
  changed();
  return true;
}

std::vector<uint8_t> EmulatedPrinter::received() const {
  platform::sync::LockGuard lock(lock_);
  std::vector<uint8_t> all;
  all.reserve(receivedSize_);
  for (const auto& block : received_) all.insert(all.end(), block.begin(), block.end());
  return all;
}

size_t EmulatedPrinter::receivedSize() const {
  platform::sync::LockGuard lock(lock_);
  return receivedSize_;
}

int EmulatedPrinter::softResets() const {
  platform::sync::LockGuard lock(lock_);
  return softResets_;
}

void EmulatedPrinter::take(const uint8_t* data, size_t length) {
  platform::sync::LockGuard lock(lock_);
  // Without keepReceived only the count grows. Otherwise each new block reserves the total taken
  // so far, clamped to 4 KiB..1 MiB: 4096 first, 4096 again after 4096 bytes, then 8192, 16384,
  // and so on up to 1 MiB.
  if (!description_.keepReceived) {
    receivedSize_ += length;
    return;
  }
  while (length > 0) {
    if (received_.empty() || received_.back().size() == received_.back().capacity()) {
      // Blocks grow with what was taken, from 4 KiB to 1 MiB.
      received_.emplace_back().reserve(std::clamp<size_t>(receivedSize_, 4096, 1 << 20));
    }
    auto& block = received_.back();
    // A block's capacity may exceed what was reserved; the loop fills whatever room it has.
    const size_t n = std::min(length, block.capacity() - block.size());
    block.insert(block.end(), data, data + n);
    data += n;
    length -= n;
    receivedSize_ += n;
  }
}

// Hands out up to length bytes from the front of the read data and removes them; with nothing
// buffered it gives 0.
size_t EmulatedPrinter::give(uint8_t* data, size_t length) {
  platform::sync::LockGuard lock(lock_);
  size_t n = std::min(length, readData_.size());
  std::copy(readData_.begin(), readData_.begin() + static_cast<long>(n), data);
  readData_.erase(readData_.begin(), readData_.begin() + static_cast<long>(n));
  return n;
}

size_t EmulatedPrinter::readable() const {
  platform::sync::LockGuard lock(lock_);
  return readData_.size();
}

// Only counts the reset; buffered data and mode stay as they are.
void EmulatedPrinter::softReset() {
  platform::sync::LockGuard lock(lock_);
  ++softResets_;
}

void EmulatedPrinter::setChangeHook(std::function<void()> hook) {
  platform::sync::LockGuard lock(lock_);
  hook_ = std::move(hook);
}

void EmulatedPrinter::changed() {
  // Called under the lock: once setChangeHook(nullptr) returns, the old hook runs no more and
  // the stack may free what it points at.
  platform::sync::LockGuard lock(lock_);
  if (hook_) hook_();
}

}  // namespace usbstack
