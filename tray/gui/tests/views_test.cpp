// The tree and list views: the tree as the topology gives it, fully expanded; the selected
// node's registry values with the host controller's model; the trace; the screenshot.
#include <QDateTime>
#include <QImage>
#include <QMessageBox>
#include <QSplitter>
#include <QStandardPaths>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "FileInfoDlg.h"
#include "platform/errors.h"
#include "gui_test_support.h"
#include "hubscope_fixture.h"
#include "platform/registry.h"
#include "tray/trace_log.h"

namespace reg = platform::registry;

namespace {

const std::string kNodeKey = std::string(hubwire::kNodeKeyBase) + "\\";

// Returns the column-0 texts of the direct children in order; a leaf gives an empty list.
std::vector<std::string> Texts(QTreeWidgetItem* parent) {
  std::vector<std::string> out;
  for (int i = 0; i < parent->childCount(); ++i) out.push_back(parent->child(i)->text(0).toStdString());
  return out;
}

// A leaf counts as expanded. Any item with children must itself be expanded, and so must every
// descendant.
bool AllExpanded(QTreeWidgetItem* item) {
  if (item->childCount() > 0 && !item->isExpanded()) return false;
  for (int i = 0; i < item->childCount(); ++i) {
    if (!AllExpanded(item->child(i))) return false;
  }
  return true;
}

// The file is read as raw bytes so "\r\n" endings survive. A file that can't be opened yields an
// empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ASSERTs inside this void helper return only from the helper on failure, not from the calling
// test.
void SetValue(const std::string& path, const std::string& name, reg::ValueType type, std::vector<uint8_t> data) {
  reg::Key key;
  ASSERT_EQ(reg::Key::open(reg::Root::LocalMachine, path, &key), 0u) << path;
  ASSERT_EQ(key.setValue(name, type, data), 0u);
}

}  // namespace

TEST_F(HubscopeTest, ViewUsbInfoShowsTheWholeTreeExpandedWithTheFirstControllerSelected) {
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  ASSERT_TRUE(Frame().isVisible());
  ASSERT_EQ(Tree().topLevelItemCount(), 3);
  QTreeWidgetItem* invisible = Tree().invisibleRootItem();
  // The standard fixture tree gives three host controllers, and every branch under them must be
  // expanded.
  EXPECT_EQ(Texts(invisible), (std::vector<std::string>{"UsbHc0", "UsbHc1", "UsbHc2"}));
  for (int i = 0; i < invisible->childCount(); ++i) EXPECT_TRUE(AllExpanded(invisible->child(i))) << i;
  // A host controller shows its root hub; a hub its ports in order, empty ones included; a
  // composite device its interfaces.
  QTreeWidgetItem* hc0 = Tree().topLevelItem(0);
  ASSERT_EQ(Texts(hc0), std::vector<std::string>{"ROOT_HUB_1"});
  EXPECT_EQ(Texts(hc0->child(0)),
            (std::vector<std::string>{"[Port1] - VID_1A2B_PID_0004_1-1", "[Port2] - Device Not Connected"}));
  QTreeWidgetItem* hub = hc0->child(0)->child(0);
  EXPECT_EQ(Texts(hub), (std::vector<std::string>{"[Port1] - VID_3C4D_PID_0001_1-1.1", "[Port2] - Device Not Connected",
                                                  "[Port3] - VID_3C4D_PID_0002_1-1.3", "[Port4] - Device Not Connected"}));
  EXPECT_EQ(Texts(hub->child(2)), (std::vector<std::string>{"[Interface1]", "[Interface2]"}));
  EXPECT_EQ(Texts(hub->child(0)), std::vector<std::string>{});
  QTreeWidgetItem* big = Tree().topLevelItem(1)->child(0)->child(0);
  // The hub under the second controller has 16 ports. The fifth, at index 4, holds the device that
  // the screenshot test selects.
  ASSERT_EQ(big->childCount(), 16);
  EXPECT_EQ(big->child(4)->text(0).toStdString(), "[Port5] - VID_5E6F_PID_0310_2-1.5");
  EXPECT_EQ(Tree().currentItem(), hc0);
  EXPECT_EQ(List().headerItem()->text(0).toStdString(), "Parameter");
  EXPECT_EQ(List().headerItem()->text(1).toStdString(), "Value");
  EXPECT_EQ(List().columnWidth(0), 125);
  EXPECT_EQ(List().columnWidth(1), 300);
  // The first pane is a third of the window.
  const QList<int> sizes = Frame().Splitter()->sizes();
  ASSERT_EQ(sizes.size(), 2);
  // The first pane is a third when three times its width equals the total, within 12 pixels. For
  // example, panes of 300 and 600 give 900 on both sides.
  EXPECT_NEAR(sizes[0] * 3, sizes[0] + sizes[1], 12);
}

