#pragma once
#include <exception>
#include <string>

namespace zv::runtime {

// The what() of an exception, for a diagnostic note.
inline std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

}  // namespace zv::runtime
