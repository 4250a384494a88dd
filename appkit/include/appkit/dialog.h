// Dialogs built from templates in dialog units. A dialog unit is a quarter of the template
// font's average character width across and an eighth of its height down, as Windows measures
// them: the average is the width of "A..Za..z" over 26, plus one, halved; the height is the
// font's full cell height.
#pragma once
#include <QDialog>
#include <QFont>
#include <QListWidget>
#include <QRect>
#include <QWidget>
#include <map>
#include <string>

#include "appkit/resource_script.h"

namespace appkit {

struct BaseUnits {
  int cx = 0;
  int cy = 0;
  bool operator==(const BaseUnits&) const = default;
};

// a * b / c rounded to the nearest, halves away from zero; c == 0 gives -1.
int mulDiv(int a, int b, int c);

// The installed face that stands in for a template's face ("MS Sans Serif" and its relatives
// map to Liberation Sans; any other face is asked for by its own name).
QString substituteFace(const std::string& templateFace);
// The template's font: its points at the screen's logical resolution, rounded as Windows does.
QFont dialogFont(int points, const std::string& templateFace);
BaseUnits baseUnits(const QFont& font);
QRect toPixels(int x, int y, int cx, int cy, BaseUnits units);

// The order of a sorted list box: case-insensitive, with punctuation before digits and digits
// before letters, as the system's list boxes sort ("MVL_CMD" before "MVLSystem").
bool listOrderLess(const QString& a, const QString& b);
// Adds an item to a list box at its place in that order (lists made with LBS_SORT).
void addSorted(QListWidget* list, QListWidgetItem* item);

// The widgets of one dialog template, made as children of `host` at their converted places.
// Owns nothing: the widgets belong to `host`.
class DialogControls {
 public:
  DialogControls() = default;
  DialogControls(QWidget* host, const DialogTemplate& dialog);

  // The control with the template id; nullptr when the template has none.
  QWidget* control(int id) const;
  template <class W>
  W* as(int id) const {
    return qobject_cast<W*>(control(id));
  }
  BaseUnits units() const { return units_; }
  QSize size() const { return size_; }  // the template's size in pixels
  // Controls without an id (-1), in template order, for tests and screenshots.
  const std::vector<QWidget*>& all() const { return all_; }

 private:
  std::map<int, QWidget*> byId_;
  std::vector<QWidget*> all_;
  BaseUnits units_;
  QSize size_;
};

// A modal or modeless dialog from a template (popup style): caption, font, controls. The push
// buttons with id 1 (OK) and 2 (Cancel) accept and reject.
class TemplateDialog : public QDialog {
  Q_OBJECT
 public:
  TemplateDialog(const DialogTemplate& dialog, QWidget* parent);
  const DialogControls& controls() const { return controls_; }

 private:
  DialogControls controls_;
};

// A child form from a template (child style: no caption, no frame), such as a view's form.
class FormWidget : public QWidget {
  Q_OBJECT
 public:
  FormWidget(const DialogTemplate& dialog, QWidget* parent);
  const DialogControls& controls() const { return controls_; }

 private:
  DialogControls controls_;
};

}  // namespace appkit
