// The application object: start-up, the document type, the print-setup command and the frame.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "MainFrm.h"
#include "StationcheckDoc.h"
#include "StationcheckView.h"

class CStationcheckApp : public appkit::Application {
 public:
  CStationcheckApp();
  ~CStationcheckApp() override;

  // Start-up: document type, frame, document, view and form; false when the program must end
  // (its reason in `error`).
  bool InitInstance(const std::filesystem::path& program, std::string* error);
  // The print-setup command of the File menu: on OK the form's print target follows, and the
  // new device-mode record is written to "junk.exe" in the current directory.
  void OnFilePrintSetup();
  // Tears the view, form and threads down (also done when the frame closes).
  void CloseDocument();

  CMainFrame* frame() const { return frame_.get(); }
  CStationcheckView* view() const { return view_; }
  CCommandsDlg* form() const { return view_ ? view_->form() : nullptr; }
  CStationcheckDoc* document() const { return document_.get(); }
  VT_HWND formWindow() const { return formWindow_; }

 private:
  std::unique_ptr<CStationcheckDoc> document_;
  std::unique_ptr<CMainFrame> frame_;
  CStationcheckView* view_ = nullptr;
  VT_HWND formWindow_ = 0;
};

// The resource script compiled into the program.
const appkit::ResourceScript& StationcheckResources();
