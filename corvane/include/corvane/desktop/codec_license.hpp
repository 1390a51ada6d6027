#pragma once
// The settings pages' link to the licence of the ready-built OpenH264 library: its publisher's
// text opened in the user's browser by `xdg-open <url>` (argv only, no shell).
//
//   attach_row<CommandId::openh264_license>(dispatcher, [] { return open_codec_license(); });
//
// Failure: codec.err.open_license {url}, whether the opener could not be started or it ended
// with a code other than 0.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "corvane/i18n/message.hpp"

namespace corvane {

inline constexpr std::string_view kOpenH264LicenseUrl =
    "https://www.openh264.org/BINARY_LICENSE.txt";

struct LicenseOpener {
  std::filesystem::path program = "/usr/bin/xdg-open";
  // How long the command waits for the opener's verdict. One that still runs then is busy with
  // the browser it started (a browser without a desktop's handler keeps it waiting): success,
  // and it is left to run beside the application.
  std::chrono::milliseconds verdict_wait{2000};
};

std::expected<void, i18n::UiMessage> open_codec_license(const LicenseOpener& opener = {});

}  // namespace corvane
