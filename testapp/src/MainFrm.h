// The frame: fixed size, caption with a system menu and a minimise box, no status bar.
#pragma once
#include "appkit/application.h"

class CMainFrame : public appkit::Frame {
  Q_OBJECT
 public:
  CMainFrame(const appkit::ResourceScript& resources, QWidget* parent = nullptr);
  // Called when the frame closes, before it goes: the view and its form are torn down then,
  // while the event loop still runs.
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};
