#include "StationcheckView.h"

CStationcheckView::CStationcheckView(CStationcheckDoc* document,
                                     const appkit::ResourceScript& resources,
                                     CCommandsDlg::Hooks hooks, QWidget* parent)
    : appkit::View(document, parent) {
  form_ = new CCommandsDlg(resources, std::move(hooks), this);
  form_->move(0, 0);
}

// The form goes first: its threads shut down while the view is still whole.
CStationcheckView::~CStationcheckView() { delete form_; }
