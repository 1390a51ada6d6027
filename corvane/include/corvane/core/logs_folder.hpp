#pragma once
// "Open logs": the folder of the application's and the viewer's log files (client_logs_dir,
// paths.hpp), created with its parents when missing and handed to the desktop's file manager
// through `xdg-open <folder>` (argv only, no shell; not waited for, and it outlives the
// application). The answer is the folder's path.
//
// Failures: sess.err.no_logs_dir {reason: err.no_localappdata} without a base folder,
// sess.err.logs_create {path, error}, sess.err.logs_open {error}.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corvane/i18n/message.hpp"

namespace corvane {

// Starts the program that shows `folder`; the failure's text when it cannot be started.
using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// The product's opener: xdg-open, found on PATH.
std::expected<void, std::string> open_with_xdg_open(const std::filesystem::path& folder);

// The body of `open_logs` (and of the viewer's "reveal logs"): `folder` as client_logs_dir
// gives it.
std::expected<std::string, i18n::UiMessage> open_logs_folder(
    const std::optional<std::filesystem::path>& folder, const FolderOpener& open);
std::expected<std::string, i18n::UiMessage> open_logs_folder();

}  // namespace corvane
