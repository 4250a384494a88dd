// The group that shares a machine root with its owner: VELTRANE_GROUP, when it names a group.
#pragma once
#include <sys/types.h>

#include <optional>

namespace platform::detail {

std::optional<gid_t> sharingGroup();

}  // namespace platform::detail
