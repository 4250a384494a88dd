// The font dialog: the printer's own fonts beside the machine's, marked, with their one size.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

#include "appkit/common_dialogs.h"
#include "gui_test_support.h"

namespace {

using appkit::FontDialog;

// A printer with one device font, a cell of 6 by 9 dots at 84 dots an inch.
class FontPrinter : public appkit::RecordingDeviceContext {
 public:
  // Caps give 84 dots an inch both ways, a 264-dot width and a 16384-dot height.
  FontPrinter()
      : RecordingDeviceContext(std::make_shared<appkit::Recorder>(), {"winspool", "P", "LPT1:", false}, std::nullopt,
                               {84, 84, 264, 16384}) {}
  std::vector<appkit::PrinterFont> deviceFonts() const override { return {{"CP 437 (13.9 CPI)", 6, 9}}; }
};

// Matches the whole text exactly, returning null when no item has it.
QListWidgetItem* item(QListWidget* list, const QString& text) {
  const auto found = list->findItems(text, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.front();
}

TEST(FontDialog, ListsThePrintersFontsMarkedBesideTheScreensFonts) {
  const FontPrinter printer;
  FontDialog dialog(appkit::FontChoice{}, printer.deviceFonts(), printer.caps().dotsPerInchY, nullptr);
  QListWidgetItem* device = item(dialog.familyList(), "CP 437 (13.9 CPI)");
  QListWidgetItem* screen = item(dialog.familyList(), "Liberation Sans");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(screen, nullptr) << "fonts-liberation is not installed";
  // Printer fonts are marked both by the item data role and by an icon; screen fonts have neither.
  EXPECT_TRUE(device->data(FontDialog::kPrinterFontRole).toBool());
  EXPECT_FALSE(device->icon().isNull());
  EXPECT_FALSE(screen->data(FontDialog::kPrinterFontRole).toBool());
  EXPECT_TRUE(screen->icon().isNull());
  // In one list by name.
  EXPECT_LT(dialog.familyList()->row(device), dialog.familyList()->row(screen));

  // Its one size is its cell at the printer's resolution: 9 dots at 84 an inch, 7.7 points.
  dialog.familyList()->setCurrentItem(device);
  ASSERT_EQ(dialog.sizeList()->count(), 1);
  // 9 dots / 84 per inch * 72 = 7.71 points, shown as 7.7 and returned as 77 tenths.
  EXPECT_EQ(dialog.sizeList()->item(0)->text(), "7.7");
  EXPECT_TRUE(dialog.printerFontChosen());
  EXPECT_TRUE(dialog.note()->text().startsWith("Printer font")) << dialog.note()->text().toStdString();
  const appkit::FontChoice chosen = dialog.choice();
  EXPECT_EQ(chosen.face, "CP 437 (13.9 CPI)");
  EXPECT_EQ(chosen.pointSizeTenths, 77);

  // Back to a screen font: the usual sizes, the one chosen before kept where it is offered.
  dialog.familyList()->setCurrentItem(screen);
  // A screen font offers more than ten sizes, and the choice comes back as 10 points, 100 tenths.
  EXPECT_GT(dialog.sizeList()->count(), 10);
  EXPECT_FALSE(dialog.printerFontChosen());
  EXPECT_EQ(dialog.choice().face, "Liberation Sans");
  EXPECT_EQ(dialog.choice().pointSizeTenths, 100);
}

TEST(FontDialog, WithoutAPrinterOnlyTheScreensFonts) {
  // With no device fonts and 0 dots an inch, every listed family must be a screen font.
  FontDialog dialog(appkit::FontChoice{}, {}, 0, nullptr);
  EXPECT_EQ(item(dialog.familyList(), "CP 437 (13.9 CPI)"), nullptr);
  for (int i = 0; i < dialog.familyList()->count(); ++i) {
    EXPECT_FALSE(dialog.familyList()->item(i)->data(FontDialog::kPrinterFontRole).toBool());
  }
}

TEST(FontDialog, StartsFromTheGivenFontAndGivesBackTheChoice) {
  struct Case {
    appkit::FontChoice initial;
    const char* style;
  };
  const Case cases[] = {
      {{"Liberation Serif", 120, 400, false, false, false}, "Regular"},
      {{"Liberation Serif", 140, 700, true, true, false}, "Bold Italic"},
      {{"Liberation Mono", 95, 600, false, false, true}, "Bold"},
      {{"CP 437 (13.9 CPI)", 77, 400, true, false, false}, "Italic"},
  };
  const FontPrinter printer;
  for (const Case& c : cases) {
    FontDialog dialog(c.initial, printer.deviceFonts(), 84, nullptr);
    ASSERT_NE(dialog.familyList()->currentItem(), nullptr);
    EXPECT_EQ(dialog.familyList()->currentItem()->text().toStdString(), c.initial.face);
    EXPECT_EQ(dialog.styleList()->currentItem()->text().toStdString(), c.style);
    const appkit::FontChoice back = dialog.choice();
    EXPECT_EQ(back.pointSizeTenths, c.initial.pointSizeTenths) << c.initial.face;
    EXPECT_EQ(back.weight >= 600, c.initial.weight >= 600);
    EXPECT_EQ(back.italic, c.initial.italic);
    EXPECT_EQ(back.underline, c.initial.underline);
    EXPECT_EQ(back.strikeOut, c.initial.strikeOut);
  }
}

TEST(FontDialog, ChooseFontOffersTheDeviceContextsFontsAndCancelChangesNothing) {
  const FontPrinter printer;
  appkit::FontChoice choice;
  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<FontDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->familyList()->setCurrentItem(item(dialog->familyList(), "CP 437 (13.9 CPI)"));
    dialog->accept();
  });
  // Accepting returns true and writes the printer font and its size into choice.
  ASSERT_TRUE(appkit::chooseFont(nullptr, choice, &printer));
  EXPECT_EQ(choice.face, "CP 437 (13.9 CPI)");
  EXPECT_EQ(choice.pointSizeTenths, 77);

  const appkit::FontChoice before = choice;
  guitest::whenModalShows([](QWidget* modal) {
    auto* dialog = qobject_cast<FontDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    dialog->familyList()->setCurrentItem(item(dialog->familyList(), "Liberation Sans"));
    dialog->reject();
  });
  // Rejecting returns false and leaves choice as it was, though another family was selected in the
  // dialog.
  EXPECT_FALSE(appkit::chooseFont(nullptr, choice, &printer));
  EXPECT_EQ(choice.face, before.face);
  EXPECT_EQ(choice.pointSizeTenths, before.pointSizeTenths);
}

}  // namespace
