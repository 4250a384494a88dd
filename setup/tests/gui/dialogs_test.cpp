// setup's dialogs under Qt's offscreen platform, against a private machine root with its Spooler
// service: the install and uninstall scenarios driven through the main dialog, each dialog's
// texts and controls, the message boxes, and a screenshot of each window (<build>/screenshots).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "InstallDlg.h"
#include "Setup.h"
#include "SetupDlg.h"
#include "UninstallDlg.h"
#include "gui_test_support.h"
#include "model_table.h"
#include "platform/spooler.h"
#include "scenarios.h"
#include "testsupport/test_machine.h"

namespace {

using namespace setuptest;

// Saves a grab of the window as setup-<name>.png in the build's screenshots directory.
// create_directories is harmless when the directory already exists. A failed save is an
// expectation failure, so the test goes on.
void screenshot(QWidget* window, const std::string& name) {
  const fs::path dir = testsupport::buildDirectory() / "screenshots";
  fs::create_directories(dir);
  const fs::path file = dir / ("setup-" + name + ".png");
  EXPECT_TRUE(window->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
}

// Answers every modal window that shows with `answer` until stopped; records their captions.
class ModalAnswerer {
 public:
  // Polls every 5 ms for the active modal widget. The timer fires only while an event loop runs,
  // which here is the modal dialog's own exec(). Each new modal is recorded by caption, then
  // handed to `answer`. The timer is a member, so destroying the answerer stops it.
  explicit ModalAnswerer(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // The last widget answered is skipped, so a modal that is still active just after its answer
      // is not answered twice.
      if (!modal || modal == last_) return;
      last_ = modal;
      captions.push_back(modal->windowTitle().toStdString());
      answer_(modal);
    });
    timer_.start(5);
  }
  std::vector<std::string> captions;

 private:
  std::function<void(QWidget*)> answer_;
  QTimer timer_;
  QWidget* last_ = nullptr;
};

// Finds the button whose object name is "control<id>" and clicks it. The ASSERT returns from this
// helper only, so callers keep running after a missing button.
void click(QWidget* dialog, int id) {
  auto* button = dialog->findChild<QPushButton*>(QStringLiteral("control%1").arg(id));
  ASSERT_NE(button, nullptr) << id;
  button->click();
}

class DialogScenario : public ::testing::TestWithParam<std::size_t> {};

// The scenario as a user runs it: "Install" or "UnInstall" in the main dialog, the name and the
// port typed into the dialog, OK.
TEST_P(DialogScenario, ThroughTheMainDialog) {
  const Scenario& scenario = scenarios()[GetParam()];
  SetupMachine machine;
  CountingServices services;
  if (scenario.prepare) scenario.prepare(machine, services);
  ASSERT_FALSE(HasFatalFailure());
  services.stops = services.starts = 0;

  // RecordingPrompts gives the scenario's answer to every older-file question and records each
  // event, in the same form the command-line test expects.
  RecordingPrompts prompts(scenario.older);
  CSetupDlg main(prompts, services, nullptr);
  bool dialogShown = false;
  int result = -1;
  // Fills in the install dialog (name and port) or the uninstall dialog (driver name) as a user
  // would, then presses OK. The finished signal stores the code the dialog closed with.
  ModalAnswerer answerer([&](QWidget* modal) {
    dialogShown = true;
    if (auto* install = qobject_cast<CInstallDlg*>(modal)) {
      install->printerNameEdit()->setText(QString::fromStdString(scenario.printer));
      install->portList()->setEditText(QString::fromStdString(scenario.port));
      QObject::connect(install, &QDialog::finished, [&](int r) { result = r; });
      install->okButton()->click();
    } else if (auto* uninstall = qobject_cast<CUninstallDlg*>(modal)) {
      uninstall->driverList()->setEditText(QString::fromStdString(scenario.printer));
      QObject::connect(uninstall, &QDialog::finished, [&](int r) { result = r; });
      uninstall->okButton()->click();
    }
  });
  if (scenario.install) {
    main.OnInstall();
  } else {
    main.OnUninstall();
  }
  // Only the scenarios where the spooler was stopped begin with the "Veltrane Setup" caption. In
  // those, the main dialog reports the failure before any install or uninstall dialog opens.
  const bool spoolerStopped = !scenario.events.empty() && scenario.events[0].caption == "Veltrane Setup";
  EXPECT_EQ(dialogShown, !spoolerStopped);
  if (dialogShown) {
    EXPECT_EQ(result, 0);  // closed with 0, whatever the outcome
  }
  // The same event list the command line checks, compared here directly with what the prompts
  // recorded.
  EXPECT_EQ(prompts.events, scenario.events);
  if (scenario.check) scenario.check(machine, services);
}

