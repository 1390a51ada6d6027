#pragma once
// The software codec's state for the host's video page: where the host program lies (the
// folder search with this platform's check of the host program's path), whether the release
// lies beside it, and whether a hardware encoder makes it only a fallback.
//
//   auto found = find_host_exe_dir(app, codec_folder_probes());
//   auto view = codec_status_of(found, update::codec_table().releases,
//                               "/usr/lib/x86_64-linux-gnu", host_openh264(found));
//   attach_codec_commands(app);   // openh264_status, openh264_install, openh264_remove
//
// Installing and removing hold the one administrator window (err.admin_window_open) for the
// whole task: the download, the checks, the helper's run when the folder needs it, the fresh
// status; every outcome of that work is the view's message, never the command's error.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/application.hpp"
#include "corvane/desktop/host_folder.hpp"
#include "corvane/update/codec.hpp"
#include "corvane/update/codec_view.hpp"

namespace corvane {

inline constexpr std::string_view kOpenH264Attribution =
    "OpenH264 Video Codec provided by Cisco Systems, Inc.";

// The check of the host program's path for the codec: a finding of class 1 when a symbolic
// link lies on it (folder or file), of class 0 when there is no regular file there, of class 2
// when its folder can be written by this process; none otherwise (administrator rights needed).
std::optional<std::uint8_t> check_codec_host_path(const std::filesystem::path& host_exe);
// The folder search's probes with that check and the installed service's program.
HostFolderProbes codec_folder_probes();

// The placement of a folder class: 0 elevated, 1 direct, 2 reparse, 3 no host beside, 4 the
// folders differ; a failed search counts as no host beside.
update::HostPlacement codec_placement(const std::expected<HostFolder, i18n::UiMessage>& found);

// The OpenH264 library the host in that folder would load (the file beside it, then the
// system's), as the host itself picks and checks it; none when it would load nothing.
std::optional<zv::codec_sys::OpenH264Found> host_openh264(
    const std::expected<HostFolder, i18n::UiMessage>& found);

// The view with `message` null and `restart` empty; `loadable` is host_openh264's answer. The
// offer stands only when neither the release, nor another library the host loads, nor a
// hardware encoder is there.
update::CodecView codec_status_of(const std::expected<HostFolder, i18n::UiMessage>& found,
                                  update::Releases releases,
                                  const std::filesystem::path& system_libraries,
                                  const std::optional<zv::codec_sys::OpenH264Found>& loadable);

// The hosts that run, as the view's restart list names them: "service", then "app".
std::vector<std::string> running_hosts(Application& app);

// The bodies of openh264_status (a blocking task; its failure err.codec_check),
// openh264_install and openh264_remove (err.codec_install, err.codec_remove).
void attach_codec_commands(Application& app);

}  // namespace corvane
