// The test form as the operator first sees it: every control of dialog 130 at its place, the
// start-up state, the menu and accelerators, and a screenshot.
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Stationcheck.h"
#include "gui_test_support.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

namespace {

// A private machine root and XDG data directory for one test.
class Form : public ::testing::Test {
 protected:
  // Pointing XDG_DATA_HOME into the private root sends the document-type registration there, where
  // the start-up test looks for it.
  void SetUp() override {
    xdg_ = machine_.root() / "xdg";
    ::setenv("XDG_DATA_HOME", xdg_.c_str(), 1);
  }
  testsupport::TestMachine machine_;
  fs::path xdg_;
};

struct Geometry {
  // -1 when the control has no id and is found by its text.
  int id;
  const char* text;  // for controls without an id
  int x, y, cx, cy;  // dialog units, as the form's template gives them
};

// Dialog 130's controls. The pixels are those of an 8-point dialog face whose base units are
// 6 by 13 (the system's 96 dots an inch): x * 6 / 4 and y * 13 / 8, rounded.
const Geometry kControls[] = {
    {-1, "Command Editing", 7, 7, 497, 119}, {1000, nullptr, 13, 31, 71, 143},
    {-1, "Device", 14, 20, 24, 8},           {-1, "Results", 316, 139, 24, 8},
    {1007, nullptr, 370, 128, 50, 14},       {1017, nullptr, 100, 20, 116, 8},
    {1012, nullptr, 100, 31, 208, 134},      {1004, nullptr, 315, 146, 186, 134},
    {1021, nullptr, 17, 86, 41, 14},         {1022, nullptr, 147, 86, 57, 14},
    {1031, nullptr, 7, 126, 302, 154},       {1006, nullptr, 13, 137, 173, 133},
    {1025, nullptr, 227, 135, 41, 14},       {1032, nullptr, 197, 156, 34, 8},
    {1026, nullptr, 197, 167, 82, 8},        {1033, nullptr, 197, 178, 32, 8},
    {1027, nullptr, 197, 189, 84, 8},        {1034, nullptr, 197, 200, 34, 8},
    {1028, nullptr, 197, 211, 85, 8},        {1029, nullptr, 197, 226, 100, 14},
    {1030, nullptr, 197, 245, 100, 14},      {-1, "Command Testing", 7, 72, 303, 49},
    {1035, nullptr, 215, 83, 77, 10},        {1036, nullptr, 215, 95, 77, 10},
    {1039, nullptr, 315, 22, 183, 99},       {-1, "Printer Commands", 314, 14, 58, 8},
    {1041, nullptr, 65, 86, 76, 14},         {1042, nullptr, 200, 54, 107, 12},
    {1043, nullptr, 199, 45, 94, 9},         {1044, nullptr, 100, 54, 93, 12},
    {1045, nullptr, 100, 45, 94, 9},
};

// Rounds units * base / per to the nearest integer, with halves rounding up: px(7, 6, 4) = (84 +
// 4) / 8 = 11, the rounded value of 10.5.
int px(int units, int base, int per) { return (units * base * 2 + per) / (per * 2); }

QWidget* findControl(CCommandsDlg* form, const Geometry& g) {
  if (g.id != -1) return form->controls().control(g.id);
  // Controls without an id are matched by group-box title or label text, and the first match wins.
  for (QWidget* w : form->controls().all()) {
    if (auto* box = qobject_cast<QGroupBox*>(w); box && box->title() == g.text) return w;
    if (auto* label = qobject_cast<QLabel*>(w); label && label->text() == g.text) return w;
  }
  return nullptr;
}

TEST_F(Form, EveryControlOfTheTemplateIsAtItsPlaceWithinTwoPixels) {
  CStationcheckApp app;
  // An empty printer list keeps start-up independent of the printers installed on the machine.
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  ASSERT_TRUE(app.InitInstance("/usr/bin/Stationcheck", &error)) << error;
  CCommandsDlg* form = app.form();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->controls().units(), (appkit::BaseUnits{6, 13}));
  EXPECT_EQ(form->size(), QSize(770, 470));
  for (const Geometry& g : kControls) {
    QWidget* w = findControl(form, g);
    ASSERT_NE(w, nullptr) << g.id << " " << (g.text ? g.text : "");
    // For the Results label {316, 139, 24, 8}: x = 3796 / 8 = 474, y = 3622 / 16 = 226, width =
    // 292 / 8 = 36, height = 216 / 16 = 13.
    const QRect want(px(g.x, 6, 4), px(g.y, 13, 8), px(g.cx, 6, 4), px(g.cy, 13, 8));
    const QRect got = w->geometry();
    const std::string what = std::to_string(g.id) + " " + (g.text ? g.text : "");
    EXPECT_NEAR(got.x(), want.x(), 2) << what;
    EXPECT_NEAR(got.y(), want.y(), 2) << what;
    EXPECT_NEAR(got.width(), want.width(), 2) << what;
    // A closed combo box is one line high; its template height is that of the dropped list.
    if (qobject_cast<QComboBox*>(w)) {
      EXPECT_LT(got.height(), want.height()) << what;
    } else {
      EXPECT_NEAR(got.height(), want.height(), 2) << what;
    }
  }
  // Comparing the counts also fails if the form has a control that the table lacks.
  EXPECT_EQ(form->controls().all().size(), std::size(kControls));
}

