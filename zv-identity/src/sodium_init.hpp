#pragma once

namespace zv::identity::detail {

// Initialises libsodium once per process (thread-safe).
void ensure_sodium();

}  // namespace zv::identity::detail
