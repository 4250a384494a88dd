// Frame, command map and accelerators; the document type on the desktop; the standard dialogs.
#include "appkit/application.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_test_support.h"
#include "platform/errors.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty string when the file cannot be opened, so the find checks that follow fail
// instead of throwing.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory; the destructor
// removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vt-appkit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A menu with two popups and three items, plus an accelerator table where two keys map to the same
// command and F6 maps to one with no handler.
const char* kResources = R"rc(
1 MENU
BEGIN
    POPUP "&File"
    BEGIN
        MENUITEM "P&rint Setup...", 57606
        MENUITEM SEPARATOR
        MENUITEM "E&xit", 57665
    END
    POPUP "&Edit"
    BEGIN
        MENUITEM "&Copy\tCtrl+C", 57634
    END
END
1 ACCELERATORS
BEGIN
    "C", 57634, VIRTKEY, CONTROL
    VK_INSERT, 57634, VIRTKEY, CONTROL
    VK_F6, 57680, VIRTKEY
END
)rc";

// Only commands given a handler with onCommand should be enabled; Print Setup has none.
TEST(Frame, MenuAndAcceleratorsRunTheCommandMapAndUnmappedItemsAreDisabled) {
  const appkit::ResourceScript rc = appkit::ResourceScript::parse(kResources);
  appkit::Frame frame(rc, 1, 1);
  int copies = 0, exits = 0;
  frame.onCommand(57634, [&] { ++copies; });
  frame.onCommand(57665, [&] { ++exits; });
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));

  struct ItemCase {
    int command;
    const char* text;
    bool enabled;
  };
  for (const ItemCase& c : {ItemCase{57606, "P&rint Setup...", false}, ItemCase{57665, "E&xit", true},
                            ItemCase{57634, "&Copy\tCtrl+C", true}}) {
    QAction* a = frame.action(c.command);
    ASSERT_NE(a, nullptr) << c.command;
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(a->isEnabled(), c.enabled) << c.command;
  }
  // Two top-level popups, File and Edit; the separator and items are not counted here.
  EXPECT_EQ(frame.menuBar()->actions().size(), 2);

  frame.action(57665)->trigger();
  EXPECT_EQ(exits, 1);
  QTest::keyClick(&frame, Qt::Key_C, Qt::ControlModifier);
  QTest::keyClick(&frame, Qt::Key_Insert, Qt::ControlModifier);
  // Ctrl+C and Ctrl+Insert both reach command 57634, so each key click adds one copy.
  EXPECT_EQ(copies, 2);
  QTest::keyClick(&frame, Qt::Key_F6);  // no handler: nothing happens
  // runCommand reports false for a command without a handler and true after running one.
  EXPECT_FALSE(frame.runCommand(57680));
  EXPECT_TRUE(frame.runCommand(57634));
  EXPECT_EQ(copies, 3);
}

// The string is split at newlines into fields in order; the empty second field stays empty.
TEST(DocumentType, TemplateStringSplitsIntoItsSevenFields) {
  const auto s = appkit::DocumentTemplateStrings::parse(
      "Stationcheck\n\nSCheck\nStation Check Files (*.scd)\n.scd\nStationcheck.Document\nStation Check Document");
  EXPECT_EQ(s.windowTitle, "Stationcheck");
  EXPECT_EQ(s.docName, "");
  EXPECT_EQ(s.fileNewName, "SCheck");
  EXPECT_EQ(s.filterName, "Station Check Files (*.scd)");
  EXPECT_EQ(s.filterExtension, ".scd");
  EXPECT_EQ(s.fileTypeId, "Stationcheck.Document");
  EXPECT_EQ(s.fileTypeName, "Station Check Document");
  // With a single field every later field is left empty.
  const auto shortOne = appkit::DocumentTemplateStrings::parse("Only");
  EXPECT_EQ(shortOne.windowTitle, "Only");
  EXPECT_EQ(shortOne.fileTypeId, "");
}

