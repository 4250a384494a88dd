// Dialog units, the template font, and the widgets a template makes.
#include "appkit/dialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

using appkit::BaseUnits;

namespace {

// Results round half away from zero: 7*6/4 = 10.5 gives 11, -5*6/4 = -7.5 gives -8, and a zero
// divisor gives -1.
TEST(DialogUnits, MulDivRoundsAsTheSystemDoes) {
  struct Case {
    int a, b, c, want;
  };
  for (const Case& k : {Case{7, 6, 4, 11}, Case{5, 6, 4, 8}, Case{1, 6, 4, 2}, Case{3, 13, 8, 5},
                        Case{4, 13, 8, 7}, Case{-5, 6, 4, -8}, Case{5, -6, 4, -8}, Case{8, 96, 72, 11},
                        Case{1, 1, 0, -1}, Case{0, 13, 8, 0}, Case{513, 6, 4, 770}, Case{289, 13, 8, 470}}) {
    EXPECT_EQ(appkit::mulDiv(k.a, k.b, k.c), k.want) << k.a << "*" << k.b << "/" << k.c;
  }
}

// The dialog font stands in for the 8-point sans dialog face with the same base units.
TEST(DialogUnits, EightPointDialogFontHasTheBaseUnitsOfItsTemplateFace) {
  // Substitution ignores case, and unknown faces pass through unchanged.
  EXPECT_EQ(appkit::substituteFace("MS Sans Serif"), "Liberation Sans");
  EXPECT_EQ(appkit::substituteFace("ms shell dlg"), "Liberation Sans");
  EXPECT_EQ(appkit::substituteFace("Courier New"), "Courier New");
  const QFont font = appkit::dialogFont(8, "MS Sans Serif");
  EXPECT_EQ(QFontInfo(font).family(), "Liberation Sans") << "fonts-liberation is not installed";
  // 8 points become 11 pixels, and that font's average width and height give base units 6 by 13.
  EXPECT_EQ(font.pixelSize(), 11);
  EXPECT_EQ(appkit::baseUnits(font), (BaseUnits{6, 13}));
}

// x and width scale by the horizontal unit over 4, y and height by the vertical unit over 8: 7 and
// 119 with 6 by 13 give 10.5 → 11 and 193.375 → 193.
TEST(DialogUnits, RectanglesConvertWithTheBaseUnits) {
  struct Case {
    int x, y, cx, cy;
    BaseUnits u;
    QRect want;
  };
  for (const Case& c : {Case{7, 7, 497, 119, {6, 13}, QRect(11, 11, 746, 193)},
                        Case{215, 83, 77, 10, {6, 13}, QRect(323, 135, 116, 16)},
                        Case{13, 31, 71, 143, {8, 16}, QRect(26, 62, 142, 286)}}) {
    EXPECT_EQ(appkit::toPixels(c.x, c.y, c.cx, c.cy, c.u), c.want);
  }
}

// A dialog with one control of each kind; the two edit controls share a place, and the radio group
// starts at One.
appkit::DialogTemplate sampleTemplate() {
  return appkit::ResourceScript::parse(R"rc(
5 DIALOG 0, 0, 186, 95
STYLE WS_POPUP | WS_CAPTION
CAPTION "Sample"
FONT 8, "MS Sans Serif"
BEGIN
    GROUPBOX "Frame",-1,2,2,180,90
    LTEXT "Label",10,9,11,140,8
    PUSHBUTTON "Cancel",2,63,66,50,14,WS_DISABLED
    CONTROL "",11,"msctls_progress32",WS_BORDER,15,26,156,14
    EDITTEXT 12,15,47,155,8,ES_AUTOHSCROLL
    EDITTEXT 13,15,47,155,20,ES_MULTILINE | WS_VSCROLL
    COMBOBOX 14,13,31,71,143,CBS_DROPDOWN
    LISTBOX 15,100,10,50,40,LBS_SORT | LBS_NOTIFY
    CONTROL "One",16,"Button",BS_AUTORADIOBUTTON | WS_GROUP,10,70,40,10
    CONTROL "Two",17,"Button",BS_AUTORADIOBUTTON,10,80,40,10
END
)rc").dialog(5);
}

TEST(TemplateDialog, MakesEachKindOfControlAtItsPlace) {
  appkit::TemplateDialog dialog(sampleTemplate(), nullptr);
  const appkit::DialogControls& c = dialog.controls();
  EXPECT_EQ(dialog.windowTitle(), "Sample");
  // 186 by 95 dialog units at 6 by 13 give 279 by 154.375 → 154 pixels.
  EXPECT_EQ(dialog.size(), QSize(279, 154));
  struct Kind {
    int id;
    const char* className;
  };
  for (const Kind& k : {Kind{10, "QLabel"}, Kind{2, "QPushButton"}, Kind{11, "QProgressBar"},
                        Kind{12, "QLineEdit"}, Kind{13, "QPlainTextEdit"}, Kind{14, "QComboBox"},
                        Kind{15, "QListWidget"}, Kind{16, "QRadioButton"}}) {
    ASSERT_NE(c.control(k.id), nullptr) << k.id;
    EXPECT_STREQ(c.control(k.id)->metaObject()->className(), k.className) << k.id;
  }
  EXPECT_EQ(c.control(99), nullptr);
  // Label at 9, 11, 140, 8 gives 13.5 → 14, 17.875 → 18, 210 and 13.
  EXPECT_EQ(c.control(10)->geometry(), QRect(14, 18, 210, 13));
  EXPECT_EQ(c.control(11)->geometry(), QRect(23, 42, 234, 23));
  EXPECT_FALSE(c.control(2)->isEnabled());
  EXPECT_TRUE(c.as<QComboBox>(14)->isEditable());
  EXPECT_EQ(c.as<QComboBox>(14)->geometry().topLeft(), QPoint(20, 50));
  // The template's height of 143 units covers the dropped list; the closed combo box must be far
  // shorter.
  EXPECT_LT(c.as<QComboBox>(14)->height(), 100);  // closed, not the dropped list's height
  EXPECT_TRUE(c.as<QListWidget>(15)->property("sorted").toBool());
  // The group box has id -1, so it is not reachable through control(), yet it counts among all ten
  // controls.
  EXPECT_EQ(c.all().size(), 10u);  // the id-less group box too
}

TEST(TemplateDialog, SortedListBoxesOrderAsTheSystemDoes) {
  appkit::TemplateDialog dialog(sampleTemplate(), nullptr);
  auto* list = dialog.controls().as<QListWidget>(15);
  // The duplicate entry checks that equal strings are both kept.
  for (const char* text : {"MVLSystem_ClaimMICR()", "mvl_stat_x", "MVL_CMD_GenerateTone", "MVL 2", "MVL10",
                           "MVL_CMD_GenerateTone", "MVLa", "MVL-x"}) {
    appkit::addSorted(list, new QListWidgetItem(text));
  }
  QStringList order;
  for (int i = 0; i < list->count(); ++i) order << list->item(i)->text();
  // Case is ignored (MVL_CMD before mvl_stat), and in this order space, '-' and '_' sort before
  // digits, and digits before letters.
  EXPECT_EQ(order, (QStringList{"MVL 2", "MVL-x", "MVL_CMD_GenerateTone", "MVL_CMD_GenerateTone", "mvl_stat_x",
                                "MVL10", "MVLa", "MVLSystem_ClaimMICR()"}));
}

// Auto radio buttons of one group: none on at first, then exactly the clicked one.
TEST(TemplateDialog, RadioGroupStartsEmptyAndKeepsOneOn) {
  appkit::TemplateDialog dialog(sampleTemplate(), nullptr);
  dialog.show();
  auto* one = dialog.controls().as<QRadioButton>(16);
  auto* two = dialog.controls().as<QRadioButton>(17);
  EXPECT_FALSE(one->isChecked());
  EXPECT_FALSE(two->isChecked());
  QTest::mouseClick(two, Qt::LeftButton);
  EXPECT_TRUE(two->isChecked());
  EXPECT_FALSE(one->isChecked());
  QTest::mouseClick(one, Qt::LeftButton);
  EXPECT_TRUE(one->isChecked());
  EXPECT_FALSE(two->isChecked());
  QTest::mouseClick(one, Qt::LeftButton);  // clicking the button that is on keeps it on
  EXPECT_TRUE(one->isChecked());
}

TEST(TemplateDialog, CancelButtonRejects) {
  appkit::DialogTemplate t = sampleTemplate();
  // The Cancel button is enabled so that it can be clicked; its id 2 is the one that rejects.
  for (auto& control : t.controls) control.styles.erase("WS_DISABLED");
  appkit::TemplateDialog dialog(t, nullptr);
  dialog.show();
  QTest::mouseClick(dialog.controls().as<QPushButton>(2), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
