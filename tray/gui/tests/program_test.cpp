// Hubscope as a program: start hidden with its icon, one copy at a time, the icon's mouse, the
// worker thread on the USB stack's events, refreshes from another process, close and exit.
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QMessageBox>

#include "hubscope_fixture.h"
#include "gui_test_support.h"
#include "WindowMessage.h"
#include "appkit/message_window.h"
#include "platform/errors.h"
#include "platform/services.h"
#include "platform/windows.h"
#include "tray/frame_port.h"

using Op = NotificationArea::Operation;

TEST_F(HubscopeTest, StartsHiddenWithItsIconTipAndOneCollection) {
  StartService();
  StartApp();
  EXPECT_FALSE(Frame().isVisible());
  ASSERT_TRUE(area_->showing);
  EXPECT_EQ(area_->operations, std::vector<Op>{Op::Add});
  EXPECT_EQ(area_->last.tip, "Double click to run the USB Viewer.");
  EXPECT_EQ(area_->last.id, 130u);
  EXPECT_TRUE(area_->last.hasMessage);
  EXPECT_EQ(area_->last.callbackMessage, WM_USER);
  EXPECT_EQ(app_->Document()->Collections(), 1u);
  EXPECT_EQ(Tree().topLevelItemCount(), 3);  // collected while hidden
  EXPECT_EQ(Frame().windowTitle().toStdString(), "USB Devices");
  EXPECT_TRUE(Frame().WorkerRunning());
  EXPECT_FALSE(app_->ExitCode());
}

// The second copy runs as another process of the same machine root, because RunProgram sets
// VELTRANE_ROOT to this root. It must end by itself with 0 inside the 60-second wait, while the
// first copy's worker, icon and exit code stay as they were.
TEST_F(HubscopeTest, ASecondStartEndsAtOnceAndLeavesTheFirstAlone) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  StartService();
  StartApp();
  std::unique_ptr<QProcess> second(RunProgram({}));
  ASSERT_TRUE(second->waitForFinished(60000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  // No "saved" on standard output shows that the second copy ended before it wrote anything out.
  EXPECT_FALSE(second->readAllStandardOutput().contains("saved"));
  EXPECT_TRUE(Frame().WorkerRunning());
  EXPECT_TRUE(area_->showing);
  EXPECT_FALSE(app_->ExitCode());
  // Once the first copy is gone, a copy starts again.
  app_.reset();
  // A fresh copy gets its own recording area and is built on the stack. Its InitInstance must
  // report Running now that app_ has been reset, so the first copy no longer keeps a second one
  // from starting.
  CHubscopeApp again(std::make_unique<RecordingArea>(true));
  std::string error;
  EXPECT_EQ(again.InitInstance(&error), CHubscopeApp::Start::Running) << error;
}

// Each mouse message goes through RecordingArea::Click, which hands the icon id 130 and the
// message to the frame's handler. Showing the window collects once more, so the count goes from
// the start's 1 to 2.
TEST_F(HubscopeTest, DoubleClickAndTheIconMenuShowTheWindow) {
  StartService();
  StartApp();
  area_->Click(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_EQ(app_->Document()->Collections(), 2u);  // "View USB Info" collects once
  // ID_FILE_CLOSE only hides the window: the program, its icon and its worker keep running.
  Frame().runCommand(ID_FILE_CLOSE);
  EXPECT_FALSE(Frame().isVisible());

  area_->Click(0x0201);  // a left button down is not answered
  // A message the icon does not answer builds no menu, so ContextMenu stays null until a right
  // button up arrives.
  EXPECT_EQ(Frame().TrayIcon().ContextMenu(), nullptr);
  area_->Click(WM_RBUTTONUP);
  QMenu* menu = Frame().TrayIcon().ContextMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->defaultAction(), nullptr);
  EXPECT_EQ(menu->defaultAction()->text().toStdString(), "&View USB Info");  // shown in bold
  QStringList texts;
  // Separators are written as "-", so the whole menu's layout compares as one list.
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(texts, (QStringList{"&View USB Info", "-", "E&xit"}));
  // Triggering the default action shows the window again after the close above hid it.
  menu->defaultAction()->trigger();
  EXPECT_TRUE(Frame().isVisible());

  area_->Click(WM_RBUTTONUP);
  // The menu is looked up again after the second right click, so the test triggers the menu that
  // click produced rather than the earlier pointer.
  menu = Frame().TrayIcon().ContextMenu();
  ASSERT_NE(menu, nullptr);
  menu->actions().back()->trigger();  // "E&xit"
  // Exit from the icon menu gives exit code 0 and sets the frame's exit flag; the quit event below
  // ends with 0 too but leaves the flag false.
  EXPECT_EQ(app_->ExitCode(), 0);
  EXPECT_TRUE(Frame().ExitFlag());
}

// The close box and ID_FILE_CLOSE both only hide the window, leave the exit code empty and keep
// the icon. Only ID_APP_EXIT sets the exit code to 0.
TEST_F(HubscopeTest, CloseHidesAndCloseAndExitEnds) {
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  ASSERT_TRUE(Frame().isVisible());
  Frame().close();  // the close box
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_FALSE(app_->ExitCode());
  EXPECT_TRUE(area_->showing);
  Frame().runCommand(ID_VIEW_USB_INFO);
  Frame().runCommand(ID_FILE_CLOSE);
  EXPECT_FALSE(Frame().isVisible());
  EXPECT_FALSE(app_->ExitCode());
  Frame().runCommand(ID_APP_EXIT);  // "Close and E&xit"
  EXPECT_EQ(app_->ExitCode(), 0);
}

// The plug is written into the fixture tree on disk, and the service picks it up after its 20 ms
// debounce set in StartService. The views then update with no command from the test, so the result
// is polled with waitUntil.
TEST_F(HubscopeTest, APlugRefreshesTheViewsThroughTheEventWhileHidden) {
  StartService();
  StartApp();
  // The device must be absent before the plug, so finding it afterwards can only come from the
  // refresh.
  ASSERT_EQ(Item("[Port2] - VID_ABCD_PID_1234_1-1.2"), nullptr);
  hubservice::FixtureDevice device;
  // Vendor 0xABCD, product 0xABCD's 0x1234 and the port path "1-1.2" make up the item text
  // "[Port2] - VID_ABCD_PID_1234_1-1.2" that is searched for.
  device.vendor = 0xABCD;
  device.product = 0x1234;
  device.productText = "Plugged in now";
  hubservice::FixtureTree(tree_).plug("1-1.2", device);
  ASSERT_TRUE(guitest::waitUntil([&] { return Item("[Port2] - VID_ABCD_PID_1234_1-1.2") != nullptr; }));
  EXPECT_FALSE(Frame().isVisible());
  // After a refresh the selection goes back to the first host controller, and a controller's rows
  // begin with "Model".
  EXPECT_EQ(Tree().currentItem(), Tree().topLevelItem(0));  // the first host controller again
  EXPECT_EQ(Rows().front().first, "Model");
}

TEST_F(HubscopeTest, AnotherProcessPostingTheRefreshMessageRefreshes) {
  StartService();
  StartApp();
  // The count is taken before the poster starts, so the wait below is measured against it. The
  // poster's own exit code 0 only says the message was posted.
  const unsigned before = app_->Document()->Collections();
  std::unique_ptr<QProcess> poster(RunProgram({"--refresh"}));
  ASSERT_TRUE(poster->waitForFinished(60000));
  EXPECT_EQ(poster->exitCode(), 0) << poster->readAllStandardError().toStdString();
  // The refresh is handled on this process's event loop after the poster has already ended, hence
  // the polling wait.
  ASSERT_TRUE(guitest::waitUntil([&] { return app_->Document()->Collections() > before; }));
  EXPECT_EQ(Tree().topLevelItemCount(), 3);
  EXPECT_FALSE(Frame().isVisible());
}

// --root names the machine root over VELTRANE_ROOT: the refresh reaches the copy of that root only.
TEST_F(HubscopeTest, TheRootOptionNamesTheMachineRoot) {
  StartService();
  StartApp();
  const unsigned before = app_->Document()->Collections();
  const QString root = QString::fromStdString(platform::machineRoot().string());
  const QString other = QString::fromStdString((machine_.root() / "another-root").string());
  // Each case sets VELTRANE_ROOT and --root to opposite roots, so the exit code shows which one is
  // used. When --root names the other root, no copy runs there and the poster ends with 1. When
  // --root names this root, the message reaches the running copy and the poster ends with 0.
  struct Case {
    QString environment;  // VELTRANE_ROOT
    QStringList arguments;
    int exitCode;
  } cases[] = {
      {root, {"--root", other, "--refresh"}, 1},
      {other, {"--root", root, "--refresh"}, 0},
  };
  for (const Case& c : cases) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("VELTRANE_ROOT", c.environment);
    std::unique_ptr<QProcess> poster(RunProgram(c.arguments, env));
    ASSERT_TRUE(poster->waitForFinished(60000));
    EXPECT_EQ(poster->exitCode(), c.exitCode) << c.arguments.join(' ').toStdString() << ": "
                                              << poster->readAllStandardError().toStdString();
  }
  // Only the second case can raise the count, so the wait confirms that its refresh arrived.
  ASSERT_TRUE(guitest::waitUntil([&] { return app_->Document()->Collections() > before; }));
}

