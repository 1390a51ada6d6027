#pragma once
// The self-updater's state as the pages draw it (the answer of update_status, update_check_now,
// update_set_check, update_install and update_cancel, and the event "update-status"), and the
// question asked before an update is installed (the answer of update_prepare; the pages send
// the same three members back with update_install). The updater fills them; their JSON forms
// are written by serialize_update_view and serialize_confirm (corvane/core/views.hpp), members
// in the order below.
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/i18n/message.hpp"

namespace corvane::update {

enum class UpdatePhase { idle, checking, latest, available, downloading, installing, error };

struct Confirm {
  std::string version;  // the version to install
  bool client = false;  // installing ends the running viewer session
  bool host = false;    // installing drops the viewer connected to this computer's host
  bool operator==(const Confirm&) const = default;
};

struct UpdateView {
  bool supported = false;  // self-update is available in this build
  bool enabled = false;    // automatic checks are on
  std::string current;     // the running version
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<std::string> latest;  // the newest version known from the last check
  std::string notes;                  // the release notes of that version
  std::uint64_t done = 0;             // bytes of the download received
  std::uint64_t total = 0;            // bytes of the download in all
  std::optional<i18n::UiMessage> error;
  bool offered = false;  // the newest version is offered to this computer
  std::optional<Confirm> ask;
  bool has_server = true;  // an update server is known: false in a build that names none
};

// "idle", "checking", "latest", "available", "downloading", "installing", "error".
std::string_view update_phase_word(UpdatePhase phase) noexcept;

}  // namespace corvane::update
