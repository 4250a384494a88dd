// The USB tree as the service answers it: host controllers in bus order, each with its root
// hub's node id, and every hub and device as a node record with its registry values.
#pragma once
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hubservice/hub_wire.h"
#include "hubservice/id_names.h"
#include "hubservice/usb_source.h"
#include "platform/registry.h"

namespace hubservice {

using RegistryValues = std::vector<std::pair<std::string, platform::registry::Value>>;

struct NodeRecord {
  hubwire::UsbNodeInfo info{};
  std::string sysname;
  RegistryValues values;
  std::vector<RegistryValues> interfaces;  // of a composite device, in interface order
};

struct ControllerRecord {
  std::string sysname;  // the root hub's device name, "usb1"
  uint32_t rootHubId = hubwire::kNoNode;
  RegistryValues values;
};

struct Topology {
  std::vector<ControllerRecord> controllers;
  std::unordered_map<uint32_t, NodeRecord> nodes;

  const NodeRecord* node(uint32_t id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// Node ids that stay the same for a place in the tree (a bus and its chain of ports) for as
// long as the table lives, across unplugs and refreshes. Never 0, never kNoNode.
class NodeIds {
 public:
  uint32_t idFor(const std::string& sysname);
  // Takes the ids an earlier run gave (see loadNodeIds): ids 0 and kNoNode, and an id already
  // held by another place, are dropped. New ids follow the highest one taken.
  void restore(const std::map<std::string, uint32_t>& stored);
  // The ids given since they were last kept for the next run, and the mark that they were.
  const std::map<std::string, uint32_t>& unkept() const { return new_; }
  void kept() { new_.clear(); }

 private:
  std::map<std::string, uint32_t> ids_;
  std::map<std::string, uint32_t> new_;
  uint32_t next_ = 1;
};

// The ids kept in the machine root's registry, under the service's key ("NodeIds": one REG_DWORD
// value per sysfs name); values of another type or size are not ids.
std::map<std::string, uint32_t> loadNodeIds();
uint32_t storeNodeIds(const std::map<std::string, uint32_t>& ids);

struct IdLists {
  IdNames usb;
  IdNames pci;
};

Topology buildTopology(const SysSnapshot& snapshot, NodeIds& ids, const IdLists& names);

// Rewrites the service's registry keys (controllers and nodes) from the topology: all of them
// anew, or, given the topology whose keys were written last, only the keys of what changed.
uint32_t writeRegistry(const Topology& topology, const Topology* written = nullptr);

}  // namespace hubservice
