#pragma once
// The state of the OpenH264 library for the host, as the codec commands answer it. The codec
// work fills it; its JSON form is written by serialize_codec_view (corvane/core/views.hpp),
// members in the order below.
#include <optional>
#include <string>
#include <vector>

#include "corvane/i18n/message.hpp"

namespace corvane::update {

struct CodecView {
  bool installed = false;  // beside the host program
  std::string version;
  bool hw_encoder = false;   // a hardware encoder was found: the library is only a fallback
  bool offer = false;        // the pages show the installation offer
  bool needs_admin = false;  // installing or removing goes through the elevated helper
  bool available = false;    // the host program is beside the application
  std::string attribution;
  std::string license_url;
  std::string license_text;
  std::optional<i18n::UiMessage> message;
  std::vector<std::string> restart;  // hosts to restart: "service", "app"; [] when none
};

}  // namespace corvane::update
