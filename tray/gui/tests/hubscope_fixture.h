// The fixture of Hubscope's GUI tests: a private machine root, the hub service on the standard
// fixture tree (in this process), and the program with a notification area the test holds.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTreeWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Hubscope.h"
#include "HubscopeView.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "testsupport/sanitizers.h"
#include "testsupport/test_machine.h"

namespace fs = std::filesystem;

// A notification area that keeps what the shell was asked to do.
class RecordingArea final : public NotificationArea {
 public:
  explicit RecordingArea(bool available) : available_(available) {}
  bool Available() const override { return available_; }
  bool Notify(Operation op, const Record& record) override {
    operations.push_back(op);
    last = record;
    showing = op != Operation::Delete;
    return true;
  }
  void Click(uint32_t mouseMessage) {
    if (onMouse) onMouse(130, mouseMessage);
  }
  std::vector<Operation> operations;
  Record last;
  bool showing = false;

 private:
  bool available_;
};

// Debian's Qt is not built with ThreadSanitizer: its process launcher and its drawing threads
// raise reports from inside Qt that the suppression file does not cover. Cases that need them
// run in the other trees.
#if defined(VT_TEST_THREAD_SANITIZER)
#define SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED() \
  GTEST_SKIP() << "Qt's process and drawing threads are not instrumented in the thread-sanitized tree"
#else
#define SKIP_WHERE_QT_THREADS_ARE_UNINSTRUMENTED() (void)0
#endif

class HubscopeTest : public ::testing::Test {
 protected:
  void StartService() {
    hubservice::FixtureTree::writeStandard(tree_);
    hubservice::ServiceOptions options;
    options.fixtureTree = tree_;
    options.debounce = std::chrono::milliseconds(20);
    std::string error;
    service_ = hubservice::Service::start(options, &error);
    ASSERT_TRUE(service_) << error;
    // The start's own refresh is no request of the test.
    platform::Event::open(hubwire::kRefreshEvent)->reset();
  }

  void StartApp(bool trayAvailable = true) {
    auto area = std::make_unique<RecordingArea>(trayAvailable);
    area_ = area.get();
    app_ = std::make_unique<CHubscopeApp>(std::move(area));
    std::string error;
    ASSERT_EQ(app_->InitInstance(&error), CHubscopeApp::Start::Running) << error;
  }

  void TearDown() override {
    app_.reset();
    service_.reset();
  }

  CMainFrame& Frame() { return *app_->Frame(); }
  QTreeWidget& Tree() { return *app_->Frame()->TreeView()->Tree(); }
  QTreeWidget& List() { return *app_->Frame()->ListView()->List(); }

  QTreeWidgetItem* Item(const std::string& text) {
    const auto found = Tree().findItems(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }
  std::vector<std::pair<std::string, std::string>> Rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < List().topLevelItemCount(); ++i) {
      rows.emplace_back(List().topLevelItem(i)->text(0).toStdString(), List().topLevelItem(i)->text(1).toStdString());
    }
    return rows;
  }

  // Runs the program itself as another process of this machine root (unless env names another).
  static QProcess* RunProgram(const QStringList& arguments, QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
    auto* process = new QProcess;
    if (!env.contains("VELTRANE_ROOT")) env.insert("VELTRANE_ROOT", QString::fromStdString(platform::machineRoot().string()));
    env.insert("QT_QPA_PLATFORM", env.value("QT_QPA_PLATFORM", "offscreen"));
    process->setProcessEnvironment(env);
    process->start(QString::fromStdString((testsupport::buildDirectory() / "bin" / "Hubscope").string()), arguments);
    return process;
  }

  testsupport::TestMachine machine_;
  fs::path tree_ = machine_.root() / "fixture";
  std::unique_ptr<hubservice::Service> service_;
  RecordingArea* area_ = nullptr;
  std::unique_ptr<CHubscopeApp> app_;
};
