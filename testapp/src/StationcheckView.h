// The view: its only content is the test form, made with the view and deleted with it.
#pragma once
#include <memory>

#include "Commands.h"
#include "StationcheckDoc.h"

class CStationcheckView : public appkit::View {
  Q_OBJECT
 public:
  CStationcheckView(CStationcheckDoc* document, const appkit::ResourceScript& resources,
                    CCommandsDlg::Hooks hooks, QWidget* parent);
  ~CStationcheckView() override;
  CCommandsDlg* form() const { return form_; }

 private:
  CCommandsDlg* form_ = nullptr;
};
