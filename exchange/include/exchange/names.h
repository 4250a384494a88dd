// Names of a connection's objects. Each is a prefix, the port name and the thread id joined with
// nothing in between; the section's name starts with the system directory and a backslash.
#pragma once
#include <string>
#include <string_view>

namespace exchange {

inline constexpr std::string_view kSectionPrefix = "Veltrane ";
inline constexpr std::string_view kCommandEventPrefix = "MVLUserDLLtoLangMon_";
inline constexpr std::string_view kAnswerEventPrefix = "MVLLangMontoUserDLL_";
// A mutex the monitor's side owns while it serves a connection: this kit's addition. When it
// is released or its owner dies, the connection has ended on the monitor's side; a monitor
// that never makes it is simply not watched.
inline constexpr std::string_view kServingMutexPrefix = "MVLLangMonServing_";

inline std::string connectionName(std::string_view prefix, std::string_view portName,
                                  std::string_view threadIdText) {
  std::string name(prefix);
  name.append(portName).append(threadIdText);
  return name;
}

inline std::string sectionName(std::string_view systemDirectory, std::string_view portName,
                               std::string_view threadIdText,
                               std::string_view prefix = kSectionPrefix) {
  std::string name(systemDirectory);
  name += '\\';
  return name + connectionName(prefix, portName, threadIdText);
}

inline std::string commandEventName(std::string_view portName, std::string_view threadIdText) {
  return connectionName(kCommandEventPrefix, portName, threadIdText);
}

inline std::string answerEventName(std::string_view portName, std::string_view threadIdText) {
  return connectionName(kAnswerEventPrefix, portName, threadIdText);
}

inline std::string servingMutexName(std::string_view portName, std::string_view threadIdText) {
  return connectionName(kServingMutexPrefix, portName, threadIdText);
}

}  // namespace exchange
