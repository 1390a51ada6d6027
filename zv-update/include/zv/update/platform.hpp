#pragma once
// What the updater names after this platform: the manifest's file name, the installer's
// suffix and the user agent of its requests.
#include <string>
#include <string_view>

namespace zv::update {

// The platform text: manifests are read from "stable/linux-x86_64.json".
inline constexpr std::string_view kPlatform = "linux-x86_64";
// The required ending of an installer's file name.
inline constexpr std::string_view kInstallerSuffix = ".run";

// "Corvane/<version> (linux-x86_64)".
std::string user_agent(std::string_view version);

}  // namespace zv::update
