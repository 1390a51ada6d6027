#pragma once
// Texts of operating-system errors as the programs show them.

#include <string>
#include <system_error>

namespace zv::platform {

// Errors of our own file helpers that have no operating-system code.
enum class FileErrc {
  write_zero = 1,  // a write accepted no bytes
};

const std::error_category& file_category() noexcept;
std::error_code make_error_code(FileErrc e) noexcept;

// "<system message> (os error <code>)" for a system error; the bare message for errors of
// other categories (such as FileErrc).
std::string os_error_text(const std::error_code& ec);

// The same for the calling thread's current errno.
std::error_code last_os_error() noexcept;

}  // namespace zv::platform

template <>
struct std::is_error_code_enum<zv::platform::FileErrc> : std::true_type {};
