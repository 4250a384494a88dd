// What mvl prints: readable lines, or one JSON object per run (--json).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mvlcli {

// The name of a library result code ("MVL_E_NO_CONNECTION"), or its number as text.
std::string resultName(int code);

// A flat record of named fields, printed as "name: value" lines or as a JSON object.
class Report {
 public:
  void text(const std::string& name, const std::string& value);
  void number(const std::string& name, long long value);
  void flag(const std::string& name, bool value);
  void nested(const std::string& name, const Report& inner);
  std::string asText(int indent = 0) const;
  std::string asJson() const;
  // All fields on one line: "name=value name=value" (an inner object as its JSON).
  std::string asLine() const;
  bool empty() const { return fields_.empty(); }

 private:
  enum class Kind { Text, Number, Flag, Object };
  struct Field {
    std::string name;
    Kind kind;
    std::string value;  // text, digits, "true"/"false", or the inner object's JSON
    std::string textForm;
  };
  std::vector<Field> fields_;
};

std::string jsonEscape(const std::string& text);
std::string hexByte(unsigned value);

}  // namespace mvlcli
