// Names of a connection's objects that only this kit's two sides add to the exchange.
#pragma once
#include <string>
#include <string_view>

namespace exchange {

// A mutex the monitor's side owns while it serves a connection (port name and thread id follow,
// as in the event names). When it is released or its owner dies, the connection has ended on
// the monitor's side; a monitor that never makes it is simply not watched.
inline constexpr std::string_view kServingMutexPrefix = "MVLLangMonServing_";

inline std::string servingMutexName(std::string_view portName, std::string_view threadIdText) {
  std::string name(kServingMutexPrefix);
  name.append(portName).append(threadIdText);
  return name;
}

}  // namespace exchange
