#pragma once
// The transport's queued packets use the shared byte buffer of the base library.
#include "zv/base/shared_bytes.hpp"

namespace zv::transport {
using SharedBytes = zv::SharedBytes;
}  // namespace zv::transport
