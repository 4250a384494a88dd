// The document: holds nothing, stores nothing, and never asks to be saved.
#pragma once
#include "appkit/application.h"

class CStationcheckDoc : public appkit::Document {
  Q_OBJECT
 public:
  using appkit::Document::Document;
  bool saveModified() override { return true; }
};
