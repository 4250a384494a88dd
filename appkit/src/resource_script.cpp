// Reader of the resource script: a tokenizer and a recursive parser, one function a statement.
#include "appkit/resource_script.h"

#include <QFile>
#include <QFileInfo>
#include <cctype>
#include <charconv>
#include <optional>
#include <regex>

namespace appkit {

// Linear search that returns the first control carrying the id, or nullptr when none does.
const ControlTemplate* DialogTemplate::control(int id) const {
  for (const ControlTemplate& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

namespace {

// text holds the spelling of numbers and words but the decoded contents of strings. value is set
// only for numbers, and line is where the token starts. The default kind End marks the end of
// input.
struct Token {
  enum Kind { Number, String, Word, Comma, Bar, End } kind = End;
  std::string text;
  long value = 0;
  int line = 0;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // Skips blanks and comments, then picks the token kind from its first character. Bad input
  // throws ResourceError carrying the current line.
  Token next() {
    skipBlanks();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      t.kind = Token::Comma;
    } else if (c == '|') {
      ++pos_;
      t.kind = Token::Bar;
    } else if (c == '"') {
      t.kind = Token::String;
      t.text = quoted();
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      t.kind = Token::Number;
      const std::size_t start = pos_++;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      t.text = std::string(text_.substr(start, pos_ - start));
      auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.value);
      if (ec != std::errc() || p != t.text.data() + t.text.size())
        throw ResourceError(line_, "bad number '" + t.text + "'");
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '#') {
      t.kind = Token::Word;  // a name, a keyword or a directive such as #include
      const std::size_t start = pos_++;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        ++pos_;
      t.text = std::string(text_.substr(start, pos_ - start));
    } else {
      throw ResourceError(line_, std::string("unexpected character '") + c + "'");
    }
    return t;
  }

 private:
  // Only newlines advance the line count. A // comment stops at its newline, and the next pass
  // counts that newline.
  void skipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Strings cannot span lines. Both "" and \" give one quote, so "a""b" reads as a"b. A backslash
  // followed by any letter other than n, r or t throws.
  std::string quoted() {
    const int startLine = line_;
    std::string out;
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] == '\n')
        throw ResourceError(startLine, "text without its closing quote");
      const char c = text_[pos_++];
      if (c == '"') {
        if (pos_ < text_.size() && text_[pos_] == '"') {  // "" is one quote
          out += '"';
          ++pos_;
          continue;
        }
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) throw ResourceError(line_, "text ends in a backslash");
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        default:
          throw ResourceError(line_, std::string("unknown escape \\") + e);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// The names a header defines as NAME = NUMBER (enumerators or constants); its comments are
// skipped and everything else in it is C++ the script does not need.
std::map<std::string, int> headerNames(std::string_view header) {
  // Comments are removed before matching, so definitions inside comments are ignored.
  std::string text;
  for (std::size_t pos = 0; pos < header.size();) {
    if (header.compare(pos, 2, "//") == 0) {
      pos = header.find('\n', pos);
      if (pos == std::string_view::npos) break;
    } else if (header.compare(pos, 2, "/*") == 0) {
      pos = header.find("*/", pos);
      if (pos == std::string_view::npos) break;
      pos += 2;
    } else {
      text += header[pos++];
    }
  }
  // Matches NAME = decimal anywhere in the text. "enum { IDD_MAIN = 100, IDC_OK = 1 };" yields
  // both names, while "A = 0x10" fails the trailing word boundary and is skipped.
  static const std::regex kDefinition(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(-?[0-9]+)\b)");
  std::map<std::string, int> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kDefinition);
       it != std::sregex_iterator(); ++it) {
    // A name defined again replaces its earlier value.
    names[(*it)[1].str()] = std::stoi((*it)[2].str());
  }
  return names;
}

}  // namespace

// Parses with one token of lookahead in cur_. Each statement function consumes through its closing
// END and writes straight into out_'s maps. names_ grows as headers are included, so a name works
// only after its #include.
class ScriptParser {
 public:
  ScriptParser(std::string_view text, ResourceScript& out,
               const ResourceScript::IncludeReader& readInclude)
      : tokens_(text), out_(out), readInclude_(readInclude) {
    // Loads the first token so cur_ is valid before run().
    advance();
  }

  void run() {
    while (cur_.kind != Token::End) {
      if (isWord("#include")) {
        advance();
        include();
        continue;
      }
      if (isWord("STRINGTABLE")) {
        advance();
        stringTable();
        continue;
      }
      // A statement number may be a literal or a name from an included header.
      const int id = number("a resource number");
      if (isWord("DIALOG") || isWord("DIALOGEX")) {
        advance();
        dialog(id);
      } else if (isWord("MENU")) {
        advance();
        // A menu with an existing id replaces the earlier one without error.
        out_.menus_[id] = menuBlock();
      } else if (isWord("ACCELERATORS")) {
        advance();
        accelerators(id);
      } else {
        fail("DIALOG, MENU or ACCELERATORS after the number");
      }
    }
  }

