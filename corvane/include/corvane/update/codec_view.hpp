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
  // What the host would load, in its own order: "download" (the file beside it), "system" (the
  // system's library the build accepts) or "" (nothing it can load); the version the build knows
  // for that file, "" when none.
  std::string source;
  std::string source_version;
  bool can_download = false;  // the build pins a release this program can fetch
};

}  // namespace corvane::update
