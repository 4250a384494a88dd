// hublink.dll: the two entry points through which a program hands a request to the hub
// service and takes its reply. The block travels in the named section "HublinkSharedCommand";
// the caller signals and waits on the channel's events itself.
#include <cstring>
#include <memory>

#include "hubservice/hub_wire.h"
#include "platform/kernel_objects.h"
#include "platform/thread_safety.h"

namespace {

platform::sync::Mutex sectionLock;
std::unique_ptr<platform::Section> sharedSection VT_GUARDED_BY(sectionLock);

platform::Section* commandSection() {
  platform::sync::LockGuard guard(sectionLock);
  if (!sharedSection)
    sharedSection =
        platform::Section::create(hubwire::kCommandSection, sizeof(hubwire::SharedCommandBlock));
  if (sharedSection && sharedSection->size() < sizeof(hubwire::SharedCommandBlock))
    sharedSection.reset();
  return sharedSection.get();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int SetSharedCommandData(
    hubwire::SharedCommandBlock* block) {
  platform::Section* section = block ? commandSection() : nullptr;
  if (!section) return 0;
  std::memcpy(section->view().data(), block, sizeof *block);
  return 1;
}

__attribute__((visibility("default"))) int GetSharedCommandData(
    hubwire::SharedCommandBlock* block) {
  platform::Section* section = block ? commandSection() : nullptr;
  if (!section) return 0;
  std::memcpy(block, section->view().data(), sizeof *block);
  return 1;
}
}
