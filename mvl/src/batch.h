// Several mvl commands over one connection: one command a line, from a file or standard input.
#pragma once
#include <atomic>
#include <istream>
#include <string>
#include <vector>

#include "subcommands.h"

namespace mvlcli {

struct BatchStep {
  int line = 0;      // 1-based line number in the input
  std::string text;  // the line as given, for the result
  const Subcommand* command = nullptr;
  std::vector<std::string> args;
};

// Splits a line into words as a shell would for plain words: blanks separate, 'single quotes'
// keep everything, "double quotes" keep everything but \" and \\, a backslash outside quotes
// keeps the next character. Returns an empty text, or what is wrong.
std::string splitWords(const std::string& line, std::vector<std::string>* words);

// Checks one line of a batch: an empty text and *step filled (its command null for a blank line
// or one starting with '#'), or what is wrong with it, without its line number.
std::string checkLine(const std::string& line, int number, BatchStep* step);

// Reads and checks every line before anything is sent: blank lines and lines starting with '#'
// are skipped. Returns an empty text, or the first problem with its line number.
std::string readBatch(std::istream& in, std::vector<BatchStep>* steps);

// A batch that runs as it arrives: each line of a descriptor (standard input) is handed out as
// soon as its newline is read, so a script can hold one connection open and feed it commands.
class StreamedBatch {
 public:
  explicit StreamedBatch(int fd) : fd_(fd) {}
  enum class Next { Step, Problem, End };
  // The next command (Step), a line that is not one (Problem: *problem says why, with its line
  // number, and *step holds the line's text), or the end of the input, a read error or `stop`
  // set (End; *problem says why for a read error).
  Next next(BatchStep* step, std::string* problem, const std::atomic<bool>& stop);

 private:
  // One line without its newline; false at the end (a last line without a newline counts).
  bool readLine(std::string* line, std::string* problem, const std::atomic<bool>& stop);
  int fd_;
  int number_ = 0;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace mvlcli