// Neither the service nor a copy is started here, so nothing runs on this root. The poster must
// end with 1 and name the reason on standard error.
TEST_F(HubscopeTest, RefreshWithoutARunningCopyIsReported) {
  std::unique_ptr<QProcess> poster(RunProgram({"--refresh"}));
  ASSERT_TRUE(poster->waitForFinished(60000));
  EXPECT_EQ(poster->exitCode(), 1);
  EXPECT_TRUE(poster->readAllStandardError().contains("no Hubscope runs"));
}

TEST_F(HubscopeTest, ThePostPortTakesOnlyRegisteredMessagesOfItsOwnUser) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  StartService();
  StartApp();
  // The window is shown first, so a close that was taken would show up as the window hiding.
  Frame().runCommand(ID_VIEW_USB_INFO);
  const unsigned before = app_->Document()->Collections();
  // A close or quit from outside is not taken: it would end the program without its user.
  EXPECT_TRUE(tray::PostToHubscope(WM_CLOSE));
  EXPECT_TRUE(tray::PostToHubscope(WM_QUIT));
  // PostToHubscope returns true for all three messages, so the outcome is judged only by what the
  // frame does. After the refresh has been handled, the window must still be shown and the exit
  // code still empty.
  EXPECT_TRUE(tray::PostToHubscope(Frame().RefreshMessage()));
  ASSERT_TRUE(guitest::waitUntil([&] { return app_->Document()->Collections() > before; }));
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_FALSE(app_->ExitCode());
}

// Setting the named quit event from outside ends the program with 0 and deletes the icon, but
// unlike the menu's Exit it leaves ExitFlag false. The worker stops afterwards, hence the second
// wait.
TEST_F(HubscopeTest, TheQuitEventEndsTheProgramAndItsWorker) {
  StartService();
  StartApp();
  ASSERT_TRUE(Frame().WorkerRunning());
  platform::Event::open(hubwire::kQuitEvent)->set();
  ASSERT_TRUE(guitest::waitUntil([&] { return app_->ExitCode().has_value(); }));
  EXPECT_EQ(*app_->ExitCode(), 0);
  EXPECT_FALSE(Frame().ExitFlag());
  EXPECT_FALSE(area_->showing);
  EXPECT_EQ(area_->operations.back(), Op::Delete);
  ASSERT_TRUE(guitest::waitUntil([&] { return !Frame().WorkerRunning(); }));
}

TEST_F(HubscopeTest, WithoutTheUsbStackTheFirstCollectionSaysSoAndEndsWithMinusOne) {
  // No hub service: no "hublink.dll" in the system directory and none of its events.
  std::string said;
  // The handler is installed before StartApp because the message box appears during InitInstance
  // and is modal. It records the text and accepts the box so the start can go on.
  guitest::whenModalShows([&](QWidget* box) {
    if (auto* message = qobject_cast<QMessageBox*>(box)) said = message->text().toStdString();
    static_cast<QDialog*>(box)->accept();
  });
  StartApp();
  EXPECT_EQ(said, "Failed to Get Root Hub count from USB Hub driver!");
  EXPECT_EQ(app_->ExitCode(), -1);
  EXPECT_FALSE(area_->showing);
  // The icon was added before the collection failed and is deleted on the way out, so exactly
  // these two operations are recorded.
  EXPECT_EQ(area_->operations, (std::vector<Op>{Op::Add, Op::Delete}));
  EXPECT_FALSE(Frame().isVisible());
  ASSERT_TRUE(guitest::waitUntil([&] { return !Frame().WorkerRunning(); }));  // nothing to wait for
}

