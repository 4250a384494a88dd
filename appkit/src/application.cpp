/*
 * Turns document-template text and a resource script into desktop integration and a main window.
 * DocumentTemplateStrings::parse splits the template into its fields, and registerDocumentType
 * writes them out as a shared-mime-info package and a desktop entry under the user's data
 * directory, replacing each file only when its content changes. Frame builds its menu bar and
 * window-wide shortcuts from the resource script's menu and accelerator tables. It routes every
 * action through runCommand to the handler registered with onCommand, and enables an action only
 * while its command has a handler. Application holds the chosen printer, which doPrintSetup
 * updates.
 */
#include "appkit/application.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenuBar>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "appkit/gui_call.h"

namespace appkit {

// Fills the seven fields in declaration order from newline-separated lines. Fields with no line
// stay empty, and any text after the seventh line is ignored. For "Title\nDoc", windowTitle is
// "Title", docName is "Doc" and the rest stay empty.
DocumentTemplateStrings DocumentTemplateStrings::parse(const std::string& text) {
  DocumentTemplateStrings s;
  std::string* fields[] = {&s.windowTitle,     &s.docName,    &s.fileNewName, &s.filterName,
                           &s.filterExtension, &s.fileTypeId, &s.fileTypeName};
  std::size_t start = 0;
  for (std::string* field : fields) {
    if (start > text.size()) break;
    const std::size_t end = text.find('\n', start);
    *field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // With no further newline, start moves one past the end so the loop stops at the next field;
    // otherwise it moves just past the newline, so a trailing newline still yields one empty
    // field.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  return s;
}

// Lowercases letters and digits and turns every other byte into '-', so "My.Doc" gives
// "application/x-my-doc".
std::string mimeTypeFor(const std::string& fileTypeId) {
  std::string name = "application/x-";
  for (char c : fileTypeId) {
    const unsigned char u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  return name;
}

namespace {

// Escapes the characters that would end an attribute value or start markup. Apostrophes pass
// through, because every value here is written inside double quotes or as element text.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A desktop entry's Exec argument: quoted, with its reserved characters escaped.
std::string execQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Two backslashes go before each reserved character. The entry's string escaping turns them
    // into one, which then escapes the character inside the quoted argument, so /a$b is written as
    // "/a\\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') {
      // A lone '%' would start a field code, such as the %f written after the program, so it is
      // doubled.
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A desktop entry's value: one line.
std::string entryValue(const std::string& text) {
  std::string out;
  // A line break would end the key's value and start a new line of the entry, so it becomes a
  // space.
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Returns true without touching the file when it already holds exactly content, so an unchanged
// registration keeps its timestamps. Otherwise it writes a sibling ".new" file and renames it over
// the target, so readers never see a half-written target. On failure, error (when given) receives
// a message and the result is false.
bool writeIfChanged(const std::filesystem::path& file, const std::string& content,
                    std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    if (error) *error = "cannot create " + file.parent_path().string() + ": " + ec.message();
    return false;
  }
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    // A missing or unreadable file leaves in failed, which forces a rewrite.
    if (in && old.str() == content) return true;
  }
  const std::filesystem::path temp = file.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      if (error) *error = "cannot write " + temp.string();
      return false;
    }
  }
  // rename replaces an existing target in one step.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    if (error) *error = "cannot replace " + file.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

// Needs an extension of at least two characters starting with '.', and a non-empty file type id.
// The desktop entry is written only after the MIME package succeeds, and both files share one base
// name.
bool registerDocumentType(const DocumentTemplateStrings& s, const std::filesystem::path& program,
                          std::string* error) {
  std::filesystem::path data;
  // XDG_DATA_HOME counts only when it is an absolute path; otherwise the default
  // $HOME/.local/share is used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    if (error) *error = "neither XDG_DATA_HOME nor HOME is set";
    return false;
  }
  if (s.filterExtension.size() < 2 || s.filterExtension[0] != '.' || s.fileTypeId.empty()) {
    if (error) *error = "the document template names no extension or file type";
    return false;
  }
  const std::string mime = mimeTypeFor(s.fileTypeId);
  std::string base;
  // Unlike the MIME type, the base name keeps the id's letter case; every other byte becomes '-'.
  for (char c : s.fileTypeId) base += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';

  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      << "  <mime-type type=\"" << xmlEscaped(mime) << "\">\n"
      << "    <comment>" << xmlEscaped(s.fileTypeName) << "</comment>\n"
      << "    <glob pattern=\"*" << xmlEscaped(s.filterExtension) << "\"/>\n"
      << "  </mime-type>\n"
      << "</mime-info>\n";
  std::ostringstream desktop;
  // %f after the quoted program lets the launcher pass one opened document as a file argument.
  desktop << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=" << entryValue(s.windowTitle) << "\n"
          << "Comment=" << entryValue(s.fileTypeName) << "\n"
          << "Exec=" << execQuoted(program.string()) << " %f\n"
          << "MimeType=" << mime << ";\n"
          << "Terminal=false\n";
  return writeIfChanged(data / "mime" / "packages" / (base + ".xml"), xml.str(), error) &&
         writeIfChanged(data / "applications" / (base + ".desktop"), desktop.str(), error);
}

namespace {

// Maps a resource accelerator to a shortcut. Only the listed virtual keys and single letters or
// digits are understood; anything else returns an empty sequence, which the Frame constructor
// skips.
QKeySequence keyFor(const Accelerator& a) {
  static const std::map<std::string, Qt::Key> kVirtualKeys = {
      {"VK_INSERT", Qt::Key_Insert}, {"VK_DELETE", Qt::Key_Delete}, {"VK_BACK", Qt::Key_Backspace},
      {"VK_F1", Qt::Key_F1},         {"VK_F5", Qt::Key_F5},         {"VK_F6", Qt::Key_F6},
      {"VK_RETURN", Qt::Key_Return}, {"VK_ESCAPE", Qt::Key_Escape}, {"VK_TAB", Qt::Key_Tab}};
  Qt::Key key = Qt::Key_unknown;
  if (auto it = kVirtualKeys.find(a.key); it != kVirtualKeys.end()) {
    key = it->second;
  } else if (a.key.size() == 1 && std::isalnum(static_cast<unsigned char>(a.key[0]))) {
    // Qt's key codes for letters and digits equal their upper-case characters, so 'n' becomes
    // Qt::Key_N.
    key = static_cast<Qt::Key>(std::toupper(static_cast<unsigned char>(a.key[0])));
  } else {
    return {};
  }
  Qt::KeyboardModifiers mods;
  if (a.control) mods |= Qt::ControlModifier;
  if (a.shift) mods |= Qt::ShiftModifier;
  if (a.alt) mods |= Qt::AltModifier;
  return QKeySequence(QKeyCombination(mods, key));
}

}  // namespace

Frame::Frame(const ResourceScript& resources, int menuId, int acceleratorsId, QWidget* parent)
    : QMainWindow(parent) {
  // A std::function rather than a plain lambda, so the lambda can call itself for submenus.
  std::function<void(QWidget*, const std::vector<MenuItem>&)> build =
      [&](QWidget* into, const std::vector<MenuItem>& items) {
        for (const MenuItem& item : items) {
          if (item.separator) {
            // Separators are added only inside menus; a separator placed directly on the menu bar
            // is dropped.
            if (auto* m = qobject_cast<QMenu*>(into)) m->addSeparator();
          } else if (item.popup) {
            QMenu* sub = nullptr;
            if (auto* bar = qobject_cast<QMenuBar*>(into))
              sub = bar->addMenu(QString::fromLatin1(item.text.c_str()));
            else
              sub = qobject_cast<QMenu*>(into)->addMenu(QString::fromLatin1(item.text.c_str()));
            build(sub, item.items);
          } else {
            // "Text\tShortcut": Qt shows the part after the tab on the right, as written.
            auto* action = new QAction(QString::fromLatin1(item.text.c_str()), this);
            action->setProperty("command", item.command);
            const int command = item.command;
            connect(action, &QAction::triggered, this, [this, command] { runCommand(command); });
            into->addAction(action);
            // actions_ gathers every action for a command, menu items and shortcuts alike, so
            // updateEnabled switches them together and action() finds the menu item first.
            actions_[command].push_back(action);
          }
        }
      };
  build(menuBar(), resources.menu(menuId));
  for (const Accelerator& a : resources.accelerators(acceleratorsId)) {
    const QKeySequence keys = keyFor(a);
    if (keys.isEmpty()) continue;
    // The shortcut action has no text and is added to the window rather than a menu; its window
    // context lets it fire anywhere in this window.
    auto* action = new QAction(this);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    action->setProperty("command", a.command);
    const int command = a.command;
    connect(action, &QAction::triggered, this, [this, command] { runCommand(command); });
    addAction(action);
    actions_[command].push_back(action);
  }
  // Enables each action exactly when its command has a handler; onCommand repeats this as handlers
  // are registered.
  updateEnabled();
}

// Replaces any earlier handler for the command, then refreshes the enabled state of its actions.
void Frame::onCommand(int command, std::function<void()> handler) {
  handlers_[command] = std::move(handler);
  updateEnabled();
}

// Returns false when no handler is registered for command, so callers can tell an unhandled
// command.
bool Frame::runCommand(int command) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return false;
  it->second();
  return true;
}

// Returns the first action made for command, which is its menu item when it has one, since menus
// are built before accelerators; null when there is none.
QAction* Frame::action(int command) const {
  auto it = actions_.find(command);
  return it == actions_.end() || it->second.empty() ? nullptr : it->second.front();
}

void Frame::updateEnabled() {
  for (auto& [command, actions] : actions_) {
    for (QAction* a : actions) a->setEnabled(handlers_.contains(command));
  }
}

void Frame::closeEvent(QCloseEvent* event) {
  // A document that declines to save its changes keeps the window open.
  if (document_ && !document_->saveModified()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

Application::Application(ResourceScript resources) : resources_(std::move(resources)) {
  prepareGuiCalls();
}

bool Application::doPrintSetup(QWidget* parent) {
  // Passes the current printer's device name so the dialog can preselect it; an empty name lets
  // the dialog fall back to the default printer.
  PrintSetupDialog dialog(printerSource_(), printer_ ? printer_->names.device : std::string(),
                          parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  std::optional<PrinterChoice> chosen = dialog.choice();
  // Cancelling, or accepting with no printer listed, leaves printer_ unchanged.
  if (!chosen) return false;
  printer_ = std::move(*chosen);
  return true;
}

}  // namespace appkit