TEST_F(Form, StartsUpAsTheOperatorExpectsAndRegistersItsDocumentType) {
  CStationcheckApp app;
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  ASSERT_TRUE(app.InitInstance("/usr/bin/Stationcheck", &error)) << error;
  CCommandsDlg* form = app.form();
  const appkit::DialogControls& c = form->controls();
  EXPECT_EQ(app.frame()->windowTitle(), "K310 Test Application");
  // The storeFormWindow hook has recorded the form's own notification window.
  EXPECT_EQ(app.formWindow(), form->notificationWindow());

  struct EnabledCase {
    int id;
    bool enabled;
  };
  for (const EnabledCase& e : {EnabledCase{1021, true}, {1022, true}, {1025, true}, {1029, true}, {1030, true},
                               {1007, true}, {1039, true}, {1035, true}, {1036, true}, {1041, false},
                               {1042, false}, {1043, false}, {1044, false}, {1045, false}, {1012, false},
                               {1017, false}}) {
    EXPECT_EQ(c.control(e.id)->isEnabled(), e.enabled) << e.id;
  }
  EXPECT_FALSE(c.as<QRadioButton>(1035)->isChecked());
  EXPECT_FALSE(c.as<QRadioButton>(1036)->isChecked());
  // Thread 1 is the current thread at start-up.
  EXPECT_EQ(form->currentThread(), form->thread(1));
  // -1: no catalogue entry chosen yet, although the first line is selected.
  EXPECT_EQ(form->commandCode(), -1);
  EXPECT_EQ(c.as<QLabel>(1017)->text(), "Select a Parsing String");
  EXPECT_EQ(c.as<QLabel>(1026)->text(), "Courier New");
  EXPECT_EQ(c.as<QLabel>(1027)->text(), "12");
  EXPECT_EQ(c.as<QLabel>(1028)->text(), "");
  EXPECT_EQ(c.as<QPlainTextEdit>(1006)->font().pixelSize(), 16);  // 12 points at 96 an inch

  // The catalogue: 44 entries, sorted, the first line selected but not chosen.
  auto* list = c.as<QListWidget>(1039);
  // 12 + 16 + 13 + 3 = 44 entries.
  ASSERT_EQ(list->count(), 12 + 16 + 13 + 3);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(list->item(0)->text(), "MVL_CMD_GenerateTone");
  EXPECT_EQ(list->item(list->count() - 1)->text(), "MVLSystem_RequestClaimedMICRNotification(INSTALL)");
  for (int i = 1; i < list->count(); ++i) {
    // Each adjacent pair must be in the order that listOrderLess defines.
    EXPECT_TRUE(appkit::listOrderLess(list->item(i - 1)->text(), list->item(i)->text())) << i;
  }

  // Menu: enabled where a handler exists.
  struct MenuCase {
    int command;
    bool enabled;
  };
  for (const MenuCase& m : {MenuCase{57606, true}, {57665, true}, {57664, true}, {57643, false}, {57635, false},
                            {57634, false}, {57637, false}, {59393, false}}) {
    // ASSERT, not EXPECT, so the next line never dereferences a missing action.
    ASSERT_NE(app.frame()->action(m.command), nullptr) << m.command;
    EXPECT_EQ(app.frame()->action(m.command)->isEnabled(), m.enabled) << m.command;
  }
  EXPECT_EQ(app.frame()->menuBar()->actions().size(), 4);

  // ".scd" is known to the desktop.
  EXPECT_TRUE(fs::exists(xdg_ / "mime/packages/Stationcheck-Document.xml"));
  EXPECT_TRUE(fs::exists(xdg_ / "applications/Stationcheck-Document.desktop"));

  // Clear Results empties the box and marks the document modified; closing never asks.
  EXPECT_FALSE(app.document()->isModified());
  // The click on 1007 reaches the document through the markModified hook.
  QTest::mouseClick(c.as<QPushButton>(1007), Qt::LeftButton);
  EXPECT_TRUE(app.document()->isModified());
  // close succeeds even though the document is modified, because saveModified returns true;
  // closing also runs CloseDocument, so the form is gone.
  EXPECT_TRUE(app.frame()->close());
  EXPECT_EQ(app.form(), nullptr);
}

TEST_F(Form, AboutBoxAndScreenshot) {
  CStationcheckApp app;
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  ASSERT_TRUE(app.InitInstance("/usr/bin/Stationcheck", &error)) << error;
  QString caption;
  // Records the modal box's caption and presses its button 1, which lets the command below return.
  guitest::whenModalShows([&](QWidget* modal) {
    caption = modal->windowTitle();
    QTest::mouseClick(qobject_cast<appkit::TemplateDialog*>(modal)->controls().as<QPushButton>(1), Qt::LeftButton);
  });
  app.frame()->runCommand(57664);
  EXPECT_EQ(caption, "About Stationcheck");

  // The grab needs a window that has been exposed and painted.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.frame()));
  const fs::path shot = fs::path(testing::TempDir()) / "stationcheck-startup.png";
  EXPECT_TRUE(app.frame()->grab().save(QString::fromStdString(shot.string()), "PNG"));
  // More than 1000 bytes: a check that a real image was written and not an empty file.
  EXPECT_GT(fs::file_size(shot), 1000u);
}

}  // namespace
