// CollectTopology over the channel: the real service on fixture trees, and a scripted stack for
// the records a sound service never sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>

#include "hubservice/fixture_tree.h"
#include "hubservice/service.h"
#include "testsupport/test_machine.h"
#include "tray/usb_log.h"
#include "tray/usb_topology.h"

namespace fs = std::filesystem;
using namespace tray;
using hubwire::kNoNode;
using hubwire::UsbNodeInfo;

namespace {

// The prefix of every hub, device and interface path: the node key base plus one backslash, so a
// node's path is this text followed by its name.
const std::string kNodeKey = std::string(hubwire::kNodeKeyBase) + "\\";

// Gathers the display text of each non-null child, in order, so one assertion can compare a node's
// whole row of children; null slots are skipped, so the result can be shorter than children.
std::vector<std::string> texts(const UsbTreeNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.children) {
    if (c) out.push_back(c->displayText);
  }
  return out;
}

// A tree wider than the fixed fields: more host controllers than 16 (the children of a tree
// node) and than 255 (the count byte of the hub driver device). The channel shows all of them;
// the log, reading the device, writes what the device reaches and says which are not written.
TEST(CollectTopologyTest, WideTreeComesThroughWholeOrSaysWhereItStops) {
  testsupport::TestMachine machine;
  // 258 is past both limits named above: more than 16 and more than 255; writeLarge puts a device
  // only on the first 20 controllers.
  constexpr unsigned kControllers = 258;
  hubservice::FixtureTree::writeLarge(machine.root() / "fixture", 20, kControllers);  // a device on each of the first 20
  hubservice::ServiceOptions options;
  options.fixtureTree = machine.root() / "fixture";
  std::string error;
  auto service = hubservice::Service::start(options, &error);
  ASSERT_TRUE(service) << error;

  CSharedCommandChannel channel;
  ASSERT_TRUE(channel.Open());
  UsbTopology doc(channel);
  ASSERT_TRUE(doc.CollectTopology());
  // The channel carries all 258 controllers, each with one root hub numbered i + 1 and 16 ports.
  ASSERT_EQ(doc.Root().children.size(), kControllers);
  for (unsigned i = 0; i < kControllers; ++i) {
    const UsbTreeNode& hc = *doc.Root().children[i];
    ASSERT_EQ(hc.displayText, "UsbHc" + std::to_string(i));
    ASSERT_EQ(hc.ChildCount(), 1u) << hc.displayText;
    ASSERT_EQ(hc.children[0]->displayText, "ROOT_HUB_" + std::to_string(i + 1));
    ASSERT_EQ(hc.children[0]->ChildCount(), 16u) << hc.displayText;
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix: for i = 19 port 1 must
    // hold a VID_6F70 device, for i = 20 it must show an empty port.
    EXPECT_EQ(hc.children[0]->children[0]->displayText.rfind(i < 20 ? "[Port1] - VID_6F70_PID_" : "[Port1] - Device Not Connected", 0), 0u)
        << hc.displayText;
  }

  const fs::path log = machine.root() / "usb.log";
  // The error callback fails the test with the writer's text, so any error the writer reports
  // shows up in the output.
  UsbLogWriter writer(log, [](const std::string& text) { FAIL() << text; });
  auto device = OpenHubDriverDevice();
  ASSERT_TRUE(device);
  ASSERT_TRUE(writer.WriteUsbLog(device.get(), "t"));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string written = text.str();
  // The device reaches 255 controllers, so indices 0 to 254 are written; the newlines on both
  // sides keep "UsbHc255" inside the closing note from matching the line that must be absent.
  EXPECT_NE(written.find("\nUsbHc254\n"), std::string::npos);
  EXPECT_EQ(written.find("\nUsbHc255\n"), std::string::npos);
  EXPECT_NE(written.find("UsbHc255 to UsbHc257 are not written: the hub driver device reaches 255 host controllers of 258"),
            std::string::npos);
}

