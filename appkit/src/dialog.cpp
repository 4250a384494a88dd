// Controls of a template as Qt widgets, at the places the template gives in dialog units.
#include "appkit/dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <cmath>
#include <cstdlib>

namespace appkit {

int mulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long product = static_cast<long long>(a) * b;
  long long q = (std::llabs(product) + std::llabs(c) / 2) / std::llabs(c);
  if ((product < 0) != (c < 0)) q = -q;
  return static_cast<int>(q);
}

QString substituteFace(const std::string& templateFace) {
  // Liberation Sans keeps Arial's metrics, which the later versions of the sans dialog face
  // share; at 8 points it gives the same base units (6 by 13 at 96 dots an inch).
  static const char* const kSansDialogFaces[] = {"MS Sans Serif", "MS Shell Dlg", "MS Shell Dlg 2",
                                                 "Microsoft Sans Serif"};
  for (const char* face : kSansDialogFaces) {
    if (QString::fromStdString(templateFace).compare(QLatin1String(face), Qt::CaseInsensitive) == 0)
      return QStringLiteral("Liberation Sans");
  }
  return QString::fromStdString(templateFace);
}

QFont dialogFont(int points, const std::string& templateFace) {
  QFont font(substituteFace(templateFace));
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int dpi = screen ? static_cast<int>(screen->logicalDotsPerInchY() + 0.5) : 96;
  font.setPixelSize(mulDiv(points, dpi, 72));
  font.setStyleHint(QFont::SansSerif);
  return font;
}

BaseUnits baseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The cell height with ascent and descent each rounded up, as the system's rasteriser
  // reports a TrueType font's height.
  const QFontMetricsF exact(font);
  const int height =
      static_cast<int>(std::ceil(exact.ascent() - 1e-3) + std::ceil(exact.descent() - 1e-3));
  return {(width / 26 + 1) / 2, std::max(height, metrics.height())};
}

QRect toPixels(int x, int y, int cx, int cy, BaseUnits u) {
  return QRect(mulDiv(x, u.cx, 4), mulDiv(y, u.cy, 8), mulDiv(cx, u.cx, 4), mulDiv(cy, u.cy, 8));
}

namespace {

int charRank(QChar c) {
  if (c.isLetter()) return 3;
  if (c.isDigit()) return 2;
  return c.isSpace() ? 0 : 1;
}

}  // namespace

bool listOrderLess(const QString& a, const QString& b) {
  const qsizetype n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    const QChar x = a[i].toCaseFolded(), y = b[i].toCaseFolded();
    if (x == y) continue;
    const int rx = charRank(x), ry = charRank(y);
    if (rx != ry) return rx < ry;
    return x.unicode() < y.unicode();
  }
  return a.size() < b.size();
}

void addSorted(QListWidget* list, QListWidgetItem* item) {
  if (!list->property("sorted").toBool()) {
    list->addItem(item);
    return;
  }
  int lo = 0, hi = list->count();
  while (lo < hi) {  // after any equal entries, as the system's list adds them
    const int mid = (lo + hi) / 2;
    if (listOrderLess(item->text(), list->item(mid)->text()))
      hi = mid;
    else
      lo = mid + 1;
  }
  list->insertItem(lo, item);
}