TEST_F(HubscopeTest, SelectingANodeShowsItsRegistryValues) {
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  const std::string hcKey = "SYSTEM\\CurrentControlSet\\Services\\USBD\\Parameters\\UsbHc0";
  // Values of every kind after those the service wrote; a kind that is not shown still counts.
  SetValue(hcKey, "Empty", reg::kBinary, {});
  SetValue(hcKey, "Bytes", reg::kBinary, {0x00, 0xAB, 0x7F});
  SetValue(hcKey, "Minus", reg::kDword, {0xFF, 0xFF, 0xFF, 0xFF});
  // No row appears for this kind, so the list goes straight from "Minus" to "Multi".
  SetValue(hcKey, "Odd", static_cast<reg::ValueType>(11), {1, 2, 3, 4, 5, 6, 7, 8});
  SetValue(hcKey, "Multi", reg::kMultiString, {'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0});
  SetValue(hcKey, "Path", reg::kExpandString, {'%', 'X', '%', 0});

  struct Case {
    std::string item;
    std::vector<std::pair<std::string, std::string>> firstRows;
    std::size_t rows;
  };
  // A rows count of 0 means the count is not checked. An empty firstRows means the node must show
  // no rows at all.
  const Case cases[] = {
      {"UsbHc1", {{"Model", "NEC PCI to USB Open Host Controller"}, {"PciID", "VEN1033_DEV0035&SUBSYS00001033&REV01"}}, 0},
      {"[Port2] - Device Not Connected", {}, 0},
      {"[Interface2]", {{"Interface", "Pointer"}, {"Class", "03/00/00"}, {"Driver", "usbhid"}}, 3},
      {"UsbHc0",
       {{"Model", "Intel 82371AB/EB PCI to USB Universal Host Controller"},
        {"PciID", "VEN8086_DEV7112&SUBSYS00008086&REV01"},
        {"Type", "UHCI"}},
       13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    QTreeWidgetItem* item = Item(c.item);
    ASSERT_NE(item, nullptr);
    Tree().setCurrentItem(item);
    const auto rows = Rows();
    ASSERT_GE(rows.size(), c.firstRows.size());
    for (std::size_t i = 0; i < c.firstRows.size(); ++i) EXPECT_EQ(rows[i], c.firstRows[i]) << i;
    if (c.rows) {
      EXPECT_EQ(rows.size(), c.rows);
    }
    if (c.firstRows.empty()) {
      EXPECT_TRUE(rows.empty());
    }
  }
  Tree().setCurrentItem(Item("UsbHc0"));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[8], (std::pair<std::string, std::string>{"Empty", ""}));
  EXPECT_EQ(rows[9], (std::pair<std::string, std::string>{"Bytes", "00AB7F"}));
  EXPECT_EQ(rows[10], (std::pair<std::string, std::string>{"Minus", "-1  (0xFFFFFFFF)"}));
  EXPECT_EQ(rows[11], (std::pair<std::string, std::string>{"Multi", "one"}));
  EXPECT_EQ(rows[12], (std::pair<std::string, std::string>{"Path", "%X%"}));
}

// The switches are written before StartApp so the app reads them at start; "nO" keeps debugger
// tracing off.
TEST_F(HubscopeTest, TheTraceFileGetsItsLinesWhenTheRegistrySwitchIsOn) {
  const fs::path trace = machine_.root() / "trace.txt";
  {
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Root::LocalMachine, tray::kTraceKey, &key), 0u);
    ASSERT_EQ(key.setString("LogFile", trace.string()), 0u);
    ASSERT_EQ(key.setString("OutputDebugString", "nO"), 0u);
  }
  StartService();
  StartApp();
  EXPECT_TRUE(app_->Trace().FileTracing());
  EXPECT_FALSE(app_->Trace().DebuggerTracing());
  Frame().runCommand(ID_VIEW_REFRESH);
  // The view is built with a null document, so its OnUpdate traces the error line instead of a
  // count.
  CHubscopeView orphan(nullptr, app_->Trace());  // a view without its document
  orphan.OnUpdate();
  const std::string text = ReadFile(trace);
  // Each line is a timestamp with a four-digit fraction, then the message ending in "\n", then the
  // "\r\n" that Line adds. There are two count lines: one for the start's collection and one for
  // the refresh.
  const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{4}\] CHubscopeView::OnUpdate -- 3 top-level items\n\r\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 2) << text;
  EXPECT_NE(text.find("] CHubscopeView::OnUpdate -- ERROR GetDocument() returned NULL...\n\r\n"), std::string::npos);
}

