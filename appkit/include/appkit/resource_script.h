// A program's resources (dialogs, menus, accelerators, numbered strings), read from its resource
// script: a text file kept beside the program's sources and compiled in as a Qt resource.
//
// The script's statements:
//   STRINGTABLE BEGIN <id> "<text>" ... END
//   <id> DIALOG <x>, <y>, <cx>, <cy>  [STYLE a | b] [CAPTION "<text>"] [FONT <points>, "<face>"]
//        BEGIN <control statements> END
//   <id> MENU BEGIN POPUP "<text>" BEGIN MENUITEM "<text>", <id> | MENUITEM SEPARATOR ... END END
//   <id> ACCELERATORS BEGIN "<key>" | VK_<name>, <command>, VIRTKEY [, CONTROL] [, SHIFT] [, ALT]
//   END
// Control statements: LTEXT RTEXT CTEXT GROUPBOX PUSHBUTTON DEFPUSHBUTTON "<text>", <id>, x, y, cx,
// cy
// [, styles]; EDITTEXT COMBOBOX LISTBOX <id>, x, y, cx, cy [, styles]; ICON <icon>, <id>, x, y
// [, cx, cy]; CONTROL "<text>", <id>, "<class>", styles, x, y, cx, cy.
// Texts take \n \r \t \\ \" and "" for a quote. Comments run from // to the end of a line.
// `#include "<header>"` makes the names the header defines as NAME = NUMBER (enumerators or
// constants, as a C++ header of ids holds them) usable wherever the script takes a number, so the
// program's sources and its script share one header of ids.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

struct ControlTemplate {
  std::string kind;       // statement word: LTEXT, PUSHBUTTON, EDITTEXT, CONTROL...
  std::string className;  // CONTROL only: "Button", "msctls_progress32"...
  std::string text;
  int id = -1;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  std::set<std::string> styles;
  bool has(const std::string& style) const { return styles.contains(style); }
};

struct DialogTemplate {
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::set<std::string> styles;
  std::string caption;
  int fontPoints = 8;
  std::string fontFace = "MS Sans Serif";
  std::vector<ControlTemplate> controls;
  const ControlTemplate* control(int id) const;
};

struct MenuItem {
  std::string text;  // with its '&' mnemonic and "\t<shortcut>" as written
  int command = 0;
  bool separator = false;
  bool popup = false;
  std::vector<MenuItem> items;  // popup only
};

struct Accelerator {
  std::string key;  // "C", "VK_INSERT", "VK_F6"...
  int command = 0;
  bool control = false, shift = false, alt = false;
};

class ResourceError : public std::runtime_error {
 public:
  ResourceError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

class ResourceScript {
 public:
  // Reads a header the script includes, by the name the script gives; nullopt when it cannot.
  using IncludeReader = std::function<std::optional<std::string>(const std::string& name)>;
  // Throws ResourceError; a script that includes a header needs readInclude.
  static ResourceScript parse(std::string_view text, const IncludeReader& readInclude = {});
  // A file or a Qt resource path (":/..."); throws ResourceError (line 0) when it cannot be read.
  // Headers it includes are read from its folder.
  static ResourceScript load(const std::string& path);

  // The numbered string, "" when the table has none (as loading a missing string gives).
  std::string string(int id) const;
  bool hasString(int id) const { return strings_.contains(id); }
  const DialogTemplate& dialog(int id) const;  // throws std::out_of_range
  const std::vector<MenuItem>& menu(int id) const;
  const std::vector<Accelerator>& accelerators(int id) const;

 private:
  std::map<int, std::string> strings_;
  std::map<int, DialogTemplate> dialogs_;
  std::map<int, std::vector<MenuItem>> menus_;
  std::map<int, std::vector<Accelerator>> accelerators_;
  friend class ScriptParser;
};

}  // namespace appkit
