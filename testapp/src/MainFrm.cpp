/*
 * Sets up the main window as a fixed-size frame placed at 20,20. Once a close has been accepted,
 * it runs the stored close callback a single time.
 */
#include "MainFrm.h"

#include <QCloseEvent>
#include <QMenuBar>

#include "Resource.h"

CMainFrame::CMainFrame(const appkit::ResourceScript& resources, QWidget* parent)
    : appkit::Frame(resources, IDR_MAINFRAME, IDR_MAINFRAME, parent) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // 780 by 510 outside; the client area is what is left under the caption.
  move(20, 20);
  setFixedSize(780, 486);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  appkit::Frame::closeEvent(event);
  if (event->isAccepted() && onClose_) {
    // The callback is moved out and cleared before it runs, so a later close finds nothing left to
    // call.
    auto onClose = std::move(onClose_);
    onClose_ = nullptr;
    onClose();
  }
}
