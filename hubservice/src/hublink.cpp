// hublink.dll: the two entry points through which a program hands a request to the hub
// service and takes its reply. The block travels in the named section "HublinkSharedCommand";
// the caller signals and waits on the channel's events itself.
#include <cstring>
#include <memory>
#include <mutex>

#include "hubservice/hub_wire.h"
#include "platform/kernel_objects.h"

namespace {

platform::Section* commandSection() {
  static std::mutex lock;
  static std::unique_ptr<platform::Section> section;
  std::lock_guard guard(lock);
  if (!section) section = platform::Section::create(hubwire::kCommandSection, sizeof(hubwire::SharedCommandBlock));
  if (section && section->size() < sizeof(hubwire::SharedCommandBlock)) section.reset();
  return section.get();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SetSharedCommandData(hubwire::SharedCommandBlock* block) {
  platform::Section* section = block ? commandSection() : nullptr;
  if (!section) return 0;
  std::memcpy(section->view().data(), block, sizeof *block);
  return 1;
}

__attribute__((visibility("default"))) int GetSharedCommandData(hubwire::SharedCommandBlock* block) {
  platform::Section* section = block ? commandSection() : nullptr;
  if (!section) return 0;
  std::memcpy(block, section->view().data(), sizeof *block);
  return 1;
}

}
