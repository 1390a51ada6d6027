#pragma once
// How test failures show the updater's values.
#include <ostream>

#include "zv/update/error.hpp"

namespace zv::update {

inline void PrintTo(const UpdateError& e, std::ostream* os) {
  *os << kind_name(e.kind) << " \"" << e.display() << "\"";
}

}  // namespace zv::update
