// Stationcheck's two reaction times, each beside a bare Qt baseline in the same run:
//  - a notification posted to the form's window (as the library posts it, with a request block)
//    until its line is in the results box, against an empty event posted to a plain widget;
//  - program start (resources, frame, document, view, form and its two threads, shown) until the
//    form is on screen, against an empty QWidget shown.
// Runs on Qt's offscreen platform; the machine root is private.
#include <QApplication>
#include <QPlainTextEdit>
#include <QWidget>

#include <atomic>
#include <cstring>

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

void BM_NotificationToResultLine(benchmark::State& state) {
  CStationcheckApp app;
  app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
  std::string error;
  if (!app.InitInstance("/usr/bin/Stationcheck", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  CCommandsDlg* form = app.form();
  QTextDocument* results = form->controls().as<QPlainTextEdit>(1004)->document();
  int lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++lines == 500) {  // keep the box small, as an operator's Clear Results does
      form->controls().as<QPlainTextEdit>(1004)->clear();
      lines = 0;
    }
    MVL_REQUEST* block = form->NewBlock(msg::kDiagnostics);
    std::strcpy(reinterpret_cast<char*>(block->data), "1");
    std::strcpy(block->printerName, "K310");
    block->threadId = form->thread(1)->threadId();
    const int before = results->characterCount();
    state.ResumeTiming();
    VtPostMessage(form->notificationWindow(), msg::kDiagnostics, 0, reinterpret_cast<intptr_t>(block));
    while (results->characterCount() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  app.frame()->close();
}
BENCHMARK(BM_NotificationToResultLine);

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
    QTextCursor cursor = box.textCursor();
    cursor.insertText(QStringLiteral("Thread #1, Printer - K310, Returned from Remote Diagnostics = 1\n"));
    box.setTextCursor(cursor);
  }
}
BENCHMARK(BM_Reference_LineIntoTextBox);

// --- start-up -----------------------------------------------------------------------------------

void BM_Baseline_EmptyWidgetShown(benchmark::State& state) {
  for (auto _ : state) {
    QWidget widget;
    widget.resize(780, 486);
    widget.show();
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(widget.isVisible());
    state.PauseTiming();
    widget.close();
    QCoreApplication::processEvents();
    state.ResumeTiming();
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
    app.setPrinterSource([] { return std::vector<appkit::PrinterChoice>{}; });
    std::string error;
    if (!app.InitInstance("/usr/bin/Stationcheck", &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(app.form()->isVisible());
    state.PauseTiming();
    app.frame()->close();  // ends the two test threads
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFormShown)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  BenchRoot root;
  ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);  // the .scd registration goes there
  QApplication qt(argc, argv);
  return runInterleaved(argc, argv);
}