// An empty LogFile leaves file tracing off, and any other path turns it on. "Yes" and "yEs" turn
// debugger tracing on, while "Yes please" does not.
TEST(TraceLog, SwitchesAndLines) {
  testsupport::TestMachine machine;
  struct Case {
    const char* logFile;
    const char* debugger;
    bool file, debug;
  };
  const Case cases[] = {{nullptr, nullptr, false, false}, {"", "Yes", false, true}, {"C:\\trace.log", "yEs", true, true},
                        {"/tmp/x", "Yes please", true, false}};
  for (const Case& c : cases) {
    // Each case starts with no key; kFileNotFound is accepted when there is nothing to remove.
    const uint32_t removed = reg::deleteTree(reg::Root::LocalMachine, tray::kTraceKey);
    ASSERT_TRUE(removed == 0u || removed == platform::err::kFileNotFound) << removed;
    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Root::LocalMachine, tray::kTraceKey, &key), 0u);
    if (c.logFile) {
      ASSERT_EQ(key.setString("LogFile", c.logFile), 0u);
    }
    if (c.debugger) {
      ASSERT_EQ(key.setString("OutputDebugString", c.debugger), 0u);
    }
    tray::CTraceLog log;
    log.ReadSwitches();
    EXPECT_EQ(log.FileTracing(), c.file) << (c.logFile ? c.logFile : "(none)");
    EXPECT_EQ(log.DebuggerTracing(), c.debug) << (c.debugger ? c.debugger : "(none)");
  }
  // Hours, minutes and seconds get two digits and the last field four, so 42 becomes "0042".
  EXPECT_EQ(tray::CTraceLog::Line(9, 5, 7, 42, "text"), "[09:05:07.0042] text\r\n");
  // A path that can't be opened switches file tracing off, without a word.
  reg::Key key;
  ASSERT_EQ(reg::Key::create(reg::Root::LocalMachine, tray::kTraceKey, &key), 0u);
  ASSERT_EQ(key.setString("LogFile", (machine.root() / "no" / "such" / "dir" / "t.log").string()), 0u);
  tray::CTraceLog log;
  log.ReadSwitches();
  ASSERT_TRUE(log.FileTracing());
  // The first Trace tries to open the file, fails, and switches file tracing off.
  log.Trace("%s", "lost");
  EXPECT_FALSE(log.FileTracing());
}

TEST_F(HubscopeTest, CreateLogFileAppendsTheLogAndFileInformationListsTheStacksFiles) {
  StartService();
  StartApp();
  const fs::path log = machine_.root() / "Hubscope.log";
  int asked = 0;
  // The chooser returns the log path on the first two calls and nothing on the third. Two logs go
  // into the same file, and the third command writes nothing.
  app_->SetLogFileChooser([&](QWidget*) -> std::optional<fs::path> {
    ++asked;
    return asked == 3 ? std::nullopt : std::optional<fs::path>(log);
  });
  Frame().runCommand(ID_FILE_CREATE_LOG);
  Frame().runCommand(ID_FILE_CREATE_LOG);
  Frame().runCommand(ID_FILE_CREATE_LOG);  // cancelled: nothing
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("Hubscope Log File: ", 0), 0u);
  std::size_t logs = 0;
  // Counting "***** End of Log *****" from each hit plus one gives 2, so the second run appended
  // to the file rather than replacing it.
  for (auto at = text.find("***** End of Log *****"); at != std::string::npos; at = text.find("***** End of Log *****", at + 1)) ++logs;
  EXPECT_EQ(logs, 2u);
  EXPECT_NE(text.find("   |  +--[Port5] - VID_5E6F_PID_0310_2-1.5"), std::string::npos);

  std::vector<std::string> rows;
  std::string title;
  // The handler records the dialog's title. From the file dialog it also takes the header texts,
  // then one "name|description" entry per row using columns 0 and 4, before accepting.
  guitest::whenModalShows([&](QWidget* w) {
    title = w->windowTitle().toStdString();
    if (auto* d = qobject_cast<CFileInfoDlg*>(w)) {
      QTreeWidget* list = d->List();
      for (int i = 0; i < list->headerItem()->columnCount(); ++i) rows.push_back(list->headerItem()->text(i).toStdString());
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        rows.push_back(list->topLevelItem(i)->text(0).toStdString() + "|" + list->topLevelItem(i)->text(4).toStdString());
      }
    }
    static_cast<QDialog*>(w)->accept();
  });
  Frame().runCommand(ID_VIEW_FILE_INFO);
  EXPECT_EQ(title, "File Information");
  // The hub service put "hublink.dll" into the system directory, with its version resource.
  EXPECT_EQ(rows, (std::vector<std::string>{"Filename", "Version", "Size", "Date", "Description",
                                            "hublink.dll|USB stack shared-command library"}));
}

