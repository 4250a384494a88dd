// Application, frame, document and view of a single-document program. The frame's menu and
// accelerators come from the resource script; every command goes through the frame's command
// map by its number, and an item whose command has no handler shows disabled.
#pragma once
#include <QMainWindow>
#include <QObject>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "appkit/common_dialogs.h"
#include "appkit/resource_script.h"

class QAction;

namespace appkit {

// The seven fields of a document template string, separated by '\n'.
struct DocumentTemplateStrings {
  std::string windowTitle, docName, fileNewName, filterName, filterExtension, fileTypeId,
      fileTypeName;
  static DocumentTemplateStrings parse(const std::string& text);
};

// Registers a document type the way a Linux desktop expects: a shared-mime-info package for the
// extension and a desktop entry that opens such files with `program`, both under the user's XDG
// data directory ($XDG_DATA_HOME, else ~/.local/share). Files are rewritten only when they
// change. False with a readable reason on failure.
bool registerDocumentType(const DocumentTemplateStrings& strings,
                          const std::filesystem::path& program, std::string* error);
// The MIME type name made from a file type id: "Stationcheck.Document" gives
// "application/x-stationcheck-document".
std::string mimeTypeFor(const std::string& fileTypeId);

class Document : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool isModified() const { return modified_; }
  void setModified(bool modified = true) { modified_ = modified; }
  // Asked before the document closes; true lets it close.
  virtual bool saveModified() { return true; }

 private:
  bool modified_ = false;
};

class View : public QWidget {
  Q_OBJECT
 public:
  View(Document* document, QWidget* parent) : QWidget(parent), document_(document) {}
  Document* document() const { return document_; }

 private:
  Document* document_;
};

class Frame : public QMainWindow {
  Q_OBJECT
 public:
  Frame(const ResourceScript& resources, int menuId, int acceleratorsId, QWidget* parent = nullptr);

  // The command map: a handler for a command number enables its items and accelerators.
  void onCommand(int command, std::function<void()> handler);
  // Runs the command's handler; false when it has none.
  bool runCommand(int command);
  QAction* action(int command) const;  // the first menu item or accelerator of the command
  void setDocument(Document* document) { document_ = document; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* actionFor(int command);
  void updateEnabled();

  std::map<int, std::vector<QAction*>> actions_;
  std::map<int, std::function<void()>> handlers_;
  Document* document_ = nullptr;
};

// The application object: its resources and its current printer (device names and mode).
class Application {
 public:
  explicit Application(ResourceScript resources);
  virtual ~Application() = default;

  const ResourceScript& resources() const { return resources_; }
  std::string loadString(int id) const { return resources_.string(id); }

  const std::optional<PrinterChoice>& currentPrinter() const { return printer_; }
  void setCurrentPrinter(PrinterChoice choice) { printer_ = std::move(choice); }
  // The print-setup dialog; on OK its choice becomes the current printer. False when cancelled.
  bool doPrintSetup(QWidget* parent);
  // Where the print-setup dialog gets its printer list (tests leave out CUPS queues).
  void setPrinterSource(std::function<std::vector<PrinterChoice>()> source) {
    printerSource_ = std::move(source);
  }

 private:
  ResourceScript resources_;
  std::optional<PrinterChoice> printer_;
  std::function<std::vector<PrinterChoice>()> printerSource_ = [] { return availablePrinters(); };
};

}  // namespace appkit
