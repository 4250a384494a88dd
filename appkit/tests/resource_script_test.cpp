// The resource script reader: every statement, texts with their escapes, and readable errors.
#include "appkit/resource_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using appkit::ResourceError;
using appkit::ResourceScript;

namespace {

// The strings show two ways to escape a quote: a backslash escape and a doubled quote. They also
// show backslash escapes for newline, tab, backslash and carriage return, and an optional comma
// after the id. In CONTROL, the class name and styles come between the id and the coordinates.
const char* kScript = R"rc(
// strings
STRINGTABLE
BEGIN
    128 "Doc\n\nD\nFiles (*.d)\n.d\nDoc.Document\nA Doc"
    1100 "\"S018A\""
    1101 """K9"" and ""K8"""
    310, "tab\there\\end\r\n"
END

130 DIALOG 0, 0, 513, 289
STYLE WS_CHILD | DS_CONTROL
FONT 8, "MS Sans Serif"
BEGIN
    GROUPBOX        "Command Editing",-1,7,7,497,119
    COMBOBOX        1000,13,31,71,143,CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP
    EDITTEXT        1004,315,146,186,134,ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL
    PUSHBUTTON      "E&xecute Commands",1041,65,86,76,14
    CONTROL         "Test On Thread #1",1035,"Button",BS_AUTORADIOBUTTON | WS_GROUP,215,83,77,10
    ICON            128,-1,11,17
    LISTBOX         1039,315,22,183,99
END

100 DIALOG 0, 0, 217, 55
STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
CAPTION "About Doc"
FONT 8, "MS Sans Serif"
BEGIN
    DEFPUSHBUTTON   "OK",1,178,7,32,14,WS_GROUP
END

128 MENU
BEGIN
    POPUP "&File"
    BEGIN
        MENUITEM SEPARATOR
        MENUITEM "E&xit",                57665
    END
    POPUP "&Edit"
    BEGIN
        MENUITEM "&Undo\tCtrl+Z",        57643
    END
END

128 ACCELERATORS
BEGIN
    "C",            57634,  VIRTKEY, CONTROL
    VK_INSERT,      57634,  VIRTKEY, SHIFT
    VK_BACK,        57643,  VIRTKEY, ALT
    VK_F6,          57680,  VIRTKEY
END
)rc";

TEST(ResourceScript, ReadsEveryKindOfResource) {
  const ResourceScript rc = ResourceScript::parse(kScript);

  struct StringCase {
    int id;
    std::string text;
  };
  // Id 1109 is not defined, so string() gives an empty text, and hasString() shows it is missing.
  for (const StringCase& c : {StringCase{128, "Doc\n\nD\nFiles (*.d)\n.d\nDoc.Document\nA Doc"},
                              StringCase{1100, "\"S018A\""},
                              StringCase{1101, "\"K9\" and \"K8\""},
                              StringCase{310, "tab\there\\end\r\n"},
                              StringCase{1109, ""}}) {
    EXPECT_EQ(rc.string(c.id), c.text) << c.id;
  }
  EXPECT_TRUE(rc.hasString(310));
  EXPECT_FALSE(rc.hasString(1109));

  const appkit::DialogTemplate& form = rc.dialog(130);
  EXPECT_EQ(form.cx, 513);
  EXPECT_EQ(form.cy, 289);
  EXPECT_EQ(form.fontPoints, 8);
  EXPECT_EQ(form.fontFace, "MS Sans Serif");
  EXPECT_TRUE(form.styles.contains("WS_CHILD"));
  // The seven controls keep the order they have in the script, so they can be checked by index.
  ASSERT_EQ(form.controls.size(), 7u);
  const appkit::ControlTemplate* radio = form.control(1035);
  ASSERT_NE(radio, nullptr);
  EXPECT_EQ(radio->kind, "CONTROL");
  EXPECT_EQ(radio->className, "Button");
  EXPECT_TRUE(radio->has("BS_AUTORADIOBUTTON"));
  EXPECT_TRUE(radio->has("WS_GROUP"));
  // The coordinates of a CONTROL come after its class and styles, yet they land in the same fields
  // as the other statements' coordinates.
  EXPECT_EQ((std::array{radio->x, radio->y, radio->cx, radio->cy}), (std::array{215, 83, 77, 10}));
  const appkit::ControlTemplate* execute = form.control(1041);
  ASSERT_NE(execute, nullptr);
  EXPECT_EQ(execute->text, "E&xecute Commands");
  EXPECT_TRUE(form.control(1004)->has("ES_WANTRETURN"));
  EXPECT_EQ(form.controls[0].kind, "GROUPBOX");
  // A control without an id, written as -1, keeps -1.
  EXPECT_EQ(form.controls[0].id, -1);
  EXPECT_EQ(form.controls[5].kind, "ICON");
  // The icon's first operand is a resource number, but it is kept as the control's text "128".
  EXPECT_EQ(form.controls[5].text, "128");
  EXPECT_EQ(rc.dialog(100).caption, "About Doc");

  const auto& menu = rc.menu(128);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].popup);
  EXPECT_EQ(menu[0].text, "&File");
  ASSERT_EQ(menu[0].items.size(), 2u);
  // A separator counts as an item of its popup.
  EXPECT_TRUE(menu[0].items[0].separator);
  EXPECT_EQ(menu[0].items[1].command, 57665);
  EXPECT_EQ(menu[1].items[0].text, "&Undo\tCtrl+Z");

  const auto& keys = rc.accelerators(128);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].key, "C");
  // The flags after VIRTKEY set their own fields, and a flag that is not written stays false.
  EXPECT_TRUE(keys[0].control);
  EXPECT_FALSE(keys[0].shift);
  EXPECT_EQ(keys[1].key, "VK_INSERT");
  EXPECT_TRUE(keys[1].shift);
  EXPECT_TRUE(keys[2].alt);
  EXPECT_EQ(keys[3].command, 57680);
  // Asking for a dialog that is not defined throws out_of_range rather than giving an empty
  // template.
  EXPECT_THROW(rc.dialog(131), std::out_of_range);
}

TEST(ResourceScript, BadScriptsSayWhatAndWhere) {
  struct Case {
    const char* script;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"STRINGTABLE\nBEGIN\n  5 \"open\nEND\n", 3, "closing quote"},
      {"STRINGTABLE BEGIN 5 \"a\" 5 \"b\" END", 1, "defined twice"},
      {"STRINGTABLE BEGIN\n 5 \"\\q\" END", 2, "unknown escape"},
      {"7 BITMAP", 1, "DIALOG, MENU or ACCELERATORS"},
      {"7 DIALOG 0, 0, 10\nBEGIN END", 2, "','"},
      {"7 DIALOG 0,0,1,1 BEGIN\n\n  SLIDER 5,1,1,1,1 END", 3, "unknown control statement"},
      {"7 MENU BEGIN POPUP \"x\" BEGIN MENUITEM \"a\" 5 END END", 1, "','"},
      {"7 ACCELERATORS BEGIN \"C\", 5, VIRTKEY, META END", 1, "VIRTKEY, CONTROL"},
      {"7 DIALOG 0,0,1,1 BEGIN", 1, "the end of the script"},
      {"99999 MENU BEGIN END", 1, "out of range"},
      {"STRINGTABLE BEGIN 1 \"a\" @ END", 1, "unexpected character"},
  };
  for (const Case& c : cases) {
    try {
      ResourceScript::parse(c.script);
      ADD_FAILURE() << "accepted: " << c.script;
    } catch (const ResourceError& e) {
      EXPECT_EQ(e.line(), c.line) << c.script << " -> " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.script << " -> " << e.what();
    }
  }
  // A file that cannot be opened is reported as a ResourceError too.
  EXPECT_THROW(ResourceScript::load("/nonexistent/app.rc"), ResourceError);
}

// A header of ids as the program's sources include it: the script takes its names wherever it
// takes a number, and a name it does not define is an error at its line.
TEST(ResourceScript, NamesFromAnIncludedHeaderStandForTheirNumbers) {
  // Names inside line or block comments are not definitions. Enumerators and constants with
  // several declarators on one line are all read.
  const std::string header = R"h(
#pragma once
// IDC_COMMENTED = 1 is a comment, not a definition
enum ControlId : int { IDC_DEVICE = 1000, IDC_RESULTS = 1004 };
inline constexpr int IDD_FORM = 130;  /* IDD_GONE = 2 */
inline constexpr int IDS_TITLE = 200, ID_APP_EXIT = 57665;
)h";
  // The reader gives a header's text by its quoted name, or nullopt when it cannot read that
  // header.
  auto reader = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "ids.h") return header;
    return std::nullopt;
  };
  // Header names are accepted as a resource number, string id, control id and menu command.
  const ResourceScript rc = ResourceScript::parse(R"rc(
#include "ids.h"
STRINGTABLE BEGIN IDS_TITLE "Title" END
IDD_FORM DIALOG 0, 0, 10, 10
BEGIN
    COMBOBOX        IDC_DEVICE,13,31,71,143,CBS_DROPDOWN
    LTEXT           "Results",IDC_RESULTS,316,139,24,8
    LTEXT           "Device",-1,14,20,24,8
END
7 MENU BEGIN POPUP "&File" BEGIN MENUITEM "E&xit", ID_APP_EXIT END END
)rc", reader);
  EXPECT_EQ(rc.string(200), "Title");
  const appkit::DialogTemplate& form = rc.dialog(130);
  ASSERT_EQ(form.controls.size(), 3u);
  EXPECT_EQ(form.controls[0].id, 1000);
  EXPECT_EQ(form.controls[1].id, 1004);
  // A literal -1 stays a number and is not looked up.
  EXPECT_EQ(form.controls[2].id, -1);
  EXPECT_EQ(rc.menu(7).at(0).items.at(0).command, 57665);

  struct Case {
    const char* script;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"#include \"ids.h\"\nIDC_COMMENTED MENU BEGIN END", 2, "resource number"},
      {"#include \"ids.h\"\nIDD_GONE MENU BEGIN END", 2, "resource number"},
      {"IDD_FORM MENU BEGIN END", 1, "resource number"},  // no header included
      {"\n#include \"other.h\"", 2, "cannot read the header other.h"},
      {"#include ids.h", 1, "the header's name in quotes"},
  };
  for (const Case& c : cases) {
    try {
      ResourceScript::parse(c.script, reader);
      ADD_FAILURE() << "accepted: " << c.script;
    } catch (const ResourceError& e) {
      EXPECT_EQ(e.line(), c.line) << c.script << " -> " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.script << " -> " << e.what();
    }
  }
  // With no reader given, any include fails.
  EXPECT_THROW(ResourceScript::parse("#include \"ids.h\""), ResourceError);  // no reader
}

}  // namespace
