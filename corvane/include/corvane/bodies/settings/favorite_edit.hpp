#pragma once
// The command `favorite_edit` of the favourite dialog: renames a favourite, saves a PIN bound to
// the host's recorded key, or removes the saved PIN, and answers with the refreshed host list.
//
// The facts the PIN's binding needs are read first, without a lock (the journal's fingerprint
// for the host, the viewer's rendezvous.server); the edit runs on the blocking pool and takes the
// settings store's locks in the store's own order. The request's PIN lives only in zeroing
// memory, and is released zeroed on every path, a refused request's included.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvane/core/application.hpp"
#include "corvane/core/command_body.hpp"
#include "corvane/settings/favorites.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "corvane/settings/store.hpp"

namespace corvane {

template <>
struct ArgDecoder<settings::FavoriteEdit> {
  static std::expected<settings::FavoriteEdit, std::string> decode(
      const zv::control::Json& v, std::span<const std::string> repeated) {
    return settings::read_favorite_edit(v, repeated);
  }
};

// The binding facts of `key`, in their order: the fingerprint the journal beside app.toml
// records for the host (none without the folder, the file or the record), then the value of
// "rendezvous.server" in `client_toml` (empty when the file or the value is missing).
settings::FavoriteEditJob favorite_edit_job(const settings::AppState& state,
                                            settings::FavoriteEdit edit,
                                            const std::filesystem::path* client_toml);

// The edit itself with the facts gathered: the host list, or the fav.err message of the edit
// ("fav.err.pin_save" when the edit failed with an exception).
std::expected<std::vector<settings::HostListEntry>, i18n::UiMessage> run_favorite_edit(
    settings::AppState& state, const settings::FavoriteEditJob& job);

// Attaches the body of `favorite_edit` (the settings state registered first).
void attach_favorite_edit(Application& app);

}  // namespace corvane
