/*
 * Builds the records mvl prints and renders them three ways. A Report collects named fields in the
 * order they are added. Each field is stored at add time in two finished forms, a JSON value and a
 * readable text, so asText, asLine and asJson only join those stored strings. jsonEscape quotes
 * strings, hexByte formats bytes and resultName turns library codes into names.
 */
#include "output.h"

#include <cstdio>

#include "platform/result_text.h"

namespace mvlcli {

std::string resultName(int code) {
  const char* name = VtResultCodeName(code);
  // Falls back to the decimal number when the library has no name for the code.
  return name ? name : std::to_string(code);
}

std::string jsonEscape(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string hexByte(unsigned value) {
  char buf[8];
  // Only the low byte is shown: 300 prints as 0x2C.
  std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFFu);
  return buf;
}

void Report::text(const std::string& name, const std::string& value) {
  fields_.push_back({name, Kind::Text, jsonEscape(value), value});
}
void Report::number(const std::string& name, long long value) {
  fields_.push_back({name, Kind::Number, std::to_string(value), std::to_string(value)});
}
void Report::flag(const std::string& name, bool value) {
  fields_.push_back({name, Kind::Flag, value ? "true" : "false", value ? "yes" : "no"});
}
void Report::nested(const std::string& name, const Report& inner) {
  // The inner report is rendered now, its text indented two blanks, so fields added to it
  // afterwards do not appear here.
  fields_.push_back({name, Kind::Object, inner.asJson(), inner.asText(2)});
}

std::string Report::asText(int indent) const {
  std::size_t width = 0;
  // Values line up after the longest name: with the names "a" and "result", "a: " is followed by
  // five more blanks.
  for (const auto& f : fields_) width = std::max(width, f.name.size());
  std::string out;
  for (const auto& f : fields_) {
    out.append(indent, ' ');
    out += f.name;
    if (f.kind == Kind::Object) {
      out += ":\n" + f.textForm;
      continue;
    }
    out += ": ";
    out.append(width - f.name.size(), ' ');
    out += f.textForm + "\n";
  }
  return out;
}

std::string Report::asLine() const {
  std::string out;
  for (const auto& f : fields_) {
    if (!out.empty()) out += ' ';
    // A text field shows its JSON form with the quotes, a flag shows yes/no, and numbers and
    // objects show their stored value.
    out += f.name + "=" +
           (f.kind == Kind::Text   ? f.value
            : f.kind == Kind::Flag ? f.textForm
                                   : f.value);
  }
  return out;
}

std::string Report::asJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto& f : fields_) {
    if (!first) out += ",";
    first = false;
    out += jsonEscape(f.name) + ":" + f.value;
  }
  return out + "}";
}

}  // namespace mvlcli
