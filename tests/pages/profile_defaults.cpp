// Prints the built-in defaults that the pages hold constants of, as the host configuration
// reader has them: the settings that the quality profiles set (the "medium" profile is these
// defaults) and the built-in rendezvous server (a share text names the server only when the
// host uses another one), on one line:
// {"host": {key: value, ...}, "client": {key: value, ...}, "builtin": {"rendezvous.server": ...}}.
#include <cstddef>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "zv/app/config.hpp"

int main() {
  const zv::app::ResolvedConfig defaults = zv::app::config_defaults();
  const zv::app::ConfigKeyTable table = zv::app::config_key_table(defaults);

  nlohmann::json host = nlohmann::json::object();
  for (const char* key :
       {"video.chroma", "video.preset", "transport.fixed_bitrate_bps", "transport.cc",
        "video.avc444_auto", "video.ltr", "video.fec", "audio.bitrate_kbps"}) {
    host[key] = table.at(key);
  }
  // The viewer's settings file uses the same reader; its client table has no control-channel
  // form, so the values are written from the record.
  const auto& client = defaults.client;
  nlohmann::json viewer = {
      {"client.smoothing_max_ms", client.smoothing_max_ms},
      {"client.allow_tearing", client.allow_tearing},
      {"client.chroma",
       std::string(zv::app::words::client_chroma[static_cast<std::size_t>(client.chroma)])},
      {"client.max_bitrate_bps", client.max_bitrate_bps},
  };
  const nlohmann::json builtin = {{"rendezvous.server", zv::app::builtin_rendezvous_server()}};
  std::cout << nlohmann::json{{"host", host}, {"client", viewer}, {"builtin", builtin}}.dump()
            << '\n';
  return 0;
}
