/*
 * Builds an in-memory USB tree for display. CollectTopology clears the tree and adds one
 * host-controller node per controller the channel reports; AddDeviceNode then fetches each node's
 * record by id and recurses through hub ports and composite interfaces. Each node owns its
 * children, points to its parent, and gets a display text and a registry path. A channel timeout
 * sets gaveUp_, which stops all further queries in that collection, and depth_ counts the nesting
 * of AddDeviceNode to cap the walk.
 */
#include "tray/usb_topology.h"

#include <cstdio>
#include <cstring>

namespace tray {

namespace {

constexpr std::size_t kMaxText = 259;  // 260-character fields with their zero

std::string limited(std::string s) {
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

std::string format(const char* fmt, int n) {
  char buf[300];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

// Depth first, the node included; host controllers and placeholders carry no node id.
UsbTreeNode* findById(UsbTreeNode* node, uint32_t id) {
  if (node->kind != kHostController && node->kind != kPlaceholder && node->info.nodeId == id)
    return node;
  for (auto& c : node->children) {
    if (c) {
      if (UsbTreeNode* f = findById(c.get(), id)) return f;
    }
  }
  return nullptr;
}

// Walks from node up through its parents, node included, so a match means the id is already an
// ancestor of the child about to go under node.
bool onPath(const UsbTreeNode* node, uint32_t id) {
  for (; node; node = node->parent) {
    if (node->kind != kHostController && node->kind != kPlaceholder && node->info.nodeId == id)
      return true;
  }
  return false;
}

struct ModelRow {
  const char* pciId;
  const char* name;
};
// LookupControllerModel matches rows against the first 15 characters of a PciID value.
constexpr ModelRow kModels[] = {
    {"VEN0E11_DEVA0F8", "Compaq PCI to USB Open Host Controller"},
    {"VEN1000_DEV0901", "Symbios Logic SYM61C102 USB Host Controller"},
    {"VEN100B_DEV0012", "National Semiconductor PCI to USB Open Host Controller"},
    {"VEN1022_DEV740C", "AMD 756 PCI to USB Open Host Controller"},
    {"VEN1033_DEV0035", "NEC PCI to USB Open Host Controller"},
    {"VEN1039_DEV7001", "SiS 7001 PCI to USB Open Host Controller"},
    {"VEN1045_DEVC861", "OPTi 82C861 PCI to USB Open Host Controller"},
    {"VEN1055_DEV9462", "SMSC SLC90E66 PCI to USB Open Host Controller"},
    {"VEN1080_DEVC693", "Cypress USB Open Host Controller"},
    {"VEN1095_DEV0670", "CMD PCI to USB Open Host Controller"},
    {"VEN1095_DEV0673", "CMD USB0673 PCI to USB Open Host Controller"},
    {"VEN10B9_DEV5237", "ALi PCI to USB Open Host Controller"},
    {"VEN1106_DEV3038", "VIA VT83C572/VT82C586 PCI to USB Universal Host Controller"},
    {"VEN1166_DEV0220", "ServerWorks (RCC) PCI to USB Open Host Controller"},
    {"VEN11C1_DEV5801", "Lucent USB Open Host Controller"},
    {"VEN11C1_DEV5802", "Lucent USB Open Host Controller"},
    {"VEN11C1_DEV5803", "Lucent QuadraBus USB Open Host Controller"},
    {"VEN8086_DEV2412", "Intel 82801AA USB Universal Host Controller"},
    {"VEN8086_DEV2422", "Intel 82801AB USB Universal Host Controller"},
    {"VEN8086_DEV2442", "Intel 82801BA/BAM USB Universal Host Controller - 2442"},
    {"VEN8086_DEV2444", "Intel 82801BA/BAM USB Universal Host Controller - 2444"},
    {"VEN8086_DEV7020", "Intel 82371SB PCI to USB Universal Host Controller"},
    {"VEN8086_DEV7112", "Intel 82371AB/EB PCI to USB Universal Host Controller"},
    {"VEN8086_DEV719A", "Intel 82440MX USB Universal Host Controller"},
    {"VEN8086_DEV7602", "Intel 82372FB PCI to USB Universal Host Controller"},
};

}  // namespace

bool UsbTreeNode::AddChild(std::unique_ptr<UsbTreeNode> child) {
  // A full node refuses the child; because child is taken by value, a refused node is destroyed on
  // return.
  if (children.size() >= capacity) return false;
  child->parent = this;
  children.push_back(std::move(child));
  return true;
}

std::size_t UsbTreeNode::ChildCount() const {
  std::size_t n = 0;
  for (const auto& c : children) n += c != nullptr;
  return n;
}

std::string NodeName(const hubwire::UsbNodeInfo& info) {
  // The name field need not end in a zero: the text stops at the first zero or at the end of the
  // field.
  return std::string(info.name, strnlen(info.name, sizeof info.name));
}

bool UsbTopology::CollectTopology() {
  selected_ = nullptr;
  root_.children.clear();  // each node's children go before it
  gaveUp_ = false;
  depth_ = 0;
  // Clears any timeout left from earlier calls, so only timeouts from this collection count.
  channel_.TakeTimedOut();
  const int32_t count = channel_.RootHubCount();
  if (count == -1) return false;
  for (int32_t i = 0; i < count && i < kMaxControllers; ++i) {
    auto hc = std::make_unique<UsbTreeNode>();
    hc->kind = kHostController;
    hc->displayText = format("UsbHc%d", i);
    hc->registryPath = std::string(hubwire::kControllerKeyBase) + "\\" + hc->displayText;
    UsbTreeNode* node = hc.get();
    // When root_ is full the refused node is freed, so node must not be used after this break.
    if (!root_.AddChild(std::move(hc))) break;
    // After a timeout the remaining controllers are still listed, but without their trees.
    if (gaveUp_) continue;
    const uint32_t id = channel_.RootHubId(static_cast<uint16_t>(i));
    if (channel_.TakeTimedOut()) gaveUp_ = true;
    if (id != hubwire::kNoNode && !gaveUp_) AddDeviceNode(node, id);
  }
  if (count > kMaxControllers) {
    auto line = std::make_unique<UsbTreeNode>();
    line->displayText = format(
        "UsbHc65536 and on: not shown, the channel names 65536 host controllers of %d", count);
    root_.AddChild(std::move(line));
  }
  return true;
}

void UsbTopology::AddDeviceNode(UsbTreeNode* parent, uint32_t id) {
  // depth_ goes up on entry and the guard brings it down on every return, so it always equals the
  // current nesting.
  struct DepthGuard {
    int& d;
    ~DepthGuard() { --d; }
  } guard{++depth_};
  if (gaveUp_) return;
  // Children of a composite are exempt, so a composite reached at the limit still gets its
  // interfaces.
  if (depth_ > kMaxWalkDepth && parent->kind != kComposite) {
    // Said at the place where the tree stops, so that the cut is seen.
    const std::string text = format(
        "The tree stops here: it goes %d levels below a host controller at most", kMaxWalkDepth);
    for (const auto& c : parent->children) {
      if (c->kind == kPlaceholder && c->displayText == text) return;  // said once for the hub
    }
    auto line = std::make_unique<UsbTreeNode>();
    line->displayText = text;
    parent->AddChild(std::move(line));
    return;
  }
  hubwire::UsbNodeInfo info;
  // A failed query drops only this node, unless it timed out; a timeout stops the whole
  // collection.
  if (!channel_.NodeInfo(id, &info)) {
    if (channel_.TakeTimedOut()) gaveUp_ = true;
    return;
  }
  info.count = static_cast<uint8_t>(
      std::min<unsigned>(info.count, hubwire::kMaxChildren));  // 16 child ids in the record
  const std::string name = NodeName(info);
  UsbTreeNode* node;
  // An interface carries its composite's own id, so it skips the duplicate and loop checks, which
  // would find the composite itself.
  if (parent->kind == kComposite) {
    info.count = 0;
    info.type = hubwire::kNodeInterface;
    auto n = std::make_unique<UsbTreeNode>();
    n->info = info;
    n->kind = kDevice;
    node = n.get();
    if (!parent->AddChild(std::move(n))) return;
  } else if (findById(parent, id)) {
    return;  // reported once more: already in the tree with everything below it
  } else if (onPath(parent, id)) {
    return;  // a child that leads back to an ancestor
  } else {
    auto n = std::make_unique<UsbTreeNode>();
    n->info = info;
    n->kind = info.type == hubwire::kNodeHub         ? kHub
              : info.type == hubwire::kNodeComposite ? kComposite
                                                     : kDevice;
    node = n.get();
    if (!parent->AddChild(std::move(n))) return;
  }
  // Root hubs show the bare name, interfaces a 1-based number taken from interfaceIndex, and other
  // nodes "[Port<n>] - " with the record's port number. Every text is cut to 259 characters.
  if (parent->kind == kHostController) {
    node->displayText = limited(name);
  } else if (parent->kind == kComposite) {
    node->displayText = format("[Interface%d]", parent->interfaceIndex + 1);
  } else {
    node->displayText = limited(format("[Port%d] - ", static_cast<int>(info.portNumber)) + name);
  }
  if (parent->kind == kComposite) {
    // Interface paths add a zero-based suffix to the composite's path, so interfaceIndex 1 gives
    // "_Multi1" on the "[Interface2]" node.
    node->registryPath = limited(parent->registryPath + format("_Multi%d", parent->interfaceIndex));
  } else {
    node->registryPath = limited(std::string(hubwire::kNodeKeyBase) + "\\" + name);
  }
  const uint8_t type = node->info.type;
  if ((type == hubwire::kNodeHub || type == hubwire::kNodeComposite ||
       node->kind == kHostController) &&
      info.count != 0) {
    for (unsigned k = 0; k < info.count; ++k) {
      const uint32_t child = info.children[k];
      // Real ids are walked. An empty slot stands for an interface under a composite, and for an
      // unplugged port under a hub, numbered from its slot so that slot 0 is Port1.
      if (child != 0 && child != hubwire::kNoNode) {
        AddDeviceNode(node, child);
      } else if (type == hubwire::kNodeComposite) {
        // interfaceIndex must be set before the call, because the child reads it from its parent
        // to build its name and path.
        node->interfaceIndex = static_cast<int>(k);
        AddDeviceNode(node, node->info.nodeId);
      } else {
        auto placeholder = std::make_unique<UsbTreeNode>();
        placeholder->displayText =
            format("[Port%d] - Device Not Connected", static_cast<int>(k + 1));
        node->AddChild(std::move(placeholder));
      }
    }
  }
}

bool LookupControllerModel(const std::string& pciId, const std::string& type, char* out,
                           uint32_t* size) {
  const char* name = nullptr;
  // Only a PciID of at least 15 characters can match a row; shorter ones fall through to the Type
  // prefix checks.
  const std::string head = pciId.substr(0, 15);
  for (const auto& row : kModels) {
    if (head.size() == 15 && head == row.pciId) {
      name = row.name;
      break;
    }
  }
  if (!name && type.rfind("OHCI", 0) == 0) name = "Standard OpenHCD USB Host Controller";
  if (!name && type.rfind("UHCI", 0) == 0) name = "Standard Universal PCI to USB Host Controller";
  if (!name) return false;
  const auto length = static_cast<uint32_t>(std::strlen(name));
  // Copies only when out is given and has room for the terminating zero as well; *size becomes the
  // name's length either way. For example, a 40-character name with *size 40 is not copied, and
  // the caller needs 41.
  const bool copied = out && *size > length;  // room for the zero too
  if (copied) std::memcpy(out, name, length + 1);
  *size = length;
  return copied;
}

}  // namespace tray