namespace {

QString widgetText(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A radio button; a run of them from one with WS_GROUP keeps one on.
QWidget* makeRadioButton(const ControlTemplate& c, QWidget* host, QButtonGroup*& radioGroup) {
  auto* b = new QRadioButton(widgetText(c.text), host);
  b->setAutoExclusive(false);  // the group below keeps one on; none is on at first
  if (!radioGroup) {
    radioGroup = new QButtonGroup(host);
    radioGroup->setExclusive(false);
  }
  radioGroup->addButton(b, c.id);
  QObject::connect(b, &QRadioButton::clicked, host, [b, group = radioGroup] {
    for (QAbstractButton* other : group->buttons()) other->setChecked(other == b);
  });
  return b;
}

QWidget* makeLabel(const ControlTemplate& c, QWidget* host) {
  const std::string& k = c.kind;
  auto* l = new QLabel(widgetText(c.text), host);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment((k == "LTEXT"   ? Qt::AlignLeft
                   : k == "RTEXT" ? Qt::AlignRight
                                  : Qt::AlignHCenter) |
                  Qt::AlignTop);
  // A one-line label keeps its words on the line (clipped at its edge) rather than wrapping
  // a last word out of sight.
  l->setWordWrap(!c.has("SS_LEFTNOWORDWRAP") && c.cy >= 16);
  QString shown = widgetText(c.text);
  shown.replace(QLatin1String("&&"), QLatin1String("\x01"))
      .remove(QLatin1Char('&'))
      .replace(QLatin1Char('\x01'), QLatin1Char('&'));
  l->setText(shown);
  return l;
}

QWidget* makeEdit(const ControlTemplate& c, QWidget* host) {
  if (c.has("ES_MULTILINE")) {
    auto* e = new QPlainTextEdit(host);
    e->setLineWrapMode(c.has("ES_AUTOHSCROLL") ? QPlainTextEdit::NoWrap
                                               : QPlainTextEdit::WidgetWidth);
    e->setVerticalScrollBarPolicy(c.has("WS_VSCROLL") ? Qt::ScrollBarAlwaysOn
                                                      : Qt::ScrollBarAsNeeded);
    e->setReadOnly(c.has("ES_READONLY"));
    return e;
  }
  auto* e = new QLineEdit(host);
  e->setReadOnly(c.has("ES_READONLY"));
  e->setFrame(c.has("WS_BORDER"));
  return e;
}

// Combo boxes, list boxes and the progress bar: the controls that hold items or a value.
QWidget* makeItemControl(const ControlTemplate& c, QWidget* host) {
  const std::string& k = c.kind;
  if (k == "COMBOBOX") {
    auto* box = new QComboBox(host);
    box->setEditable(c.has("CBS_DROPDOWN") || c.has("CBS_SIMPLE"));
    box->setInsertPolicy(QComboBox::NoInsert);
    return box;
  }
  if (k == "LISTBOX") {
    auto* list = new QListWidget(host);
    list->setProperty("sorted", c.has("LBS_SORT") || c.has("LBS_STANDARD"));
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return list;
  }
  if (k == "CONTROL" && c.className == "msctls_progress32") {
    auto* bar = new QProgressBar(host);
    bar->setTextVisible(false);
    return bar;
  }
  return nullptr;
}

QWidget* makeControl(const ControlTemplate& c, QWidget* host, QButtonGroup*& radioGroup) {
  const QString text = widgetText(c.text);
  const std::string& k = c.kind;
  const bool radio = k == "AUTORADIOBUTTON" ||
                     (k == "CONTROL" && c.className == "Button" && c.has("BS_AUTORADIOBUTTON"));
  if (!radio || c.has("WS_GROUP")) radioGroup = nullptr;
  if (radio) return makeRadioButton(c, host, radioGroup);
  if (k == "LTEXT" || k == "RTEXT" || k == "CTEXT") return makeLabel(c, host);
  if (k == "GROUPBOX") {
    auto* g = new QGroupBox(text, host);
    g->lower();  // a frame lies under the controls drawn inside it
    return g;
  }
  if (k == "PUSHBUTTON" || k == "DEFPUSHBUTTON") {
    auto* b = new QPushButton(text, host);
    b->setAutoDefault(false);
    b->setDefault(k == "DEFPUSHBUTTON");
    return b;
  }
  if (k == "AUTOCHECKBOX" ||
      (k == "CONTROL" && c.className == "Button" && c.has("BS_AUTOCHECKBOX")))
    return new QCheckBox(text, host);
  if (k == "EDITTEXT") return makeEdit(c, host);
  if (k == "ICON") {
    auto* l = new QLabel(host);
    const QIcon icon = host->style()->standardIcon(QStyle::SP_MessageBoxInformation);
    l->setPixmap(icon.pixmap(32, 32));
    return l;
  }
  if (k == "CONTROL" && c.className == "Static") return new QLabel(text, host);
  return makeItemControl(c, host);
}

}  // namespace

DialogControls::DialogControls(QWidget* host, const DialogTemplate& d) {
  const QFont font = dialogFont(d.fontPoints, d.fontFace);
  host->setFont(font);
  units_ = baseUnits(font);
  const QRect whole = toPixels(0, 0, d.cx, d.cy, units_);
  size_ = whole.size();
  QButtonGroup* radioGroup = nullptr;
  for (const ControlTemplate& c : d.controls) {
    QWidget* w = makeControl(c, host, radioGroup);
    if (!w) continue;
    QRect r = toPixels(c.x, c.y, c.cx, c.cy, units_);
    if (c.kind == "ICON" && c.cx == 0) r.setSize(QSize(32, 32));
    if (c.kind == "COMBOBOX") {
      // The template's height is the dropped list's; the closed box is one line of the font.
      r.setHeight(std::min(r.height(), QFontMetrics(font).height() + 8));
    }
    w->setGeometry(r);
    w->setProperty("controlId", c.id);
    if (c.id != -1) {
      w->setObjectName(QStringLiteral("control%1").arg(c.id));
      byId_[c.id] = w;
    }
    if (c.has("WS_DISABLED")) w->setEnabled(false);
    all_.push_back(w);
  }
  // Group boxes are drawn first so the controls inside them stay clickable.
  for (QWidget* w : all_) {
    if (qobject_cast<QGroupBox*>(w)) w->lower();
  }
}

QWidget* DialogControls::control(int id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

TemplateDialog::TemplateDialog(const DialogTemplate& d, QWidget* parent)
    : QDialog(parent), controls_(this, d) {
  setWindowTitle(QString::fromLatin1(d.caption.c_str()));
  setFixedSize(controls_.size());
  if (auto* ok = controls_.as<QPushButton>(1))
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  if (auto* cancel = controls_.as<QPushButton>(2))
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

FormWidget::FormWidget(const DialogTemplate& d, QWidget* parent)
    : QWidget(parent), controls_(this, d) {
  resize(controls_.size());
}

}  // namespace appkit
