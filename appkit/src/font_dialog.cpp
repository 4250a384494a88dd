// The font dialog with the printer's own fonts beside the machine's.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "appkit/common_dialogs.h"

namespace appkit {
namespace {

// Sizes offered for screen fonts; familyChanged adds the initial size when it is a whole size
// missing from this list.
constexpr int kSizes[] = {8, 9, 10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 36, 48, 72};
// Weight given to the bold styles; the other styles get 400, and selectInitial treats weights of
// 600 or more as bold.
constexpr int kBold = 700;

struct Style {
  const char* name;
  bool bold, italic;
};
// Row order matters: the row is 2 for bold plus 1 for italic, which selectInitial computes and
// choice() reads back.
constexpr Style kStyles[] = {{"Regular", false, false},
                             {"Italic", false, true},
                             {"Bold", true, false},
                             {"Bold Italic", true, true}};

// A small printer: paper above, the body below, a slot in it.
QIcon printerIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QColor(60, 60, 60));
  p.setBrush(Qt::white);
  p.drawRect(4, 1, 7, 6);
  p.setBrush(QColor(110, 110, 110));
  p.drawRect(1, 7, 13, 6);
  p.setPen(Qt::white);
  p.drawLine(4, 10, 11, 10);
  return QIcon(pixmap);
}

// Formats a size held in tenths of a point: 120 gives "12" and 105 gives "10.5".
QString sizeText(int tenths) {
  return tenths % 10 == 0 ? QString::number(tenths / 10) : QString::number(tenths / 10.0, 'f', 1);
}

void selectText(QListWidget* list, const QString& text) {
  // MatchFixedString compares the whole text without regard to case. The first match becomes
  // current, and nothing changes when there is no match.
  const QList<QListWidgetItem*> found = list->findItems(text, Qt::MatchFixedString);
  if (!found.isEmpty()) list->setCurrentItem(found.front());
}

}  // namespace