 private:
  // Builds messages such as "expected ',', found 'BEGIN'", reported at the current token's line.
  [[noreturn]] void fail(const std::string& expected) const {
    const std::string seen = cur_.kind == Token::End     ? "the end of the script"
                             : cur_.kind == Token::Comma ? "','"
                             : cur_.kind == Token::Bar   ? "'|'"
                                                         : "'" + cur_.text + "'";
    throw ResourceError(cur_.line, "expected " + expected + ", found " + seen);
  }
  void advance() { cur_ = tokens_.next(); }
  bool isWord(const char* w) const { return cur_.kind == Token::Word && cur_.text == w; }
  void expectWord(const char* w) {
    if (!isWord(w)) fail(w);
    advance();
  }
  bool comma() {
    if (cur_.kind != Token::Comma) return false;
    advance();
    return true;
  }
  void expectComma() {
    if (!comma()) fail("','");
  }
  // #include "header": the names the header defines stand for their numbers from here on.
  void include() {
    const int line = cur_.line;
    const std::string name = text("the header's name in quotes");
    std::optional<std::string> header = readInclude_ ? readInclude_(name) : std::nullopt;
    if (!header) throw ResourceError(line, "cannot read the header " + name);
    for (auto& [symbol, value] : headerNames(*header)) names_[symbol] = value;
  }
  // Literals must fall in -32768..65535, which covers both signed and unsigned 16-bit values.
  // Names from headers are not range-checked.
  int number(const char* what) {
    if (cur_.kind == Token::Word) {  // a name from an included header
      auto it = names_.find(cur_.text);
      if (it == names_.end()) fail(what);
      advance();
      return it->second;
    }
    if (cur_.kind != Token::Number) fail(what);
    if (cur_.value < -32768 || cur_.value > 65535)
      throw ResourceError(cur_.line, std::string(what) + " out of range");
    const int v = static_cast<int>(cur_.value);
    advance();
    return v;
  }
  std::string text(const char* what) {
    if (cur_.kind != Token::String) fail(what);
    std::string t = std::move(cur_.text);
    advance();
    return t;
  }
  // Reads one or more words or numbers joined by '|'. Spellings are stored as written, so order is
  // lost and duplicates collapse.
  std::set<std::string> styles() {
    std::set<std::string> s;
    while (true) {
      if (cur_.kind == Token::Word || cur_.kind == Token::Number) {
        s.insert(cur_.text);
        advance();
      } else {
        fail("a style");
      }
      if (cur_.kind != Token::Bar) return s;
      advance();
    }
  }

  // The comma between number and text is optional. A repeated string number throws at the line of
  // that number.
  void stringTable() {
    expectWord("BEGIN");
    while (!isWord("END")) {
      const int line = cur_.line;
      const int id = number("a string number");
      comma();  // optional
      if (!out_.strings_.emplace(id, text("the string's text")).second)
        throw ResourceError(line, "string " + std::to_string(id) + " is defined twice");
    }
    advance();
  }

  // STYLE, CAPTION and FONT may come in any order before BEGIN, and a repeat overwrites the
  // earlier value. The duplicate check runs only after the whole dialog is parsed, and it reports
  // the line of the token after END.
  void dialog(int id) {
    DialogTemplate d;
    d.id = id;
    d.x = number("x");
    expectComma();
    d.y = number("y");
    expectComma();
    d.cx = number("width");
    expectComma();
    d.cy = number("height");
    while (!isWord("BEGIN")) {
      if (isWord("STYLE")) {
        advance();
        d.styles = styles();
      } else if (isWord("CAPTION")) {
        advance();
        d.caption = text("the caption");
      } else if (isWord("FONT")) {
        advance();
        d.fontPoints = number("the font size");
        expectComma();
        d.fontFace = text("the font's face");
      } else {
        fail("STYLE, CAPTION, FONT or BEGIN");
      }
    }
    advance();
    while (!isWord("END")) d.controls.push_back(control());
    advance();
    if (!out_.dialogs_.emplace(id, std::move(d)).second)
      throw ResourceError(cur_.line, "dialog " + std::to_string(id) + " is defined twice");
  }

  void rect(ControlTemplate& c) {
    c.x = number("x");
    expectComma();
    c.y = number("y");
    expectComma();
    c.cx = number("width");
    expectComma();
    c.cy = number("height");
  }

