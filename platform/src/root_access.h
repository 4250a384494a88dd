// Whether this process may use its machine root (see machineRootProblem for the words).
#pragma once
#include <cstdint>

namespace platform::detail {

// 0; kPathNotFound when there is no root yet; kAccessDenied when another user could have put
// files in it.
uint32_t rootError();

}  // namespace platform::detail