TEST_F(HubscopeTest, ScreenshotOfTheTreeExpandedWithAnItemSelected) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  // The Port5 device is selected and scrolled into view so that its row is inside the grabbed
  // image. Its first row is "Location", unlike a controller's "Model".
  QTreeWidgetItem* k310 = Item("[Port5] - VID_5E6F_PID_0310_2-1.5");
  ASSERT_NE(k310, nullptr);
  Tree().setCurrentItem(k310);
  Tree().scrollToItem(k310);
  ASSERT_FALSE(Rows().empty());
  EXPECT_EQ(Rows().front().first, "Location");
  const QImage shot = Frame().grab().toImage();
  ASSERT_FALSE(shot.isNull());
  const fs::path png = fs::path(testing::TempDir()) / "hubscope-window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG"));
  std::printf("screenshot: %s\n", png.c_str());
  // The selected row is drawn in the highlight colour somewhere in the left pane.
  const QRect row = Tree().visualItemRect(k310).translated(Tree().viewport()->mapTo(&Frame(), QPoint(0, 0)));
  const QColor highlight = Tree().palette().color(QPalette::Highlight);
  bool found = false;
  // The scan looks along the row's middle line for a single pixel in the palette's highlight
  // colour.
  for (int x = row.left(); x < row.right() && !found; ++x) found = shot.pixelColor(x, row.center().y()) == highlight;
  EXPECT_TRUE(found);
}

TEST_F(HubscopeTest, ScreenshotUnderARealXServer) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  const QString xvfb = QStandardPaths::findExecutable("Xvfb");
  if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the X server case is skipped";
  StartService();
  QProcess server;
  server.setProcessChannelMode(QProcess::SeparateChannels);
  // -displayfd: the server picks a free display and writes its number when it is ready.
  server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  ASSERT_TRUE(server.waitForStarted(10000));
  QByteArray display;
  // Output is gathered until a whole line has arrived, for up to 60 seconds.
  ASSERT_TRUE(guitest::waitUntil([&] {
    display += server.readAllStandardOutput();
    return display.contains('\n');
  }, std::chrono::seconds(60)));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The trimmed number becomes the display ":N", and xcb makes the program draw on that server
  // instead of offscreen.
  env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  // Under LeakSanitizer: the session bus library that Qt's X11 platform loads keeps a buffer to
  // the end (not the kit's).
  const fs::path suppressions = machine_.root() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\n";
  env.insert("LSAN_OPTIONS", "suppressions=" + QString::fromStdString(suppressions.string()));
  const fs::path png = fs::path(testing::TempDir()) / "hubscope-xvfb.png";
  // Any image left from an earlier run is removed, so only this run's output can pass the checks
  // below.
  fs::remove(png);
  std::unique_ptr<QProcess> program(RunProgram(
      {"--screenshot", QString::fromStdString(png.string()), "--select", "[Port5] - VID_5E6F_PID_0310_2-1.5"}, env));
  ASSERT_TRUE(program->waitForFinished(60000));
  // The server is stopped only after the program has ended, since the program draws on it until
  // then.
  server.terminate();
  server.waitForFinished(10000);
  EXPECT_EQ(program->exitCode(), 0) << program->readAllStandardError().toStdString();
  QImage shot(QString::fromStdString(png.string()));
  ASSERT_FALSE(shot.isNull());
  EXPECT_GT(shot.width(), 400);
  std::printf("screenshot: %s\n", png.c_str());
}