// --log and --screenshot have no one to answer a message box: without the hub service they end
// at once (a stopped service within the channel's wait), saying why and what to run.
TEST_F(HubscopeTest, WithoutTheHubServiceTheRunsThatEndOnTheirOwnSaySoAndEnd) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  // The output path must not exist after any case: no run writes its file when the collection
  // fails.
  const fs::path out = machine_.root() / "out";
  struct Case {
    bool installedAndStopped;  // else never installed on this root
    QStringList arguments;
    std::string reason;
  } cases[] = {
      {false, {"--log", QString::fromStdString(out.string())}, "hub service is not installed"},
      {false, {"--screenshot", QString::fromStdString(out.string())}, "hub service is not installed"},
      // Its library stays in the system directory, so the channel opens and waits for a reply.
      {true, {"--log", QString::fromStdString(out.string())}, "hub service is not running"},
      {true, {"--screenshot", QString::fromStdString(out.string())}, "hub service is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString() + (c.installedAndStopped ? ", stopped" : ", not installed"));
    // An installed case installs, starts and stops the service on this root, so its library stays
    // but nothing answers. The two cases with no service come first, since nothing in the loop
    // uninstalls one.
    if (c.installedAndStopped) {
      hubservice::FixtureTree::writeStandard(tree_);
      hubservice::ServiceOptions options;
      options.fixtureTree = tree_;
      ASSERT_EQ(hubservice::installService(options), 0u);
      ASSERT_TRUE(platform::services::startService(hubwire::kServiceName)) << platform::lastError();
      ASSERT_TRUE(platform::services::stopService(hubwire::kServiceName)) << platform::lastError();
    }
    std::unique_ptr<QProcess> run(RunProgram(c.arguments));
    // A run that overruns the 60-second wait is killed and waited for before the assertion fails,
    // so the QProcess is not destroyed with its child still running.
    const bool ended = run->waitForFinished(60000);
    if (!ended) {
      run->kill();
      run->waitForFinished();
    }
    ASSERT_TRUE(ended) << "Hubscope did not end";
    EXPECT_EQ(run->exitStatus(), QProcess::NormalExit);
    // 255 is the failed collection's -1 as seen through an 8-bit process exit status.
    EXPECT_EQ(run->exitCode(), 255);
    const std::string said = run->readAllStandardError().toStdString();
    EXPECT_NE(said.find("Hubscope: Failed to Get Root Hub count from USB Hub driver!\n"), std::string::npos) << said;
    // The reason names the machine root from platform::machineRoot, the same root RunProgram
    // passed in VELTRANE_ROOT.
    EXPECT_NE(said.find(c.reason + " on the machine root " + platform::machineRoot().string()), std::string::npos)
        << said;
    EXPECT_NE(said.find(c.installedAndStopped ? "start it with 'hubctl start'" : "'hubctl install'"), std::string::npos)
        << said;
    EXPECT_TRUE(run->readAllStandardOutput().isEmpty());
    EXPECT_FALSE(fs::exists(out));
  }
}

// The service runs, so collecting succeeds, but the log path is a directory and the file can't be
// written. The run therefore ends with 1, not the 255 of a failed collection.
TEST_F(HubscopeTest, ALogRunThatCannotWriteItsFileSaysSoAndEndsWithOne) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  StartService();
  std::unique_ptr<QProcess> run(RunProgram({"--log", QString::fromStdString(machine_.root().string())}));  // a directory
  const bool ended = run->waitForFinished(60000);
  if (!ended) {
    run->kill();
    run->waitForFinished();
  }
  ASSERT_TRUE(ended) << "Hubscope did not end";
  EXPECT_EQ(run->exitCode(), 1);
  EXPECT_TRUE(run->readAllStandardError().contains("Hubscope: Can't update Log file\n"));
  EXPECT_TRUE(run->readAllStandardOutput().isEmpty());
}