INSTANTIATE_TEST_SUITE_P(Setup, DialogScenario, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const auto& info) { return scenarioName(info.param); });

TEST(InstallDialog, TextsControlsAndPortList) {
  SetupMachine machine;
  // NET1: is added through the spooler before the dialog is built, and the expected list includes
  // it.
  ASSERT_TRUE(platform::spooler::addPort("NET1:"));
  RecordingPrompts prompts;
  setup::Session session{prompts};
  CInstallDlg dialog(session, nullptr);
  EXPECT_EQ(dialog.windowTitle(), "Veltrane Printer Installation");
  EXPECT_EQ(dialog.titleStatic()->text(), "Welcome to Veltrane K310 printer driver Installation");
  EXPECT_EQ(dialog.printerNameEdit()->text(), "Veltrane K310");
  EXPECT_EQ(dialog.printerNameEdit()->maxLength(), 32);
  QStringList ports;
  for (int i = 0; i < dialog.portList()->count(); ++i) ports << dialog.portList()->itemText(i);
  EXPECT_EQ(ports, (QStringList{"", "COM1:", "COM2:", "COM3:", "COM4:", "FILE:", "LPT1:", "LPT2:", "LPT3:", "NET1:"}));
  EXPECT_EQ(dialog.portList()->currentText(), "");

  // A port the list holds already, in any letter case, is not added twice.
  addPortOnce(dialog.portList(), "lpt1:");
  // In the list, the empty entry is index 0, COM1:–COM4: are 1–4, FILE: is 5 and LPT1: is 6. So
  // after the duplicates, the count is unchanged at ten.
  addPortOnce(dialog.portList(), "LPT1:");
  EXPECT_EQ(dialog.portList()->count(), ports.size());
  addPortOnce(dialog.portList(), "LPT10:");
  EXPECT_EQ(dialog.portList()->itemText(dialog.portList()->findText("LPT10:")), "LPT10:");
  EXPECT_EQ(dialog.portList()->findText("LPT10:"), 7);  // after LPT1:, before LPT2:

  dialog.show();
  screenshot(&dialog, "install");
}

// A 33-character port is refused with a warning captioned "setup" before any work starts. The
// dialog stays open with OK still enabled, the spooler is never stopped and no monitor is
// registered.
TEST(InstallDialog, APortOverTheLimitKeepsTheDialogOpen) {
  SetupMachine machine;
  RecordingPrompts prompts;
  CountingServices services;
  setup::Session session{prompts, services};
  CInstallDlg dialog(session, nullptr);
  dialog.show();
  dialog.portList()->setEditText(QString(33, 'P'));
  dialog.okButton()->click();
  EXPECT_EQ(prompts.events, (std::vector<Event>{{false, "setup", "Please enter no more than 32 characters.",
                                                 setup::Severity::Warning}}));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.okButton()->isEnabled());
  EXPECT_EQ(services.stops, 0);
  EXPECT_FALSE(hasMonitor());
}

// The drivers list holds every installed "Windows NT x86" driver, including another maker's. A
// 33-character name is refused the same way as in the install dialog, and K310 stays installed.
TEST(UninstallDialog, ListsEveryDriverAndChecksTheLength) {
  SetupMachine machine;
  installBy("K310", "LPT1:");
  platform::spooler::DriverInfo3 other;
  other.name = "Another Maker";
  other.environment = "Windows NT x86";
  other.driverPath = "OTHER.DLL";
  other.dataFile = "OTHERDAT.DLL";
  other.configFile = "OTHERUI.DLL";
  ASSERT_TRUE(platform::spooler::addPrinterDriver(other));
  RecordingPrompts prompts;
  setup::Session session{prompts};
  CUninstallDlg dialog(session, nullptr);
  EXPECT_EQ(dialog.windowTitle(), "Uninstall Veltrane Printer Driver");
  EXPECT_EQ(dialog.titleStatic()->text(), "Welcome to Veltrane K310 printer driver Uninstall program.");
  QStringList drivers;
  for (int i = 0; i < dialog.driverList()->count(); ++i) drivers << dialog.driverList()->itemText(i);
  EXPECT_EQ(drivers, (QStringList{"Another Maker", "K310"}));
  dialog.show();
  screenshot(&dialog, "uninstall");

  dialog.driverList()->setEditText(QString(33, 'N'));
  dialog.okButton()->click();
  EXPECT_EQ(prompts.events, (std::vector<Event>{{false, "setup", "Please enter no more than 32 characters.",
                                                 setup::Severity::Warning}}));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(hasDriver("K310"));
}

