/*
 * Turns the text of a batch into checked command steps, either all at once from a stream or line
 * by line from a descriptor as the lines arrive. splitWords breaks a line into shell-like words,
 * and checkLine turns those words into a BatchStep by looking up the subcommand and checking its
 * arguments. Both readBatch and StreamedBatch::next count every line and prefix a problem with its
 * line number. StreamedBatch keeps bytes that hold no newline yet in buffer_ until the rest of the
 * line arrives.
 */
#include "batch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mvlcli {

std::string splitWords(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Carriage return counts as a blank, so lines ending in CRLF split as plain ones do.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      // Quoted parts join whatever touches them: ab'c d' gives the single word abc d, and '' alone
      // gives an empty word because inWord is set.
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return "a ' is not closed";
      word += line.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before " or \: "a\"b" gives a"b, while
        // "a\nb" keeps its backslash.
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\'))
          ++j;
        word += line[j];
      }
      if (j >= line.size()) return "a \" is not closed";
      i = j;
      inWord = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return "a \\ ends the line";
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words->push_back(word);
  return {};
}

std::string checkLine(const std::string& line, int number, BatchStep* step) {
  *step = BatchStep{};
  std::vector<std::string> words;
  if (std::string problem = splitWords(line, &words); !problem.empty()) return problem;
  // Blank and comment lines return success with step->command left null by the reset above, which
  // is how callers tell them apart from commands.
  if (words.empty() || words[0][0] == '#') return {};
  step->line = number;
  step->text = line;
  std::string name = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  // name and args are passed by pointer, and the checks below use them as they stand after the
  // lookup.
  const Subcommand* command = findSubcommand(&name, &args);
  if (!command) return "unknown command " + name;
  if (name == "watch") return "watch runs on its own, not in a batch";
  // Standard input is the batch's own, or may be: a print's text comes from a file.
  if (name == "print" && std::find(args.begin(), args.end(), "-") != args.end()) {
    return "print - reads standard input, which a batch cannot share; give a FILE";
  }
  if (std::string problem = checkArguments(*command, args); !problem.empty()) {
    return problem + " (usage: " + command->name + " " + command->usage + ")";
  }
  step->command = command;
  step->args = std::move(args);
  return {};
}

std::string readBatch(std::istream& in, std::vector<BatchStep>* steps) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    BatchStep step;
    if (std::string problem = checkLine(line, number, &step); !problem.empty()) {
      return "line " + std::to_string(number) + ": " + problem;
    }
    // Line numbers count skipped lines too, so a reported number matches the file; the first bad
    // line stops the read with earlier steps already appended.
    if (step.command) steps->push_back(std::move(step));
  }
  // bad() tells a failed read apart from the plain end of input that ends the loop.
  if (in.bad()) return "the batch could not be read";
  if (steps->empty()) return "the batch holds no command";
  return {};
}

bool StreamedBatch::readLine(std::string* line, std::string* problem,
                             const std::atomic<bool>& stop) {
  constexpr std::size_t kLongestLine = 64 * 1024;
  for (;;) {
    // Lines already buffered are handed out before stop or the end is looked at, so a stop never
    // drops a complete line already read.
    if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (ended_ || stop.load()) {
      // At a stop a partial line is discarded; at the end of input it is returned as the last
      // line.
      if (buffer_.empty() || stop.load()) return false;
      *line = std::move(buffer_);
      buffer_.clear();
      return true;
    }
    if (buffer_.size() > kLongestLine) {
      *problem = "a line of the batch is longer than 64 KiB";
      return false;
    }
    // In slices, so that Ctrl-C or a TERM ends a batch that waits for its next line.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      *problem = std::string("the batch could not be read: ") + std::strerror(errno);
      return false;
    }
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *problem = std::string("the batch could not be read: ") + std::strerror(errno);
      return false;
    }
    // A read of zero bytes marks the end; the next pass returns whatever text is left without a
    // newline.
    if (n == 0) ended_ = true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

StreamedBatch::Next StreamedBatch::next(BatchStep* step, std::string* problem,
                                        const std::atomic<bool>& stop) {
  problem->clear();
  std::string line;
  while (readLine(&line, problem, stop)) {
    ++number_;
    if (std::string wrong = checkLine(line, number_, step); !wrong.empty()) {
      *problem = "line " + std::to_string(number_) + ": " + wrong;
      // checkLine fills text only once a line splits into words, so it is set here for lines whose
      // quoting is wrong.
      step->text = line;
      return Next::Problem;
    }
    if (step->command) return Next::Step;
  }
  // problem was cleared on entry, so End with an empty problem means the input ended or stop was
  // set, not a read error.
  return Next::End;
}

}  // namespace mvlcli
