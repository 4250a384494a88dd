/*
 * Builds the main setup window and its about and notice dialogs from resource templates, and draws
 * the program icon in code. Each Install or UnInstall click creates a new Session from the stored
 * prompts and service control. The install or uninstall dialog opens only if SpoolerAnswers
 * returns true for that session. A hand-made system menu, opened by a right click or Alt+Space,
 * carries the about item. The item's action data is routed through OnSysCommand.
 */
#include "SetupDlg.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>

#include "InstallDlg.h"
#include "Setup.h"
#include "UninstallDlg.h"
#include "model_table.h"
#include "spooler_check.h"

namespace {
constexpr int kDialogMain = 102, kDialogAbout = 100, kDialogNotice = 132;
constexpr int kStringAbout = 101;
constexpr int kWelcomeStatic = 1007, kInstallButton = 1000, kUninstallButton = 1001;
}  // namespace

QIcon setupIcon() {
  // A printer: paper above a body with a slot, drawn once at the two sizes the window uses.
  QIcon icon;
  // Shapes are laid out on a 16-unit grid scaled by u. At 32 pixels each unit is 2 pixels, while
  // the pen stays 1 pixel wide.
  for (int size : {16, 32}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    const double u = size / 16.0;
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4 * u, 1 * u, 8 * u, 6 * u));
    p.setBrush(QColor(0x40, 0x60, 0xA0));
    p.drawRect(QRectF(1 * u, 7 * u, 14 * u, 6 * u));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(4 * u, 11 * u, 8 * u, 3 * u));
    icon.addPixmap(pixmap);
  }
  return icon;
}

CAboutDlg::CAboutDlg(QWidget* parent)
    : TemplateDialog(setupResources().dialog(kDialogAbout), parent) {
  for (QWidget* w : controls().all()) {
    // Every label with empty text in the about template receives the icon.
    if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) {
      label->setPixmap(setupIcon().pixmap(32, 32));
    }
  }
}

CNoticeDlg::CNoticeDlg(QWidget* parent)
    : TemplateDialog(setupResources().dialog(kDialogNotice), parent) {}

CSetupDlg::CSetupDlg(setup::Prompts& prompts, setup::ServiceControl& services, QWidget* parent)
    : TemplateDialog(setupResources().dialog(kDialogMain), parent),
      prompts_(prompts),
      services_(services),
      icon_(setupIcon()) {
  // The system menu gets the about item when its text exists.
  systemMenu_ = new QMenu(this);
  const std::string about = setupResources().string(kStringAbout);
  // If string 101 is empty, the menu gets no items.
  if (!about.empty()) {
    systemMenu_->addSeparator();
    QAction* item = systemMenu_->addAction(QString::fromStdString(about));
    // The triggered handler reads this data back and passes it to OnSysCommand.
    item->setData(kIdmAboutBox);
  }
  connect(systemMenu_, &QMenu::triggered, this,
          [this](QAction* action) { OnSysCommand(action->data().toInt()); });
  auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(shortcut, &QShortcut::activated, this,
          [this] { systemMenu_->popup(mapToGlobal(QPoint(0, 0))); });

  setWindowIcon(icon_);
  m_welcome = "Welcome to " + std::string(setup::kProductName) +
              " printer driver Install/Uninstall setup program. Choose the appropriate option to "
              "Install or "
              "UnInstall a printer driver.";
  // Each control is used only if the lookup returns a non-null pointer.
  if (auto* welcome = controls().as<QLabel>(kWelcomeStatic)) {
    welcome->setText(QString::fromStdString(m_welcome));
  }
  if (auto* b = controls().as<QPushButton>(kInstallButton))
    connect(b, &QPushButton::clicked, this, &CSetupDlg::OnInstall);
  if (auto* b = controls().as<QPushButton>(kUninstallButton)) {
    connect(b, &QPushButton::clicked, this, &CSetupDlg::OnUninstall);
  }
}

void CSetupDlg::contextMenuEvent(QContextMenuEvent* event) {
  systemMenu_->popup(event->globalPos());
}

void CSetupDlg::OnSysCommand(int command) {
  // The low four bits are ignored. For example, 0x13 & 0xFFF0 gives 0x10, so any value from 0x10
  // to 0x1F opens the about box.
  if ((command & 0xFFF0) == kIdmAboutBox) {
    CAboutDlg about(this);
    about.exec();
  }
}

void CSetupDlg::OnInstall() {
  // The session lasts only while this handler runs. When SpoolerAnswers returns false, no dialog
  // opens.
  setup::Session session{prompts_, services_};
  if (!setup::SpoolerAnswers(session)) return;
  CInstallDlg dialog(session, this);
  dialog.exec();
}

void CSetupDlg::OnUninstall() {
  setup::Session session{prompts_, services_};
  if (!setup::SpoolerAnswers(session)) return;
  CUninstallDlg dialog(session, this);
  dialog.exec();
}