TEST(CollectTopologyTest, FixtureTreeGivesEveryTextPathAndKind) {
  testsupport::TestMachine machine;
  hubservice::FixtureTree::writeStandard(machine.root() / "fixture");
  hubservice::ServiceOptions options;
  options.fixtureTree = machine.root() / "fixture";
  std::string error;
  auto service = hubservice::Service::start(options, &error);
  ASSERT_TRUE(service) << error;

  CSharedCommandChannel channel;
  ASSERT_TRUE(channel.Open());
  UsbTopology doc(channel);
  ASSERT_TRUE(doc.CollectTopology());
  const UsbTreeNode& root = doc.Root();
  EXPECT_EQ(texts(root), (std::vector<std::string>{"UsbHc0", "UsbHc1", "UsbHc2"}));
  const UsbTreeNode& hc0 = *root.children[0];
  EXPECT_EQ(hc0.kind, kHostController);
  // A host controller's path lies under the USBD service parameters, not under the node key that
  // hubs and devices use.
  EXPECT_EQ(hc0.registryPath, "SYSTEM\\CurrentControlSet\\Services\\USBD\\Parameters\\UsbHc0");
  EXPECT_EQ(hc0.parent, &root);

  ASSERT_EQ(texts(hc0), std::vector<std::string>{"ROOT_HUB_1"});
  const UsbTreeNode& rh = *hc0.children[0];
  EXPECT_EQ(rh.kind, kHub);
  EXPECT_EQ(rh.registryPath, kNodeKey + "ROOT_HUB_1");
  EXPECT_EQ(texts(rh), (std::vector<std::string>{"[Port1] - VID_1A2B_PID_0004_1-1", "[Port2] - Device Not Connected"}));
  const UsbTreeNode& empty = *rh.children[1];
  // An empty port becomes a placeholder with no registry path.
  EXPECT_EQ(empty.kind, kPlaceholder);
  EXPECT_EQ(empty.registryPath, "");

  const UsbTreeNode& hub = *rh.children[0];
  EXPECT_EQ(texts(hub), (std::vector<std::string>{"[Port1] - VID_3C4D_PID_0001_1-1.1", "[Port2] - Device Not Connected",
                                                  "[Port3] - VID_3C4D_PID_0002_1-1.3", "[Port4] - Device Not Connected"}));
  EXPECT_EQ(hub.children[0]->kind, kDevice);
  const UsbTreeNode& combo = *hub.children[2];
  EXPECT_EQ(combo.kind, kComposite);
  EXPECT_EQ(combo.registryPath, kNodeKey + "VID_3C4D_PID_0002_1-1.3");
  ASSERT_EQ(texts(combo), (std::vector<std::string>{"[Interface1]", "[Interface2]"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(combo.children[i]->kind, kDevice);
    EXPECT_EQ(combo.children[i]->info.type, hubwire::kNodeInterface);
    // Each interface's path is the composite's path plus "_Multi" and its zero-based index:
    // [Interface1] gets _Multi0, [Interface2] gets _Multi1.
    EXPECT_EQ(combo.children[i]->registryPath, combo.registryPath + "_Multi" + std::to_string(i));
  }

  // Port 1 of controller 1's root hub holds a 16-port hub; the first, a middle and the last slot
  // are checked, and port 16's text is not in the VID_ form.
  const UsbTreeNode& big = *root.children[1]->children[0]->children[0];
  EXPECT_EQ(big.displayText, "[Port1] - VID_2B3C_PID_0016_2-1");
  ASSERT_EQ(big.ChildCount(), 16u);
  EXPECT_EQ(big.children[4]->displayText, "[Port5] - VID_5E6F_PID_0310_2-1.5");
  EXPECT_EQ(big.children[15]->displayText, "[Port16] - DEVICE_2-1.16");
  EXPECT_EQ(big.children[6]->displayText, "[Port7] - Device Not Connected");

  // A collection again after an unplug is built afresh.
  hubservice::FixtureTree(options.fixtureTree).unplug("1-1.3");
  // The service must rescan after the unplug, or the second collection would still see device
  // 1-1.3.
  service->refresh();
  // A node of the old tree is selected before collecting again; the new collection leaves no
  // selection, as SelectedNode returns null afterwards.
  doc.SelectNode(const_cast<UsbTreeNode*>(&hub));
  ASSERT_TRUE(doc.CollectTopology());
  EXPECT_EQ(doc.SelectedNode(), nullptr);
  EXPECT_EQ(doc.Root().children[0]->children[0]->children[0]->children[2]->displayText, "[Port3] - Device Not Connected");
}

// A stack that answers from a table, through the channel's own entry points.
struct ScriptedStack {
  // Static, so the plain function pointers given to OpenWith can reach the table; keyed by node
  // id.
  static inline std::map<uint32_t, UsbNodeInfo> nodes;
  static inline std::vector<uint32_t> rootHubs;
  // Filled by set and handed back by get, so each get returns the answer to the latest answered
  // request.
  static inline hubwire::SharedCommandBlock reply;
  // Counts every set call, silent ones included; atomic because the collecting thread calls set
  // while the test thread reads it.
  static inline std::atomic<int> requests{0};
  // When true, set counts the request and returns without a reply or the response event, so the
  // caller can only time out.
  static inline bool silent = false;

  // Copies the request, builds a topology with one unnamed controller per root hub id and every
  // table node, lets the real service answer into reply, then sets the response event the channel
  // waits on.
  static int set(hubwire::SharedCommandBlock* b) {
    ++requests;
    if (silent) return 1;
    reply = *b;
    hubservice::Topology t;
    for (uint32_t id : rootHubs) t.controllers.push_back({"", id, {}});
    for (const auto& [id, info] : nodes) t.nodes[id].info = info;
    hubservice::Service::answer(t, &reply);
    platform::Event::open(hubwire::kResponseEvent)->set();
    return 1;
  }
  static int get(hubwire::SharedCommandBlock* b) {
    *b = reply;
    return 1;
  }
  // The name is cut to one byte short of the field, keeping a zero from the zeroed record; count
  // is the full list length, but only the first 16 ids are stored. Returns the stored map entry,
  // which stays valid as more nodes are added, so callers can spoil fields afterwards.
  static UsbNodeInfo& node(uint32_t id, uint8_t type, uint32_t port, const char* name, std::vector<uint32_t> children = {}) {
    UsbNodeInfo n{};
    n.nodeId = id;
    n.type = type;
    n.portNumber = port;
    std::memcpy(n.name, name, std::min(std::strlen(name), sizeof n.name - 1));
    n.count = static_cast<uint8_t>(children.size());
    for (std::size_t i = 0; i < children.size() && i < 16; ++i) n.children[i] = children[i];
    return nodes[id] = n;
  }
};

class ScriptedStackTest : public ::testing::Test {
 protected:
  // The scripted state is static and outlives each test, so it is reset before every one.
  void SetUp() override {
    ScriptedStack::nodes.clear();
    ScriptedStack::rootHubs.clear();
    ScriptedStack::silent = false;
    ScriptedStack::requests = 0;
  }
  UsbTopology& collect() {
    // EXPECT rather than ASSERT so the document is returned even when opening or collecting fails.
    EXPECT_TRUE(channel.OpenWith(&ScriptedStack::set, &ScriptedStack::get));
    EXPECT_TRUE(doc.CollectTopology());
    return doc;
  }
  testsupport::TestMachine machine;
  CSharedCommandChannel channel;
  UsbTopology doc{channel};
};

TEST_F(ScriptedStackTest, RootHubIdZeroIsANodeOfItsOwn) {
  // Id 0 is a real root hub here: the controller shows it and its one empty port.
  ScriptedStack::rootHubs = {0};
  ScriptedStack::node(0, hubwire::kNodeHub, 0, "ROOT0", {kNoNode});
  const auto& hc = *collect().Root().children[0];
  EXPECT_EQ(hc.kind, kHostController);
  EXPECT_EQ(hc.displayText, "UsbHc0");
  ASSERT_EQ(texts(hc), std::vector<std::string>{"ROOT0"});
  EXPECT_EQ(texts(*hc.children[0]), std::vector<std::string>{"[Port1] - Device Not Connected"});
}

TEST_F(ScriptedStackTest, HubReportedTwiceIsShownOnceWithItsPortsOnce) {
  ScriptedStack::rootHubs = {1};
  // Hub 2 is listed on ports 1 and 2: it shows once, on port 1, and port 2 is left out entirely,
  // so the root hub has two rows.
  ScriptedStack::node(1, hubwire::kNodeHub, 0, "ROOT", {2, 2, kNoNode});
  ScriptedStack::node(2, hubwire::kNodeHub, 1, "HUB", {kNoNode, 0});
  const auto& rh = *collect().Root().children[0]->children[0];
  EXPECT_EQ(texts(rh), (std::vector<std::string>{"[Port1] - HUB", "[Port3] - Device Not Connected"}));
  EXPECT_EQ(texts(*rh.children[0]), (std::vector<std::string>{"[Port1] - Device Not Connected", "[Port2] - Device Not Connected"}));
}

TEST_F(ScriptedStackTest, OddRecordsStayInsideTheirBounds) {
  ScriptedStack::rootHubs = {1, 9};
  auto& root = ScriptedStack::node(1, hubwire::kNodeHub, 0, "ROOT", {2, 3, 4});
  // count 200 against three ids: ports stop at 16; slots past the third hold id 0, which is not in
  // the table, so port 4 shows as not connected.
  root.count = 200;  // more ports than the record has ids
  auto& loop = ScriptedStack::node(2, hubwire::kNodeHub, 1, "LOOP", {1});  // back to its parent
  (void)loop;
  auto& unnamed = ScriptedStack::node(3, hubwire::kNodeDevice, 2, "");
  // With no terminating zero, the text stops at the field's end: 64 'N' characters.
  std::memset(unnamed.name, 'N', sizeof unnamed.name);  // no terminating zero
  auto& many = ScriptedStack::node(4, hubwire::kNodeComposite, 3, "MANY");
  // A composite claiming 40 interfaces with no ids still gets at most 16 children.
  many.count = 40;
  ScriptedStack::node(9, hubwire::kNodeHub, 0, "R9", {kNoNode});
  const UsbTopology& d = collect();
  const auto& rh = *d.Root().children[0]->children[0];
  ASSERT_EQ(rh.ChildCount(), 16u);
  EXPECT_EQ(rh.children[0]->displayText, "[Port1] - LOOP");
  EXPECT_EQ(texts(*rh.children[0]), std::vector<std::string>{});  // the way back is left out
  EXPECT_EQ(rh.children[1]->displayText, "[Port2] - " + std::string(64, 'N'));
  EXPECT_EQ(rh.children[2]->ChildCount(), 16u);  // interfaces: 16 at most
  EXPECT_EQ(rh.children[3]->displayText, "[Port4] - Device Not Connected");
  // The second root hub comes through after the first one's odd records.
  EXPECT_EQ(texts(*d.Root().children[1]), std::vector<std::string>{"R9"});
}

TEST_F(ScriptedStackTest, DeepChainIsCutAtSevenCalls) {
  ScriptedStack::rootHubs = {1};
  // Hubs H1 to H10, each pointing on port 1 to the next id; H10 points to 11, which has no record.
  for (uint32_t id = 1; id <= 10; ++id) ScriptedStack::node(id, hubwire::kNodeHub, 1, ("H" + std::to_string(id)).c_str(), {id + 1});
  const UsbTreeNode* n = collect().Root().children[0].get();
  int depth = 0;
  while (!n->children.empty()) n = n->children[0].get(), ++depth;
  // Counting from the controller: H1 is depth 1, H7 depth 7, and the placeholder below H7 is depth
  // 8.
  EXPECT_EQ(depth, 8);  // the line that says where the tree stops, below the seventh
  EXPECT_EQ(n->displayText, "The tree stops here: it goes 7 levels below a host controller at most");
  EXPECT_EQ(n->kind, kPlaceholder);
  EXPECT_EQ(n->parent->displayText, "[Port1] - H7");
}

TEST_F(ScriptedStackTest, SilentStackFailsAfterFiveSecondsOfDrivenTime) {
  // The channel waits on this clock, which moves only when the test advances it, so the
  // five-second limit is checked without real waiting.
  DrivenReplyClock clock;
  CSharedCommandChannel silentChannel(clock);
  ScriptedStack::silent = true;
  ASSERT_TRUE(silentChannel.OpenWith(&ScriptedStack::set, &ScriptedStack::get));
  UsbTopology d(silentChannel);
  std::atomic<int> result{-2};
  std::thread collector([&] { result = d.CollectTopology() ? 1 : 0; });
  while (clock.waiting() == 0) std::this_thread::yield();
  clock.advance(4999);
  // Real time for the collector to finish if 4999 ms had already ended its wait; result still -2
  // shows it had not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), -2);  // still waiting
  clock.advance(1);
  collector.join();
  EXPECT_EQ(result.load(), 0);
  // The collection gives up at the first unanswered request and sends no more.
  EXPECT_EQ(ScriptedStack::requests.load(), 1);
}

TEST_F(ScriptedStackTest, LateReplyIsNotTakenForTheNextRequest) {
  DrivenReplyClock clock;
  CSharedCommandChannel ch(clock);
  ASSERT_TRUE(ch.OpenWith(&ScriptedStack::set, &ScriptedStack::get));
  ScriptedStack::rootHubs = {5, 6};
  // A stale response event is set before the request while the stack stays silent; -1 after 5000
  // ms shows the channel did not take that event as its answer.
  platform::Event::open(hubwire::kResponseEvent)->set();  // left over from a request that gave up
  ScriptedStack::silent = true;
  std::atomic<int32_t> count{-2};
  std::thread asker([&] { count = ch.RootHubCount(); });
  while (clock.waiting() == 0) std::this_thread::yield();
  clock.advance(5000);
  asker.join();
  EXPECT_EQ(count.load(), -1);
}

TEST(SharedCommandChannelTest, WithoutTheLibraryTheChannelStaysClosed) {
  // No service is started here, so Open fails, RootHubCount gives -1 and collecting fails.
  testsupport::TestMachine machine;
  CSharedCommandChannel channel;
  EXPECT_FALSE(channel.Open());
  EXPECT_EQ(channel.RootHubCount(), -1);
  UsbTopology doc(channel);
  EXPECT_FALSE(doc.CollectTopology());
}

TEST(ControllerModelTest, TableTypesAndBufferSizes) {
  struct Case {
    const char* pci;
    const char* type;
    const char* name;
  } cases[] = {
      {"VEN8086_DEV7112&SUBSYS00000000", "UHCI", "Intel 82371AB/EB PCI to USB Universal Host Controller"},
      {"VEN1033_DEV0035", "", "NEC PCI to USB Open Host Controller"},
      {"VEN11C1_DEV5803", "OHCI", "Lucent QuadraBus USB Open Host Controller"},
      {"ven8086_dev7112", "OHCI x", "Standard OpenHCD USB Host Controller"},  // case counts
      {"VEN8086_DEV711", "UHCI", "Standard Universal PCI to USB Host Controller"},
      {"", "EHCI", nullptr},
  };
  for (const auto& c : cases) {
    char out[260] = "untouched";
    uint32_t size = sizeof out;
    // A known PCI id gives its own name whatever the type; otherwise the type picks a general name
    // ("OHCI x" still gives the OHCI one, a shortened id falls back on UHCI), and EHCI gets none.
    // size comes back as the name's length without its zero.
    EXPECT_EQ(LookupControllerModel(c.pci, c.type, out, &size), c.name != nullptr) << c.pci;
    if (c.name) {
      EXPECT_STREQ(out, c.name);
      EXPECT_EQ(size, std::strlen(c.name));
    }
  }
  // A buffer of exactly the name's length has no room for its zero: nothing is copied.
  const char* nec = "NEC PCI to USB Open Host Controller";
  std::vector<char> small(std::strlen(nec) + 1, 'x');
  // size equal to strlen(nec) leaves no room for the zero, so the call fails and the last byte
  // keeps its 'x'; one byte more succeeds.
  uint32_t size = static_cast<uint32_t>(std::strlen(nec));
  EXPECT_FALSE(LookupControllerModel("VEN1033_DEV0035", "", small.data(), &size));
  EXPECT_EQ(small.back(), 'x');
  size = static_cast<uint32_t>(std::strlen(nec) + 1);
  EXPECT_TRUE(LookupControllerModel("VEN1033_DEV0035", "", small.data(), &size));
  EXPECT_STREQ(small.data(), nec);
}

}  // namespace
