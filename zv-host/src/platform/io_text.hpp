#pragma once
// How operating-system errors appear in texts and diagnostic forms.
#include <fmt/format.h>

#include <string>
#include <system_error>

#include "zv/proto/diag.hpp"

namespace zv::host {

// "<message> (os error <code>)"
inline std::string io_text(std::error_code ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Os { code: 2, message: "No such file or directory" }
inline proto::diag::Value io_diag(std::error_code ec) {
  return proto::diag::Value::record("Os", {{"code", proto::diag::integer(ec.value())},
                                           {"message", proto::diag::text(ec.message())}});
}

}  // namespace zv::host
