// The group that shares a machine root with its owner: VELTRANE_GROUP, when it names a group.
#pragma once
#include <cstdint>
#include <optional>

namespace platform::detail {

std::optional<uint32_t> sharingGroup();

}  // namespace platform::detail
