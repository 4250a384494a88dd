#pragma once
#include <string>

namespace mvl {
// Sends the Initialize command text to printerName as a RAW spooler job ("My Document").
// Returns whether every step succeeded; a failing step undoes what it had opened.
[[nodiscard]] bool submitInitializationJob(const std::string& printerName, const std::string& text);
}  // namespace mvl