// Builds every widget before connecting signals, so filling the lists calls no handler.
// selectInitial runs last, and its family selection fires familyChanged, which fills the size list
// and the sample.
FontDialog::FontDialog(const FontChoice& initial, std::vector<PrinterFont> printerFonts,
                       int printerDotsPerInch, QWidget* parent)
    : QDialog(parent),
      printerFonts_(std::move(printerFonts)),
      printerDotsPerInch_(printerDotsPerInch),
      initialSizeTenths_(initial.pointSizeTenths) {
  setWindowTitle(tr("Font"));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(makeLists());
  fillFamilies();
  for (const Style& style : kStyles) styles_->addItem(tr(style.name));
  layout->addLayout(makeEffectsAndSample());
  note_ = new QLabel(this);
  note_->setWordWrap(true);
  note_->setMinimumHeight(2 * note_->fontMetrics().lineSpacing() + 4);  // room for two lines
  layout->addWidget(note_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(families_, &QListWidget::currentRowChanged, this, [this] { familyChanged(); });
  connect(styles_, &QListWidget::currentRowChanged, this, [this] { updateSample(); });
  connect(sizes_, &QListWidget::currentRowChanged, this, [this] { updateSample(); });
  connect(strikeOut_, &QCheckBox::toggled, this, [this] { updateSample(); });
  connect(underline_, &QCheckBox::toggled, this, [this] { updateSample(); });

  selectInitial(initial);
  // With no family listed there is nothing to choose, so OK stays disabled.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(families_->count() > 0);
}

// Labels sit in row 0. The read-only family name sits above the family list, and the style and
// size lists span both rows beside them. Each label's buddy is its list, so the label's mnemonic
// focuses that list.
QGridLayout* FontDialog::makeLists() {
  auto* grid = new QGridLayout;
  auto* familyLabel = new QLabel(tr("&Font:"), this);
  auto* styleLabel = new QLabel(tr("Font st&yle:"), this);
  auto* sizeLabel = new QLabel(tr("&Size:"), this);
  grid->addWidget(familyLabel, 0, 0);
  grid->addWidget(styleLabel, 0, 1);
  grid->addWidget(sizeLabel, 0, 2);
  familyEdit_ = new QLineEdit(this);
  familyEdit_->setReadOnly(true);
  grid->addWidget(familyEdit_, 1, 0);
  families_ = new QListWidget(this);
  families_->setObjectName(QStringLiteral("familyList"));
  styles_ = new QListWidget(this);
  styles_->setObjectName(QStringLiteral("styleList"));
  sizes_ = new QListWidget(this);
  sizes_->setObjectName(QStringLiteral("sizeList"));
  familyLabel->setBuddy(families_);
  styleLabel->setBuddy(styles_);
  sizeLabel->setBuddy(sizes_);
  grid->addWidget(families_, 2, 0);
  grid->addWidget(styles_, 1, 1, 2, 1);
  grid->addWidget(sizes_, 1, 2, 2, 1);
  return grid;
}

// The machine's fonts and the printer's in one list by name; a printer font's name wins.
void FontDialog::fillFamilies() {
  QStringList names;
  for (const QString& family : QFontDatabase::families()) {
    // A machine family that shares a printer font's name is left out here and comes back from the
    // printer list, so that name is marked as a printer font.
    if (!QFontDatabase::isPrivateFamily(family) && !printerFont(family)) names.push_back(family);
  }
  for (const PrinterFont& f : printerFonts_) names.push_back(QString::fromStdString(f.face));
  names.sort(Qt::CaseInsensitive);
  // Runs after sorting and drops only exact repeats, such as two printer fonts with one face.
  names.removeDuplicates();
  const QIcon printer = printerIcon();
  for (const QString& name : names) {
    auto* item = new QListWidgetItem(name, families_);
    const bool isPrinterFont = printerFont(name) != nullptr;
    // kPrinterFontRole lets printerFontChosen read the mark without searching printerFonts_ again.
    item->setData(kPrinterFontRole, isPrinterFont);
    if (isPrinterFont) {
      item->setIcon(printer);
      item->setToolTip(tr("Printer font"));
    }
  }
}

QHBoxLayout* FontDialog::makeEffectsAndSample() {
  auto* lower = new QHBoxLayout;
  auto* effects = new QGroupBox(tr("Effects"), this);
  auto* effectsLayout = new QVBoxLayout(effects);
  strikeOut_ = new QCheckBox(tr("Stri&keout"), effects);
  underline_ = new QCheckBox(tr("&Underline"), effects);
  effectsLayout->addWidget(strikeOut_);
  effectsLayout->addWidget(underline_);
  lower->addWidget(effects);
  auto* sampleBox = new QGroupBox(tr("Sample"), this);
  auto* sampleLayout = new QVBoxLayout(sampleBox);
  sample_ = new QLabel(QStringLiteral("AaBbYyZz"), sampleBox);
  sample_->setAlignment(Qt::AlignCenter);
  sample_->setMinimumSize(160, 48);
  sampleLayout->addWidget(sample_);
  // The sample box takes the spare width.
  lower->addWidget(sampleBox, 1);
  return lower;
}

// The initial font: its face when listed (the machine's substitute otherwise), its style,
// size and effects.
void FontDialog::selectInitial(const FontChoice& initial) {
  QString face = QString::fromStdString(initial.face);
  // A face missing from the list is resolved to the family the machine actually uses for it, which
  // may be listed.
  if (families_->findItems(face, Qt::MatchFixedString).isEmpty())
    face = QFontInfo(QFont(face)).family();
  // Style and effects are set before the family, so the sample drawn when the family changes
  // already shows them.
  styles_->setCurrentRow((initial.weight >= 600 ? 2 : 0) + (initial.italic ? 1 : 0));
  strikeOut_->setChecked(initial.strikeOut);
  underline_->setChecked(initial.underline);
  selectText(families_, face);
  // When neither name is found, the first family is selected.
  if (!families_->currentItem() && families_->count() > 0) families_->setCurrentRow(0);
}

// Returns the first printer font whose face equals face, ignoring case; null when there is none.
const PrinterFont* FontDialog::printerFont(const QString& face) const {
  for (const PrinterFont& f : printerFonts_) {
    if (QString::fromStdString(f.face).compare(face, Qt::CaseInsensitive) == 0) return &f;
  }
  return nullptr;
}

void FontDialog::familyChanged() {
  const QListWidgetItem* item = families_->currentItem();
  if (!item) return;
  familyEdit_->setText(item->text());
  // The size shown before the change is kept when the new list has it; on the first fill there is
  // none, so the initial size is tried instead.
  const QString previous =
      sizes_->currentItem() ? sizes_->currentItem()->text() : sizeText(initialSizeTenths_);
  // Signals stay blocked while the list is refilled, so updateSample runs once at the end instead
  // of once per item.
  sizes_->blockSignals(true);
  sizes_->clear();
  // A zero resolution means no printer, and then even a printer font is offered the screen sizes.
  if (const PrinterFont* f = printerFont(item->text()); f && printerDotsPerInch_ > 0) {
    // The printer prints the font in its own cell: one size.
    const int tenths = static_cast<int>(std::lround(f->cellHeight * 720.0 / printerDotsPerInch_));
    sizes_->addItem(sizeText(std::max(1, tenths)));
    note_->setText(tr("Printer font: the printer prints it in its own type, at %1 points; "
                      "the screen shows a close match.")
                       .arg(sizeText(std::max(1, tenths))));
  } else {
    QList<int> sizes(std::begin(kSizes), std::end(kSizes));
    // A whole initial size missing from the list, such as 13, is inserted in order; a fractional
    // one such as 10.5 is appended at the end instead.
    if (initialSizeTenths_ % 10 == 0 && !sizes.contains(initialSizeTenths_ / 10)) {
      sizes.push_back(initialSizeTenths_ / 10);
      std::sort(sizes.begin(), sizes.end());
    }
    for (int size : sizes) sizes_->addItem(QString::number(size));
    if (initialSizeTenths_ % 10 != 0) sizes_->addItem(sizeText(initialSizeTenths_));
    note_->setText(tr("Screen font: the printer prints an image of the text drawn in it."));
  }
  selectText(sizes_, previous);
  if (!sizes_->currentItem()) selectText(sizes_, sizeText(initialSizeTenths_));
  // Last resort: the first size in the list.
  if (!sizes_->currentItem()) sizes_->setCurrentRow(0);
  sizes_->blockSignals(false);
  updateSample();
}

bool FontDialog::printerFontChosen() const {
  const QListWidgetItem* item = families_->currentItem();
  return item && item->data(kPrinterFontRole).toBool();
}

// Reads the current selections. A missing family leaves face empty, no style row counts as
// Regular, and no size item leaves pointSizeTenths at FontChoice's default. The size text is
// parsed and rounded, so "10.5" gives 105.
FontChoice FontDialog::choice() const {
  FontChoice c;
  if (const QListWidgetItem* item = families_->currentItem()) c.face = item->text().toStdString();
  const int style = std::max(0, styles_->currentRow());
  c.weight = kStyles[style].bold ? kBold : 400;
  c.italic = kStyles[style].italic;
  if (const QListWidgetItem* size = sizes_->currentItem()) {
    c.pointSizeTenths = static_cast<int>(std::lround(size->text().toDouble() * 10));
  }
  c.underline = underline_->isChecked();
  c.strikeOut = strikeOut_->isChecked();
  return c;
}

void FontDialog::updateSample() {
  const FontChoice c = choice();
  QFont font(QString::fromStdString(c.face));
  // A printer font has no screen face: a fixed-pitch one stands in.
  if (printerFontChosen()) font.setStyleHint(QFont::TypeWriter);
  font.setPointSizeF(c.pointSizeTenths / 10.0);
  font.setWeight(static_cast<QFont::Weight>(c.weight));
  font.setItalic(c.italic);
  font.setUnderline(c.underline);
  font.setStrikeOut(c.strikeOut);
  sample_->setFont(font);
}

// Without a printer the dialog lists no printer fonts and gets a resolution of 0. choice is
// changed only when the user accepts.
bool chooseFont(QWidget* parent, FontChoice& choice, const DeviceContext* printer) {
  FontDialog dialog(choice, printer ? printer->deviceFonts() : std::vector<PrinterFont>{},
                    printer ? printer->caps().dotsPerInchY : 0, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  choice = dialog.choice();
  return true;
}

}  // namespace appkit