  // There are four statement shapes. Text-first and id-first statements take optional trailing
  // styles after a comma. ICON makes its size optional. CONTROL requires styles between its class
  // and its rectangle.
  ControlTemplate control() {
    if (cur_.kind != Token::Word) fail("a control statement");
    ControlTemplate c;
    c.kind = cur_.text;
    advance();
    static const std::set<std::string> textFirst = {
        "LTEXT",      "RTEXT",         "CTEXT",           "GROUPBOX",
        "PUSHBUTTON", "DEFPUSHBUTTON", "AUTORADIOBUTTON", "AUTOCHECKBOX"};
    static const std::set<std::string> idFirst = {"EDITTEXT", "COMBOBOX", "LISTBOX"};
    if (textFirst.contains(c.kind)) {
      c.text = text("the control's text");
      expectComma();
      c.id = number("the control's id");
      expectComma();
      rect(c);
      if (comma()) c.styles = styles();
    } else if (idFirst.contains(c.kind)) {
      c.id = number("the control's id");
      expectComma();
      rect(c);
      if (comma()) c.styles = styles();
    } else if (c.kind == "ICON") {
      // The icon is stored as text whether it was quoted or given as a number or name.
      c.text = cur_.kind == Token::String ? text("the icon") : std::to_string(number("the icon"));
      expectComma();
      c.id = number("the control's id");
      expectComma();
      c.x = number("x");
      expectComma();
      c.y = number("y");
      if (comma()) {
        c.cx = number("width");
        expectComma();
        c.cy = number("height");
      }
    } else if (c.kind == "CONTROL") {
      c.text = text("the control's text");
      expectComma();
      c.id = number("the control's id");
      expectComma();
      c.className = text("the control's class");
      expectComma();
      c.styles = styles();
      expectComma();
      rect(c);
    } else {
      throw ResourceError(cur_.line, "unknown control statement '" + c.kind + "'");
    }
    return c;
  }

  // Recurses for each POPUP. A separator item carries no text and no command.
  std::vector<MenuItem> menuBlock() {
    expectWord("BEGIN");
    std::vector<MenuItem> items;
    while (!isWord("END")) {
      MenuItem item;
      if (isWord("POPUP")) {
        advance();
        item.popup = true;
        item.text = text("the popup's text");
        item.items = menuBlock();
      } else if (isWord("MENUITEM")) {
        advance();
        if (isWord("SEPARATOR")) {
          advance();
          item.separator = true;
        } else {
          item.text = text("the item's text");
          expectComma();
          item.command = number("the item's command");
        }
      } else {
        fail("POPUP, MENUITEM or END");
      }
      items.push_back(std::move(item));
    }
    advance();
    return items;
  }

  // The key is either a quoted string or a word beginning with VK_. Flags follow the command after
  // commas. A repeated id replaces the earlier list.
  void accelerators(int id) {
    expectWord("BEGIN");
    std::vector<Accelerator> list;
    while (!isWord("END")) {
      Accelerator a;
      if (cur_.kind == Token::String) {
        a.key = text("the key");
      } else if (cur_.kind == Token::Word && cur_.text.starts_with("VK_")) {
        a.key = cur_.text;
        advance();
      } else {
        fail("a key");
      }
      expectComma();
      a.command = number("the command");
      while (comma()) {
        // VIRTKEY and ASCII are accepted but not recorded.
        if (isWord("VIRTKEY") || isWord("ASCII")) {
        } else if (isWord("CONTROL")) {
          a.control = true;
        } else if (isWord("SHIFT")) {
          a.shift = true;
        } else if (isWord("ALT")) {
          a.alt = true;
        } else {
          fail("VIRTKEY, CONTROL, SHIFT or ALT");
        }
        advance();
      }
      list.push_back(std::move(a));
    }
    advance();
    out_.accelerators_[id] = std::move(list);
  }

  Tokenizer tokens_;
  ResourceScript& out_;
  // Held by reference, so the reader must outlive the parser; parse() keeps it alive for the whole
  // run.
  const ResourceScript::IncludeReader& readInclude_;
  std::map<std::string, int> names_;
  Token cur_;
};

ResourceScript ResourceScript::parse(std::string_view text, const IncludeReader& readInclude) {
  ResourceScript script;
  ScriptParser(text, script, readInclude).run();
  return script;
}

ResourceScript ResourceScript::load(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly))
    throw ResourceError(
        0, "cannot read the resource script " + path + ": " + file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  // A header is read from the script's own folder.
  const QString folder = QFileInfo(file).path();
  auto readInclude = [&folder](const std::string& name) -> std::optional<std::string> {
    if (name.find('/') != std::string::npos) return std::nullopt;  // beside the script only
    QFile header(folder + QLatin1Char('/') + QString::fromStdString(name));
    if (!header.open(QIODevice::ReadOnly)) return std::nullopt;
    return header.readAll().toStdString();
  };
  return parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
               readInclude);
}

// A missing string number gives an empty string. The three lookups below throw std::out_of_range
// for an unknown id.
std::string ResourceScript::string(int id) const {
  auto it = strings_.find(id);
  return it == strings_.end() ? std::string() : it->second;
}

const DialogTemplate& ResourceScript::dialog(int id) const { return dialogs_.at(id); }
const std::vector<MenuItem>& ResourceScript::menu(int id) const { return menus_.at(id); }
const std::vector<Accelerator>& ResourceScript::accelerators(int id) const {
  return accelerators_.at(id);
}

}  // namespace appkit