TEST_F(HubscopeTest, TheTaskbarComingBackAddsTheIconAgain) {
  StartService();
  StartApp();
  ASSERT_EQ(area_->operations, std::vector<Op>{Op::Add});
  // The registered "TaskbarCreated" message is posted to the frame's own window. This makes the
  // frame add its icon a second time, with the same tip.
  ASSERT_TRUE(platform::postMessage(Frame().WindowHandle(), appkit::registerMessage("TaskbarCreated"), 0, 0));
  // The post is queued, so the test waits for the second recorded operation before checking it.
  ASSERT_TRUE(guitest::waitUntil([&] { return area_->operations.size() == 2; }));
  EXPECT_EQ(area_->operations.back(), Op::Add);
  EXPECT_EQ(area_->last.tip, "Double click to run the USB Viewer.");
  EXPECT_TRUE(area_->showing);
}

TEST_F(HubscopeTest, WithoutANotificationAreaTheWindowShowsAtStart) {
  StartService();
  // With Available() false, the frame shows itself at start and never calls Notify; the first
  // collection still happens exactly once.
  StartApp(false);
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_TRUE(area_->operations.empty());
  EXPECT_EQ(app_->Document()->Collections(), 1u);
  Frame().close();  // with nothing to bring it back, closing still only hides
  EXPECT_FALSE(app_->ExitCode());
}

TEST_F(HubscopeTest, TheAboutBox) {
  SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED();
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  std::string caption;
  QStringList texts;
  // The about box is modal, so the handler is set before the command that opens it. It gathers the
  // caption and every label's text, then accepts the box.
  guitest::whenModalShows([&](QWidget* box) {
    caption = box->windowTitle().toStdString();
    for (QLabel* l : box->findChildren<QLabel*>()) texts << l->text();
    static_cast<QDialog*>(box)->accept();
  });
  Frame().runCommand(ID_APP_ABOUT);
  EXPECT_EQ(caption, "About Hubscope");
  EXPECT_TRUE(texts.contains("Hubscope Version 1.2.2")) << texts.join('|').toStdString();
}

TEST_F(HubscopeTest, StatusBarPanesAndANewDocument) {
  StartService();
  StartApp();
  Frame().runCommand(ID_VIEW_USB_INFO);
  ASSERT_TRUE(Frame().statusBar()->isVisible());
  // ID_VIEW_STATUS_BAR toggles both the bar's visibility and the checked state of its action.
  Frame().runCommand(ID_VIEW_STATUS_BAR);
  EXPECT_FALSE(Frame().statusBar()->isVisible());
  EXPECT_FALSE(Frame().action(ID_VIEW_STATUS_BAR)->isChecked());
  Frame().runCommand(ID_VIEW_STATUS_BAR);
  EXPECT_TRUE(Frame().statusBar()->isVisible());

  // The window is activated and the tree focused so that the pane commands start from a known
  // pane.
  Frame().activateWindow();
  Tree().setFocus();
  Frame().runCommand(ID_NEXT_PANE);
  EXPECT_EQ(Frame().focusWidget(), &List());
  Frame().runCommand(ID_PREV_PANE);
  EXPECT_EQ(Frame().focusWidget(), &Tree());

  // F5 and Ctrl+N are bound; Ctrl+N runs the views' first update again: one collection.
  bool f5 = false;
  for (QAction* a : Frame().findChildren<QAction*>()) {
    // Actions carry their command id in a "command" property. The loop looks for one with
    // ID_VIEW_REFRESH bound to F5.
    f5 |= a->property("command").toInt() == ID_VIEW_REFRESH && a->shortcut() == QKeySequence(Qt::Key_F5);
  }
  EXPECT_TRUE(f5);
  const unsigned before = app_->Document()->Collections();
  // ID_FILE_NEW and ID_VIEW_REFRESH each add exactly one collection.
  Frame().runCommand(ID_FILE_NEW);
  EXPECT_EQ(app_->Document()->Collections(), before + 1);
  Frame().runCommand(ID_VIEW_REFRESH);
  EXPECT_EQ(app_->Document()->Collections(), before + 2);
}
