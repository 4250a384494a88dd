// Stationcheck's two reaction times, each beside a bare Qt baseline in the same run:
//  - a notification posted to the form's window (as the library posts it, with a request block)
//    until its line is in the results box, against an empty event posted to a plain widget;
//  - program start (resources, frame, document, view, form and its two threads, shown) until the
//    form is on screen, against an empty QWidget shown.
// Runs on Qt's offscreen platform; the machine root is private.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Stationcheck.h"
#include "bench_main.h"
#include "bench_root.h"

namespace {

// --- posted notification ---------------------------------------------------------------------

class CountingWidget : public QWidget {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      ++handled;
      return true;
    }
    return QWidget::event(e);
  }
  int handled = 0;
};

void BM_Baseline_EmptyEventToWidget(benchmark::State& state) {
  CountingWidget widget;
  for (auto _ : state) {
    const int before = widget.handled;
    QCoreApplication::postEvent(&widget, new QEvent(QEvent::User));
    while (widget.handled == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}
BENCHMARK(BM_Baseline_EmptyEventToWidget);

// Starts the program as its main does, with no printers to offer; false (the run skipped) if not.
bool startProgram(CStationcheckApp& app, benchmark::State& state) {
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  if (app.InitInstance("/usr/bin/Stationcheck", &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

void BM_NotificationToResultLine(benchmark::State& state) {
  CStationcheckApp app;
  if (!startProgram(app, state)) return;
  CCommandsDlg* form = app.form();
  QTextDocument* results = form->controls().as<QPlainTextEdit>(1004)->document();
  int lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++lines == 500) {  // keep the box small, as an operator's Clear Results does
      form->controls().as<QPlainTextEdit>(1004)->clear();
      lines = 0;
    }
    MVL_REQUEST* block = form->blocks().New(WM_MVL_DIAGNOSTICS);
    std::strcpy(reinterpret_cast<char*>(block->data), "1");
    std::strcpy(block->printerName, "K310");
    block->threadId = form->thread(1)->threadId();
    const int before = results->characterCount();
    state.ResumeTiming();
    VtPostMessage(form->notificationWindow(), WM_MVL_DIAGNOSTICS, 0, reinterpret_cast<intptr_t>(block));
    while (results->characterCount() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  app.frame()->close();
}
BENCHMARK(BM_NotificationToResultLine);

// The line a Diagnostics notification writes, put at the caret of a bare box as the form puts it.
void putDiagnosticsLine(QPlainTextEdit& box) {
  QTextCursor cursor = box.textCursor();
  cursor.insertText(QStringLiteral("Thread #1, Printer - K310, Returned from Remote Diagnostics = 1\n"));
  box.setTextCursor(cursor);
}

// What the line itself costs: the same text put at the caret of a bare results box, without any
// message, for reading the two numbers above.
void BM_Reference_LineIntoTextBox(benchmark::State& state) {
  QPlainTextEdit box;
  box.resize(279, 218);
  box.show();
  int lines = 0;
  for (auto _ : state) {
    if (++lines == 500) {
      state.PauseTiming();
      box.clear();
      lines = 0;
      state.ResumeTiming();
    }
    putDiagnosticsLine(box);
  }
}
BENCHMARK(BM_Reference_LineIntoTextBox);

// The same line put by a posted event into a bare results box of the form's size, waited for as
// the notification is, so that its painting is billed the same way.
class LineOnEventBox : public QPlainTextEdit {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      putDiagnosticsLine(*this);
      return true;
    }
    return QPlainTextEdit::event(e);
  }
};

void BM_Reference_PostedLineIntoTextBox(benchmark::State& state) {
  LineOnEventBox box;
  box.resize(279, 218);
  box.show();
  QTextDocument* results = box.document();
  int lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++lines == 500) {
      box.clear();
      lines = 0;
    }
    const int before = results->characterCount();
    state.ResumeTiming();
    QCoreApplication::postEvent(&box, new QEvent(QEvent::User));
    while (results->characterCount() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}
BENCHMARK(BM_Reference_PostedLineIntoTextBox);

// --- start-up -----------------------------------------------------------------------------------

// Shows a window of the frame's size until it is on screen; closing it is not timed.
void showThenClose(QWidget& window, benchmark::State& state) {
  window.resize(780, 486);
  window.show();
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(window.isVisible());
  state.PauseTiming();
  window.close();
  QCoreApplication::processEvents();
  state.ResumeTiming();
}

void BM_Baseline_EmptyWidgetShown(benchmark::State& state) {
  for (auto _ : state) {
    QWidget widget;
    showThenClose(widget, state);
  }
}
BENCHMARK(BM_Baseline_EmptyWidgetShown)->Unit(benchmark::kMicrosecond);

void BM_ResourceScriptRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(appkit::ResourceScript::load(":/Stationcheck/Stationcheck.rc"));
  }
}
BENCHMARK(BM_ResourceScriptRead)->Unit(benchmark::kMicrosecond);

void BM_StartToFormShown(benchmark::State& state) {
  for (auto _ : state) {
    CStationcheckApp app;
    if (!startProgram(app, state)) return;
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(app.form()->isVisible());
    state.PauseTiming();
    app.frame()->close();  // ends the two test threads
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFormShown)->Unit(benchmark::kMicrosecond);

// What the form's controls themselves cost: a bare window with widgets of the same classes at the
// same places as the form's (read from one started form), created and shown, with no resources,
// frame, document, threads or library.
struct ControlShape {
  std::string className;
  QRect geometry;
};

QWidget* makeBareControl(const std::string& name, QWidget* parent) {
  if (name == "QPushButton") return new QPushButton(QStringLiteral("Button"), parent);
  if (name == "QLabel") return new QLabel(QStringLiteral("Label"), parent);
  if (name == "QLineEdit") return new QLineEdit(parent);
  if (name == "QComboBox") return new QComboBox(parent);
  if (name == "QListWidget") return new QListWidget(parent);
  if (name == "QPlainTextEdit") return new QPlainTextEdit(parent);
  if (name == "QRadioButton") return new QRadioButton(QStringLiteral("Radio"), parent);
  if (name == "QCheckBox") return new QCheckBox(QStringLiteral("Check"), parent);
  if (name == "QGroupBox") return new QGroupBox(QStringLiteral("Group"), parent);
  return new QWidget(parent);
}

void BM_Reference_SameControlsShown(benchmark::State& state) {
  std::vector<ControlShape> shapes;
  {
    CStationcheckApp app;
    if (!startProgram(app, state)) return;
    for (QWidget* w : app.form()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      shapes.push_back({w->metaObject()->className(), w->geometry()});
    }
    app.frame()->close();
  }
  for (auto _ : state) {
    QWidget window;
    for (const auto& shape : shapes) makeBareControl(shape.className, &window)->setGeometry(shape.geometry);
    showThenClose(window, state);
  }
  state.counters["controls"] = static_cast<double>(shapes.size());
}
BENCHMARK(BM_Reference_SameControlsShown)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  BenchRoot root;
  ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);  // the .scd registration goes there
  QApplication qt(argc, argv);
  return runInterleaved(argc, argv);
}