TEST(MainDialog, TextsSystemMenuAndAboutBox) {
  SetupMachine machine;
  RecordingPrompts prompts;
  CountingServices services;
  CSetupDlg main(prompts, services, nullptr);
  EXPECT_EQ(main.windowTitle(), "Veltrane printer driver Install/UnInstall program.");
  EXPECT_EQ(main.m_welcome,
            "Welcome to Veltrane K310 printer driver Install/Uninstall setup program. Choose the appropriate option "
            "to Install or UnInstall a printer driver.");
  EXPECT_FALSE(main.windowIcon().isNull());
  // The buttons are found by the object names "control1000", "control1001" and "control2".
  for (auto [id, text] : {std::pair{1000, "Install"}, {1001, "UnInstall"}, {2, "Exit"}}) {
    auto* b = main.findChild<QPushButton*>(QStringLiteral("control%1").arg(id));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text(), text);
  }
  const QList<QAction*> items = main.systemMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_TRUE(items[0]->isSeparator());
  EXPECT_EQ(items[1]->text(), "&About setup...");
  EXPECT_EQ(items[1]->data().toInt(), 0x0010);
  main.show();
  screenshot(&main, "main");

  std::vector<std::string> texts;
  // Gathers every label text of each About box, saves its screenshot, then closes it with the
  // button named "control1".
  ModalAnswerer answerer([&](QWidget* modal) {
    for (QLabel* label : modal->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    screenshot(modal, "about");
    click(modal, 1);
  });
  // Together with the menu trigger below, this should open the About box exactly twice, which the
  // two captions confirm.
  main.OnSysCommand(0x0013);  // the low four bits do not count
  main.OnSysCommand(0x0020);  // another system command: nothing
  items[1]->trigger();
  EXPECT_EQ(answerer.captions, (std::vector<std::string>{"About setup", "About setup"}));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "K310 Setup For Windows NT\nVersion 2.0.2"), texts.end());
}

TEST(Program, NoticeCancelEndsItOkLeadsToTheMainDialog) {
  SetupMachine machine;
  RecordingPrompts prompts;
  {
    // Pressing "control2" on the notice ends InitInstance without opening the main dialog.
    ModalAnswerer cancel([](QWidget* modal) { click(modal, 2); });
    CSetupApp(prompts).InitInstance();
    EXPECT_EQ(cancel.captions, (std::vector<std::string>{"Veltrane Setup"}));
  }
  // Pressing "control1" on the notice goes on to the main dialog. Its Exit button, "control2",
  // then ends the program.
  ModalAnswerer ok([](QWidget* modal) {
    if (modal->windowTitle() == "Veltrane Setup") {
      screenshot(modal, "notice");
      click(modal, 1);
    } else {
      click(modal, 2);  // Exit
    }
  });
  CSetupApp(prompts).InitInstance();
  EXPECT_EQ(ok.captions,
            (std::vector<std::string>{"Veltrane Setup", "Veltrane printer driver Install/UnInstall program."}));
}

TEST(Program, TheProductNameIsString102) {
  EXPECT_EQ(setupResources().string(102), setup::kProductName);
}

// The boxes the procedures show: no owner, the caption, one OK; the question with Yes, No and
// Cancel, each giving its answer.
TEST(MessageBoxes, ShowAndAsk) {
  // DialogPrompts shows real QMessageBox windows, which the answerer closes.
  DialogPrompts prompts;
  std::string shownText;
  {
    ModalAnswerer answerer([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      shownText = box->text().toStdString();
      EXPECT_EQ(box->parentWidget(), nullptr);
      EXPECT_EQ(box->buttons().size(), 1);
      screenshot(box, "message-box");
      box->button(QMessageBox::Ok)->click();
    });
    setup::Session session{prompts};
    // The box shows the system's text for the error code, as the check below expects. It has the
    // given caption, no parent and a single OK button.
    session.ShowSystemError(1722, "Veltrane Setup");
    EXPECT_EQ(answerer.captions, (std::vector<std::string>{"Veltrane Setup"}));
  }
  EXPECT_EQ(shownText, "The RPC server is unavailable.");

  for (auto [button, answer] : {std::pair{QMessageBox::Yes, setup::Answer::Yes},
                                {QMessageBox::No, setup::Answer::No}, {QMessageBox::Cancel, setup::Answer::Cancel}}) {
    // `button` is copied into an init-capture, because C++17 lambdas cannot capture structured
    // bindings directly.
    ModalAnswerer answerer([&, button = button](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->buttons().size(), 3);
      if (button == QMessageBox::Yes) screenshot(box, "older-file-question");
      box->button(button)->click();
    });
    // The question box has Yes, No and Cancel. Its caption is the file name, and each button
    // returns its matching Answer.
    EXPECT_EQ(prompts.ask("The installed file is newer than the file\nyou are installing.\nInstall older file?",
                          "K310.DLL"),
              answer);
    EXPECT_EQ(answerer.captions, (std::vector<std::string>{"K310.DLL"}));
  }
}

}  // namespace
