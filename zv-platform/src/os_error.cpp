#include "zv/platform/os_error.hpp"

#include <cerrno>
#include <string>

namespace zv::platform {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zv.file"; }
  std::string message(int ev) const override {
    switch (static_cast<FileErrc>(ev)) {
      case FileErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& file_category() noexcept {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) noexcept {
  return {static_cast<int>(e), file_category()};
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::error_code last_os_error() noexcept {
  return {errno, std::system_category()};
}

}  // namespace zv::platform
