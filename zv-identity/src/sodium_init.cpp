#include "sodium_init.hpp"

#include <sodium.h>

namespace zv::identity::detail {

void ensure_sodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system random source cannot be opened; the
    // signing and hashing functions we use do not need it, so this is not fatal.
    if (sodium_init() < 0) return false;
    return true;
  }();
  (void)ready;
}

}  // namespace zv::identity::detail
