#include "corvane/i18n/json_text.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane
