#pragma once
// One desktop application per user: an flock on "$XDG_RUNTIME_DIR/corvane/instance.lock" (the
// folder owner-only, 0700) and the Unix socket "instance.sock" beside it. A second start finds the
// lock held, writes "show" to the socket and ends; the first checks that the caller is its own
// user and shows its main window.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zv/platform/single_instance.hpp"
#include "zv/platform/unique_fd.hpp"

namespace corvane {

// "$XDG_RUNTIME_DIR/corvane", else "$XDG_CACHE_HOME/corvane" or "$HOME/.cache/corvane"; made
// when missing (0700) and accepted only as a folder of this user that no one else may enter,
// reached through no symbolic link.
std::expected<std::filesystem::path, std::string> instance_dir();

struct InstanceHeld {
  zv::platform::SingleInstance lock;
  zv::platform::UniqueFd listener;  // instance.sock, listening, non-blocking
};

// The lock and the socket when this is the first instance; nothing when another one runs.
std::expected<std::optional<InstanceHeld>, std::string> acquire_instance(
    const std::filesystem::path& dir);

// Tells the running instance to show its main window; false when it could not be reached.
bool hand_over_to_running(const std::filesystem::path& dir);

}  // namespace corvane
