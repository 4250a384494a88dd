// Whether this process may use its machine root (see machineRootProblem for the words).
#pragma once
#include <cstdint>
#include <optional>

#include "os/os.h"

namespace platform::detail {

// 0; kPathNotFound when there is no root yet; kAccessDenied when another user could have put
// files in it.
uint32_t rootError();

// The identity the superuser's processes take in a machine root that is another user's and
// that they may use (the service account's, shared with VELTRANE_GROUP): its owner, with the
// root's group. None for anyone else, for a root of the superuser's own, for a refused root, and
// where there is no root yet.
std::optional<os::Identity> rootOwnerIdentity();

}  // namespace platform::detail
