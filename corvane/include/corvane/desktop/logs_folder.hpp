#pragma once
// "Open logs": the folder of the application's and the viewer's log files (client_logs_dir,
// paths.hpp), created with its parents when missing and handed to the desktop's file manager
// through `xdg-open <folder>` (argv only, no shell; it outlives the application). Its verdict
// is awaited for up to 2 s, on the blocking pool: a desktop where no program takes the folder
// (no xdg-open, or xdg-open ending with a failure) is told where the folder is. The answer is
// the folder's path.
//
// Failures: sess.err.no_logs_dir {reason: err.no_localappdata} without a base folder,
// sess.err.logs_create {path, error}, sess.err.logs_open {error}, sess.err.logs_no_opener
// {path}.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corvane/i18n/message.hpp"

namespace corvane {

// What became of the folder: a program shows it (or is still at it), or none took it.
enum class FolderShown : std::uint8_t { shown, no_program };
// Starts the program that shows `folder`; the failure's text when it cannot be started.
using FolderOpener =
    std::function<std::expected<FolderShown, std::string>(const std::filesystem::path&)>;

// How long xdg-open's verdict is awaited; one still running then is busy with the program it
// started.
inline constexpr std::chrono::milliseconds kOpenerVerdictWait{2000};

// The product's opener: xdg-open, found on PATH (none there: no_program), its verdict awaited
// for up to `verdict_wait`.
std::expected<FolderShown, std::string> open_with_xdg_open(
    const std::filesystem::path& folder,
    std::chrono::milliseconds verdict_wait = kOpenerVerdictWait);

// The body of `open_logs` (and of the viewer's "reveal logs"): `folder` as client_logs_dir
// gives it.
std::expected<std::string, i18n::UiMessage> open_logs_folder(
    const std::optional<std::filesystem::path>& folder, const FolderOpener& open);
std::expected<std::string, i18n::UiMessage> open_logs_folder();

}  // namespace corvane