TEST(DocumentType, RegisteredUnderTheUsersXdgDataDirectory) {
  // Pointing XDG_DATA_HOME at the temporary directory keeps the files out of the user's real data
  // directory.
  TempDir xdg;
  ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  const auto s = appkit::DocumentTemplateStrings::parse(
      "Stationcheck\n\nSCheck\nStation Check Files (*.scd)\n.scd\nStationcheck.Document\nStation Check <Document>");
  std::string error;
  ASSERT_TRUE(appkit::registerDocumentType(s, "/opt/kit dir/bin/Station\"check$", &error)) << error;
  // The file name is the file type id with '.' replaced by '-'.
  const std::string mime = readFile(xdg.path() / "mime/packages/Stationcheck-Document.xml");
  EXPECT_NE(mime.find("<mime-type type=\"application/x-stationcheck-document\">"), std::string::npos) << mime;
  EXPECT_NE(mime.find("<glob pattern=\"*.scd\"/>"), std::string::npos);
  // The file type name's angle brackets must come out escaped as XML entities.
  EXPECT_NE(mime.find("Station Check &lt;Document&gt;"), std::string::npos);
  const fs::path desktopFile = xdg.path() / "applications/Stationcheck-Document.desktop";
  const std::string desktop = readFile(desktopFile);
  // The path with a space, a quote and a dollar must be quoted, with the quote and dollar escaped
  // as the expected text shows, followed by %f for the file.
  EXPECT_NE(desktop.find("Exec=\"/opt/kit dir/bin/Station\\\\\"check\\\\$\" %f\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("MimeType=application/x-stationcheck-document;\n"), std::string::npos);

  // A second start changes nothing (the file is not rewritten).
  const auto before = fs::last_write_time(desktopFile);
  // The write time is set an hour back; if the second registration rewrote the file, the time
  // would move forward again.
  fs::last_write_time(desktopFile, before - std::chrono::hours(1));
  ASSERT_TRUE(appkit::registerDocumentType(s, "/opt/kit dir/bin/Station\"check$", &error));
  EXPECT_EQ(fs::last_write_time(desktopFile), before - std::chrono::hours(1));

  auto noExtension = s;
  noExtension.filterExtension = "";
  // An empty extension must fail with a message that names the extension.
  EXPECT_FALSE(appkit::registerDocumentType(noExtension, "/bin/x", &error));
  EXPECT_NE(error.find("extension"), std::string::npos);

  // A data directory that cannot be made is a readable failure, not a crash.
  const fs::path blocker = xdg.path() / "file";
  // A regular file as XDG_DATA_HOME makes creating its subdirectories fail.
  std::ofstream(blocker) << "x";
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  EXPECT_FALSE(appkit::registerDocumentType(s, "/bin/x", &error));
  EXPECT_NE(error.find("cannot"), std::string::npos) << error;
  ::unsetenv("XDG_DATA_HOME");
}

TEST(StandardDialogs, ErrorBoxShowsTheSystemTextUnderTheStepsCaption) {
  QString title, text;
  guitest::whenModalShows([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  // The caption is the step's name; the text must equal the system's text for the error code.
  appkit::errorBox(nullptr, "Copying the monitor", platform::err::kAccessDenied);
  EXPECT_EQ(title, "Copying the monitor");
  EXPECT_EQ(text.toStdString(), platform::systemErrorText(platform::err::kAccessDenied));
  EXPECT_FALSE(text.isEmpty());
}

TEST(StandardDialogs, PrintSetupOffersThePrintersAndGivesTheirRecords) {
  // The second printer carries the default flag, so it is selected at first even though it is
  // listed second.
  std::vector<appkit::PrinterChoice> printers = {
      {{"winspool", "K310", "LPT1:", false}, appkit::DeviceMode::forPrinter("K310")},
      {{"winspool", "Other", "LPT2:", true}, appkit::DeviceMode::forPrinter("Other")}};
  appkit::Application app(appkit::ResourceScript::parse(""));
  app.setPrinterSource([&] { return printers; });

  // Cancel: nothing changes.
  guitest::whenModalShows([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
  // Rejecting the dialog returns false and sets no current printer.
  EXPECT_FALSE(app.doPrintSetup(nullptr));
  EXPECT_FALSE(app.currentPrinter());

  // The default printer is offered first; the operator picks K310 in landscape.
  QString offered;
  guitest::whenModalShows([&](QWidget* modal) {
    auto* dialog = qobject_cast<appkit::PrintSetupDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    offered = dialog->printerList()->currentText();
    // Index 0 is K310, so the list keeps the source's order while the default printer is the one
    // selected at first.
    dialog->printerList()->setCurrentIndex(0);
    for (auto* radio : dialog->findChildren<QRadioButton*>()) {
      if (radio->text() == "L&andscape") radio->setChecked(true);
    }
    dialog->accept();
  });
  ASSERT_TRUE(app.doPrintSetup(nullptr));
  EXPECT_EQ(offered, "Other on LPT2:");
  ASSERT_TRUE(app.currentPrinter());
  EXPECT_EQ(app.currentPrinter()->names.device, "K310");
  EXPECT_EQ(app.currentPrinter()->names.output, "LPT1:");
  // The landscape choice must reach the device-mode record returned with the printer.
  EXPECT_EQ(app.currentPrinter()->mode.publicPart().orientation, appkit::kOrientationLandscape);
  EXPECT_EQ(app.currentPrinter()->mode.deviceName(), "K310");
}

}  // namespace
