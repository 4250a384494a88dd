#include "batch.h"

namespace mvlcli {

std::string splitWords(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return "a ' is not closed";
      word += line.substr(i + 1, end - i - 1);
      i = end;
      inWord = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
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

std::string readBatch(std::istream& in, std::vector<BatchStep>* steps) {
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    std::vector<std::string> words;
    if (std::string problem = splitWords(line, &words); !problem.empty()) return where + problem;
    if (words.empty() || words[0][0] == '#') continue;
    BatchStep step;
    step.line = number;
    step.text = line;
    std::string name = words[0];
    step.args.assign(words.begin() + 1, words.end());
    step.command = findSubcommand(&name, &step.args);
    if (!step.command) return where + "unknown command " + name;
    if (name == "watch") return where + "watch runs on its own, not in a batch";
    if (std::string problem = checkArguments(*step.command, step.args); !problem.empty()) {
      return where + problem + " (usage: " + step.command->name + " " + step.command->usage + ")";
    }
    steps->push_back(std::move(step));
  }
  if (in.bad()) return "the batch could not be read";
  if (steps->empty()) return "the batch holds no command";
  return {};
}

}  // namespace mvlcli
