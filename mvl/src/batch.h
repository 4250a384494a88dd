// Several mvl commands over one connection: one command a line, from a file or standard input.
#pragma once
#include <istream>
#include <string>
#include <vector>

#include "subcommands.h"

namespace mvlcli {

struct BatchStep {
  int line = 0;        // 1-based line number in the input
  std::string text;    // the line as given, for the result
  const Subcommand* command = nullptr;
  std::vector<std::string> args;
};

// Splits a line into words as a shell would for plain words: blanks separate, 'single quotes'
// keep everything, "double quotes" keep everything but \" and \\, a backslash outside quotes
// keeps the next character. Returns an empty text, or what is wrong.
std::string splitWords(const std::string& line, std::vector<std::string>* words);

// Reads and checks every line before anything is sent: blank lines and lines starting with '#'
// are skipped. Returns an empty text, or the first problem with its line number.
std::string readBatch(std::istream& in, std::vector<BatchStep>* steps);

}  // namespace mvlcli
