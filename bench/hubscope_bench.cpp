// Hubscope: the time from the USB stack's refresh event to both views updated, for a 127-device
// fixture tree, next to the collection of the same tree alone (CollectTopology through the
// channel) in the same run. What the views add is the difference.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include "Hubscope.h"
#include "HubscopeView.h"
#include "bench_main.h"
#include "bench_root.h"
#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "platform/kernel_objects.h"

namespace {

constexpr unsigned kDevices = 127;

class QuietArea final : public NotificationArea {
 public:
  bool Available() const override { return true; }
  bool Notify(Operation, const Record&) override { return true; }
};

struct Fixture {
  BenchRoot root;
  std::unique_ptr<hubservice::Service> service;
  std::unique_ptr<CHubscopeApp> app;
  Fixture() {
    const auto tree = root.path() / "fixture";
    hubservice::FixtureTree::writeLarge(tree, kDevices);
    hubservice::ServiceOptions options;
    options.fixtureTree = tree;
    std::string error;
    service = hubservice::Service::start(options, &error);
    if (!service) throw std::runtime_error(error);
    platform::Event::open(hubwire::kRefreshEvent)->reset();
    app = std::make_unique<CHubscopeApp>(std::make_unique<QuietArea>());
    if (app->InitInstance(&error) != CHubscopeApp::Start::Running || app->ExitCode()) {
      throw std::runtime_error("Hubscope did not start: " + error);
    }
    app->Frame()->runCommand(ID_VIEW_USB_INFO);  // shown, as a user looks at it
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Baseline_CollectionAlone(benchmark::State& state) {
  fixture();
  tray::CSharedCommandChannel channel;
  if (!channel.Open()) {
    state.SkipWithError("the channel does not open");
    return;
  }
  tray::UsbTopology topology(channel);
  for (auto _ : state) {
    if (!topology.CollectTopology()) state.SkipWithError("collection failed");
  }
}
BENCHMARK(BM_Baseline_CollectionAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same update run directly on the GUI thread: the views' own share without the event's path.
void BM_ViewsUpdatedDirectly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.app->Frame()->TreeView()->OnUpdate();
}
BENCHMARK(BM_ViewsUpdatedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshEventToViewsUpdated(benchmark::State& state) {
  Fixture& f = fixture();
  auto refresh = platform::Event::open(hubwire::kRefreshEvent);
  CHubscopeView* view = f.app->Frame()->TreeView();
  for (auto _ : state) {
    const unsigned before = view->Updates();
    refresh->set();
    // The worker posts, the frame's window takes the post, the tree view collects and rebuilds,
    // the selection updates the list.
    while (view->Updates() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  state.counters["items"] = static_cast<double>(view->Tree()->topLevelItemCount());
}
BENCHMARK(BM_RefreshEventToViewsUpdated)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const int rc = runInterleaved(argc, argv);
  fixture().app.reset();
  return rc;
}
