// The print jobs a test thread runs: the text page of "Print Text" and the samples of the
// catalogue's PrintCheck and PrintFrank entries. A job reads what it needs from the form and
// the application on the GUI thread, then prints on the calling thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appkit/common_dialogs.h"
#include "appkit/device_context.h"
#include "appkit/resource_script.h"

class QWidget;

class CPrintJobs {
 public:
  // The printer and the font of "Print Text".
  struct TextTarget {
    std::string driver, device;
    appkit::LogFont font;  // the job's own copy: Set Font may replace the form's font meanwhile
  };
  // Where the jobs read from.
  struct Sources {
    std::function<TextTarget()> textTarget;               // called on the job's thread
    std::function<std::vector<std::string>()> textLines;  // called on the job's thread
    // The application's current printer and its settings (GUI thread only); null when absent.
    std::function<const std::optional<appkit::PrinterChoice>*()> printerSettings;
    QWidget* messageOwner = nullptr;  // owns the jobs' message boxes
  };

  CPrintJobs(const appkit::ResourceScript& resources, Sources sources);

  // Every line of the text box on one page.
  void PrintTextJob();
  // The samples; font choice 1: the printer's device font; 2: a TrueType font.
  void PrintSampleCheck(int fontChoice);
  void PrintSampleFrank(int fontChoice, const char* micrText = nullptr);

 private:
  // Common steps of both samples: the printer, device context, font, page.
  void PrintSample(int fontChoice, const appkit::DeviceMode& settings,
                   const std::function<void(appkit::DeviceContext&, int)>& draw);
  // Shows a message box owned by the form, from any thread.
  void ShowMessage(const std::string& text);

  const appkit::ResourceScript& resources_;
  Sources sources_;
};
