// The document's USB topology (the non-GUI half of CHubscopeDoc): UsbTreeNode, CollectTopology
// over the shared-command channel, and the host controller model names.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hubservice/hub_wire.h"
#include "tray/shared_command_channel.h"

namespace tray {

enum NodeKind : uint8_t {
  kPlaceholder = 0,
  kHostController = 1,
  kHub = 3,
  kDevice = 4,
  kComposite = 5
};

struct UsbTreeNode {
  hubwire::UsbNodeInfo info{};  // all zero for host controllers and placeholders
  UsbTreeNode* parent = nullptr;
  std::vector<std::unique_ptr<UsbTreeNode>> children;  // in the order added
  std::size_t capacity = hubwire::kMaxChildren;        // the root: every host controller
  std::string displayText;                             // at most 259 characters
  std::string registryPath;  // under HKEY_LOCAL_MACHINE; empty for placeholders and the root
  uint8_t kind = kPlaceholder;
  int interfaceIndex = 0;

  // Puts the child after the others; false (child dropped) when capacity are there.
  bool AddChild(std::unique_ptr<UsbTreeNode> child);
  std::size_t ChildCount() const;
};

// "Failed to Get Root Hub count from USB Hub driver!" (string 61226).
inline constexpr const char* kRootHubCountFailed =
    "Failed to Get Root Hub count from USB Hub driver!";

class UsbTopology {
 public:
  // At most 7 nested calls add nodes (interfaces of composite devices exempt).
  static constexpr int kMaxWalkDepth = 7;

  // Host controllers the channel can name (its index is 16 bits wide).
  static constexpr int32_t kMaxControllers = 0x10000;

  explicit UsbTopology(CSharedCommandChannel& channel) : channel_(channel) {
    root_.capacity = kMaxControllers + 1;
  }

  // Rebuilds the tree; false when the root hub count could not be had (the program then shows
  // kRootHubCountFailed and ends with exit code -1).
  bool CollectTopology();
  void AddDeviceNode(UsbTreeNode* parent, uint32_t id);

  const UsbTreeNode& Root() const { return root_; }
  UsbTreeNode* SelectedNode() const { return selected_; }
  void SelectNode(UsbTreeNode* node) { selected_ = node; }

 private:
  CSharedCommandChannel& channel_;
  UsbTreeNode root_;
  UsbTreeNode* selected_ = nullptr;
  int depth_ = 0;
  bool gaveUp_ = false;  // a reply did not come: the rest of this collection is not asked for
};

// The model name of a host controller from its "PciID" and "Type" texts. The name is copied
// with its terminating zero only when *size leaves room for both; *size becomes the name's
// length either way. Returns whether it was copied.
bool LookupControllerModel(const std::string& pciId, const std::string& type, char* out,
                           uint32_t* size);

// The node name of a record: at most the 64 bytes of its field, zero or not.
std::string NodeName(const hubwire::UsbNodeInfo& info);

}  // namespace tray
